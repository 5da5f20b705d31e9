// The fixture of the TLS suite: a real chathub with a TLS listener beside
// its plain one, serving certificates made for this run, and TLS clients in
// this process made from the same contexts the client programs use.
//
// Thread safety: none; a test's fixture and connections are its thread's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chathub_fixture.h"
#include "connection.h"
#include "test_certificates.h"
#include "tls.h"

namespace tls_tests {

using test_support::ChathubProcess;
using test_support::TestCertificates;

// A client context that trusts ca and presents client where its paths are
// given; null after a failed assertion.
std::unique_ptr<TlsClientContext> client_context(const std::string& ca,
                                                 const TestCertificates::Pair& client = {});

// A connection to host:port through TLS made from context, its handshake
// done within the receive time-out; null with *failure set to the
// connection's failure text when the connect or the handshake failed.
std::unique_ptr<Connection> tls_connect(int port, const TlsClientContext& context,
                                        std::string* failure,
                                        const std::string& host = "127.0.0.1");

// The next line as "tag:payload" (trailing blanks stripped, as
// Connection::receive does), or "<no line: WHY>" when none came within the
// receive time-out, or the stream ended or failed.
std::string next_line(Connection& connection);

// True when the peer has ended the connection on the raw socket fd (a
// close or a reset, whichever came), waiting at most timeout for that;
// what came before the end is added to *seen when given.
bool ended_within(int fd, std::chrono::milliseconds timeout, std::string* seen = nullptr);

// Sends one message and returns the next line as next_line does.
std::string ask_line(Connection& connection, const std::string& tag, const std::string& payload);

// A TLS connection logged in with tag and name that has joined room, unless
// room is empty; null after a failed assertion.
std::unique_ptr<Connection> tls_logged_in(int port, const TlsClientContext& context,
                                          const std::string& tag, const std::string& name,
                                          const std::string& room = "");

// argv for a client program over TLS: program --tls --ca-file ca, then
// options (--cert and --key), host, port and the rest (name, room).
std::vector<std::string> tls_client_args(const std::string& program, const std::string& ca,
                                         const std::string& host, int port,
                                         const std::vector<std::string>& rest,
                                         const std::vector<std::string>& options = {});

// The test skips, saying why, where the build has no TLS or the
// certificates cannot be made.
class TlsTest : public testing::Test {
  protected:
    void SetUp() override;
    // No server the test started reported a fault.
    void TearDown() override;

    TestCertificates& certificates() { return *m_certificates; }

    // Starts a chathub serving TLS with pair (certificates().server()
    // unless given) on a port of its own, with arguments after the TLS
    // files, and with metrics FREE a metrics port. It lives until the
    // test ends.
    ChathubProcess& start_server(
        const std::vector<std::string>& arguments = {},
        const TestCertificates::Pair* pair = nullptr,
        ChathubProcess::MetricsPort metrics = ChathubProcess::MetricsPort::NONE);

  private:
    std::unique_ptr<TestCertificates> m_certificates;
    std::vector<std::unique_ptr<ChathubProcess>> m_servers;
};

}  // namespace tls_tests
