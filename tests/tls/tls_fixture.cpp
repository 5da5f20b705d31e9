/*
 * Sets up what the TLS tests run on: a chathub server for each start_server call, and clients that
 * reach it through a TlsClientContext. A login passes through tls_connect for the socket and
 * handshake, then ask_line for each request, which reads its reply with next_line. Connection
 * trouble comes back as text in angle brackets, so that a comparison with the expected reply fails
 * and shows the reason. The fixture owns the certificates and the servers, and looks through each
 * server's standard error when the test ends.
 */
#include "tls_fixture.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "deadline.h"
#include "fault_report.h"

namespace tls_tests {

std::unique_ptr<TlsClientContext> client_context(const std::string& ca,
                                                 const TestCertificates::Pair& client) {
    std::string error;
    std::unique_ptr<TlsClientContext> context =
        TlsClientContext::load(TlsClientFiles{ca, client.certificate, client.key}, &error);
    // ADD_FAILURE records the failure and goes on; an ASSERT macro returns void, so it cannot
    // stand in a function with a result.
    if (!context) ADD_FAILURE() << "client context: " << error;
    return context;
}

std::unique_ptr<Connection> tls_connect(int port, const TlsClientContext& context,
                                        std::string* failure, const std::string& host) {
    auto connection = std::make_unique<Connection>();
    // The lambda holds host and context by reference, so it may be called only while both live.
    connection->connect(host, port,
                        [&context, &host](int fd) { return context.open_stream(fd, host); });
    // The handshake is tried only on an open connection; either failure ends at the failure text
    // below, copied out before the connection is destroyed.
    if (connection->is_open() &&
        connection->handshake(Deadline::after(test_support::RECEIVE_TIMEOUT))) {
        failure->clear();
        return connection;
    }
    *failure = connection->failure_text();
    return nullptr;
}

std::string next_line(Connection& connection) {
    // Set anew on each call, so the time-out bounds the wait for one line, not for a series of
    // them.
    connection.set_receive_deadline(Deadline::after(test_support::RECEIVE_TIMEOUT));
    Message message;
    if (!connection.receive(message)) return "<no line: " + connection.failure_text() + ">";
    return message.tag + ":" + message.payload;
}

bool ended_within(int fd, std::chrono::milliseconds timeout, std::string* seen) {
    using std::chrono::milliseconds;
    const auto deadline = test_support::Clock::now() + timeout;
    char byte;
    for (;;) {
        // Held at zero or above, since poll takes a negative time-out as a wait without end.
        const milliseconds left = std::max(
            milliseconds(0),
            std::chrono::duration_cast<milliseconds>(deadline - test_support::Clock::now()));
        pollfd polled{fd, POLLIN, 0};
        if (poll(&polled, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n == 1 && seen != nullptr) *seen += byte;
        // With timeout 0 and "ab" waiting, one pass adds "a" and returns false; a peer that keeps
        // sending cannot prolong the loop past its deadline.
        if (left.count() == 0) return false;  // a byte, but no end yet
    }
}

std::string ask_line(Connection& connection, const std::string& tag, const std::string& payload) {
    if (!connection.send(Message(tag, payload))) {
        return "<send failed: " + connection.failure_text() + ">";
    }
    return next_line(connection);
}

std::unique_ptr<Connection> tls_logged_in(int port, const TlsClientContext& context,
                                          const std::string& tag, const std::string& name,
                                          const std::string& room) {
    std::string failure;
    std::unique_ptr<Connection> connection = tls_connect(port, context, &failure);
    if (!connection) {
        ADD_FAILURE() << name << " cannot connect over TLS: " << failure;
        return nullptr;
    }
    std::string reply = ask_line(*connection, tag, name);
    if (reply != "ok:logged in as " + name) {
        ADD_FAILURE() << tag << " " << name << ": " << reply;
        return nullptr;
    }
    if (room.empty()) return connection;
    // The reply to a join depends on the login: for room lobby, slogin expects "ok:joined room
    // lobby", and another tag such as rlogin "ok:welcome".
    const std::string welcome = tag == "slogin" ? "ok:joined room " + room : "ok:welcome";
    reply = ask_line(*connection, "join", room);
    if (reply != welcome) {
        ADD_FAILURE() << name << " joining " << room << ": " << reply;
        return nullptr;
    }
    return connection;
}

std::vector<std::string> tls_client_args(const std::string& program, const std::string& ca,
                                         const std::string& host, int port,
                                         const std::vector<std::string>& rest,
                                         const std::vector<std::string>& options) {
    std::vector<std::string> argv{program, "--tls", "--ca-file", ca};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {host, std::to_string(port)});
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

void TlsTest::SetUp() {
    // A skip returns from this function alone: a derived SetUp has to check IsSkipped before it
    // goes on, as m_certificates is still null here.
    if (!tls_built_in()) GTEST_SKIP() << "this build has no TLS (built without libssl-dev)";
    m_certificates = std::make_unique<TestCertificates>();
    if (!m_certificates->ok()) GTEST_SKIP() << m_certificates->why();
}

void TlsTest::TearDown() {
    for (const auto& server : m_servers) {
        EXPECT_EQ(test_support::fault_report(server->process().stderr_text()), "");
    }
}

ChathubProcess& TlsTest::start_server(const std::vector<std::string>& arguments,
                                      const TestCertificates::Pair* pair,
                                      ChathubProcess::MetricsPort metrics) {
    const TestCertificates::Pair& served = pair != nullptr ? *pair : certificates().server();
    std::vector<std::string> argv{"--tls-cert", served.certificate, "--tls-key", served.key};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The vector holds pointers, so the reference returned stays valid when a later start makes
    // the vector grow.
    m_servers.push_back(std::make_unique<ChathubProcess>(test_support::ChildProcess::Options{}, "",
                                                         argv, ChathubProcess::TlsPort::FREE,
                                                         ChathubProcess::WebPort::NONE, metrics));
    return *m_servers.back();
}

}  // namespace tls_tests
