// A scripted stand-in for chathub, for what the real server never sends: it
// listens on a free loopback port, accepts one client on its own thread and
// runs a script against it, recording every line the client sent.
//
// Thread safety: the script runs on the server's thread and touches only its
// Peer (and whatever the test hands it for synchronisation). The test reads
// the recorded lines through received(), after the thread has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace client_tests {

// Every wait of the fake server ends after this long, so that a client that
// never connects or never writes fails the test instead of hanging it.
constexpr std::chrono::milliseconds FAKE_SERVER_TIMEOUT{10000};

// The client's end of the conversation, as the script sees it.
class Peer {
  public:
    Peer(int fd, const std::atomic<bool>& stopping, std::vector<std::string>& received);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The next line the client sent, line feed removed and otherwise as sent,
    // and recorded. Nothing at the end of the stream, on an error, at the
    // time-out or once the server is stopping.
    std::optional<std::string> read_line();

    // Reads and records lines until the client ends its stream.
    void read_to_end();

    void send(const std::string& bytes);

    // Ends the stream towards the client, which reads its end after what was
    // sent; lines from the client can still be read.
    void end_output();

    // Closes the connection: the client reads the end after what was sent.
    void close();

    // Ends the stream and then resets the connection, so that the client's
    // next write fails at once (a write after a reset is a broken pipe).
    void end_and_reset();

  private:
    int m_fd;
    const std::atomic<bool>& m_stopping;
    std::vector<std::string>& m_received;
    std::string m_pending;  // bytes read past the last line handed out
};

class FakeServer {
  public:
    using Script = std::function<void(Peer&)>;

    explicit FakeServer(Script script);
    ~FakeServer();  // stops the thread, within its time-outs
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return m_port; }

    // Waits for the script to end and returns every line the client sent.
    std::vector<std::string> received();

    // Stops waiting for a client and tells whether one connected, accepted or
    // still queued. For a client that must not connect at all.
    bool was_connected();

  private:
    void run(Script script);
    void join();

    int m_listen_fd = -1;
    int m_port = -1;
    std::atomic<bool> m_stopping{false};
    bool m_accepted = false;              // written by the thread, read after join
    std::vector<std::string> m_received;  // likewise
    std::thread m_thread;
};

// Scripts for the common shapes of a conversation.

// Answers the login with "ok" and every later line with reply_to(line)
// (bytes sent as they are; nothing when empty), until the client ends.
FakeServer::Script answer_each(std::function<std::string(const std::string&)> reply_to);

// Answers the login and the join with "ok", then sends lines (each followed
// by a line feed) and ends the stream; then records whatever the client sends
// until it ends its own.
FakeServer::Script deliver_then_close(std::vector<std::string> lines);

}  // namespace client_tests
