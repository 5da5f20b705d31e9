#include "chathub_fixture.h"

#include <sys/socket.h>

#include <cerrno>

namespace chathub_test {

std::string next(Connection& connection) {
    std::string line;
    char byte;
    while (::recv(connection.descriptor(), &byte, 1, 0) == 1) {
        if (byte == '\n') return line;
        line += byte;
    }
    return "<no line>";
}

std::string ask(Connection& connection, const std::string& tag, const std::string& payload) {
    if (!connection.send(Message(tag, payload))) return "<send failed>";
    return next(connection);
}

std::string ask_raw(Connection& connection, const std::string& bytes) {
    if (!connection.send_raw(bytes)) return "<send failed>";
    return next(connection);
}

std::string read_until_closed(int fd, milliseconds timeout) {
    test_support::set_receive_timeout(fd, timeout);
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n == 0) return text;
        if (n < 0) return text + "<open>";
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool closed_by_peer(Connection& connection) {
    char byte;
    const ssize_t n = ::recv(connection.descriptor(), &byte, 1, 0);
    // A peer that closed with our last line unread answers with a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::unique_ptr<Connection> logged_in(int port, const std::string& tag, const std::string& name) {
    auto connection = test_support::connect_to(port);
    if (!connection) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return nullptr;
    }
    const std::string reply = ask(*connection, tag, name);
    if (reply != "ok:logged in as " + name) {
        ADD_FAILURE() << tag << " " << name << ": " << reply;
        return nullptr;
    }
    return connection;
}

std::unique_ptr<Connection> sender_in(int port, const std::string& name, const std::string& room) {
    auto connection = logged_in(port, "slogin", name);
    if (!connection) return nullptr;
    const std::string reply = ask(*connection, "join", room);
    if (reply != "ok:joined room " + room) {
        ADD_FAILURE() << name << " joining " << room << ": " << reply;
        return nullptr;
    }
    return connection;
}

std::unique_ptr<Connection> receiver_in(int port, const std::string& name,
                                        const std::string& room) {
    auto connection = logged_in(port, "rlogin", name);
    if (!connection) return nullptr;
    const std::string reply = ask(*connection, "join", room);
    if (reply != "ok:welcome") {
        ADD_FAILURE() << name << " joining " << room << ": " << reply;
        return nullptr;
    }
    return connection;
}

void ChathubTest::TearDown() {
    EXPECT_EQ(test_support::fault_report(m_server.process().stderr_text()), "");
}

}  // namespace chathub_test
