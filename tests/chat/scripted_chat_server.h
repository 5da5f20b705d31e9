// A stand-in for chathub that takes any number of connections, answers each
// request as chathub would in a room of one, and records what every
// connection sent, in the order it arrived: for what a test must see in
// order across connections (which of chathub-chat's two connections joins a
// room first), and for what the real server does only under load (closing
// a receiver connection while it still answers the sender's).
//
// Thread safety: the server runs on its own thread; log() and
// cut_receivers() may be called from the test's thread. m_mutex guards
// m_log and m_cut.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace chat_tests {

class ScriptedChatServer {
  public:
    ScriptedChatServer();   // listens on a free loopback port; throws when it cannot
    ~ScriptedChatServer();  // stops the thread and closes every connection
    ScriptedChatServer(const ScriptedChatServer&) = delete;
    ScriptedChatServer& operator=(const ScriptedChatServer&) = delete;

    int port() const { return m_port; }

    // What happened so far, one entry each: "s1 slogin:alice" (connection
    // s1, a sender, sent that line), "r2 join:lobby" (a receiver), "r2
    // closed" (it closed its end, or was cut).
    std::vector<std::string> log();

    // Closes every receiver connection open now, from the server's side.
    void cut_receivers();

  private:
    void run();

    int m_listen_fd = -1;
    int m_port = -1;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    bool m_cut = false;
    std::thread m_thread;
};

// The entries of log that begin with prefix (a connection's name and a
// blank, or a tag after the name), in order, without the connection names.
std::vector<std::string> lines_of(const std::vector<std::string>& log, const std::string& who);

}  // namespace chat_tests
