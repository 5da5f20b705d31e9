// The fixture of the web suite: a real chathub with a web port beside its
// plain one, a login deadline of a few seconds, and one origin besides its
// own allowed; WebSocket clients of another make (web_client.py, run with
// Debian's Python and its websockets module) and raw HTTP exchanges.
//
// Thread safety: none; a test's fixture is its thread's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chathub_fixture.h"

namespace web_tests {

using test_support::ChathubProcess;

// The login deadline the servers of the suite get, in seconds.
constexpr int LOGIN_TIMEOUT_SECONDS = 3;
// The origin the servers allow besides their own.
constexpr const char* FRIEND_ORIGIN = "http://friend.example:8080";

// The lines web_client.py printed for arguments, one string each; a line
// "exit STATUS" is added when it failed.
std::vector<std::string> run_client(const std::vector<std::string>& arguments);

// What the server sent back on a connection to port on which request was
// written, up to the end of the connection (HTTP responses are read whole
// this way: the requests ask for "Connection: close").
std::string http_exchange(int port, const std::string& request);

// The status line of response ("HTTP/1.1 200 OK"), and the value of one of
// its headers ("" when absent).
std::string status_line(const std::string& response);
std::string header_value(const std::string& response, const std::string& name);

// The suite skips, saying why, where the build has no web port or the
// Python client cannot run.
class WebTest : public testing::Test {
  protected:
    void SetUp() override;
    // No server the test started reported a fault.
    void TearDown() override;

    // The suite's server, started on first use.
    ChathubProcess& server();
    // Another server, with the arguments given before the usual ones.
    ChathubProcess& start_server(const std::vector<std::string>& arguments);

    // "ws://127.0.0.1:PORT/ws" of the suite's server.
    std::string ws_url();

  private:
    std::vector<std::unique_ptr<ChathubProcess>> m_servers;
};

}  // namespace web_tests
