/*
 * Talks to a running chathub as a raw client and turns each outcome into text or a pointer that a
 * test can check. ask() and ask_raw() send and then read one line with next(). The login helpers
 * build on ask() through logged_in_with() and joined_room(), so a connection they return has had
 * its login and join replies read already. Failures come back as marker text or as null with a
 * recorded assertion.
 */
#include "chathub_fixture.h"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace chathub_test {

std::string next(Connection& connection) {
    std::string line;
    char byte;
    // A close, an error and a time-out all end the loop, and a line cut short is dropped: "ok:wel"
    // followed by a close gives "<no line>".
    while (::recv(connection.descriptor(), &byte, 1, 0) == 1) {
        if (byte == '\n') return line;
        line += byte;
    }
    return "<no line>";
}

// Returns the next unread line, whatever caused it, so earlier lines must have been read before
// the call.
std::string ask(Connection& connection, const std::string& tag, const std::string& payload) {
    if (!connection.send(Message(tag, payload))) return "<send failed>";
    return next(connection);
}

std::string ask_raw(Connection& connection, const std::string& bytes) {
    if (!connection.send_raw(bytes)) return "<send failed>";
    return next(connection);
}

std::string who_until(Connection& connection, const std::string& expected, milliseconds timeout) {
    const auto deadline = test_support::Clock::now() + timeout;
    for (;;) {
        const std::string reply = ask(connection, "who", "");
        // The deadline is checked after a reply, so at least one request is sent. With immediate
        // replies and a timeout of 50 ms, tries fall at about 0, 20, 40 and 60 ms, and the last
        // one returns.
        if (reply == expected || test_support::Clock::now() >= deadline) return reply;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

std::string read_until_closed(int fd, milliseconds timeout) {
    // Applies to each receive separately, so a peer that keeps sending can hold this call longer
    // than timeout.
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

namespace {

// As logged_in, through a socket given receive_buffer (0: the default).
std::unique_ptr<Connection> logged_in_with(int port, const std::string& tag,
                                           const std::string& name, int receive_buffer) {
    auto connection = test_support::connect_to(port, receive_buffer);
    if (!connection) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return nullptr;
    }
    const std::string reply = ask(*connection, tag, name);
    if (reply != "ok:logged in as " + name) {
        // ADD_FAILURE() marks the test failed but does not stop it, so callers must check for
        // null.
        ADD_FAILURE() << tag << " " << name << ": " << reply;
        return nullptr;
    }
    return connection;
}

// A connection of port logged in with tag and name that has joined room and
// was answered with welcome.
std::unique_ptr<Connection> joined_room(int port, const std::string& tag, const std::string& name,
                                        const std::string& room, const std::string& welcome,
                                        int receive_buffer) {
    auto connection = logged_in_with(port, tag, name, receive_buffer);
    // The failure was already recorded by logged_in_with().
    if (!connection) return nullptr;
    const std::string reply = ask(*connection, "join", room);
    if (reply != welcome) {
        ADD_FAILURE() << name << " joining " << room << ": " << reply;
        return nullptr;
    }
    return connection;
}

}  // namespace

std::unique_ptr<Connection> logged_in(int port, const std::string& tag, const std::string& name) {
    return logged_in_with(port, tag, name, 0);
}

std::unique_ptr<Connection> sender_in(int port, const std::string& name, const std::string& room) {
    // The expected welcome differs by role: a sender's join reply names the room, a receiver's
    // does not.
    return joined_room(port, "slogin", name, room, "ok:joined room " + room, 0);
}

std::unique_ptr<Connection> receiver_in(int port, const std::string& name,
                                        const std::string& room) {
    return joined_room(port, "rlogin", name, room, "ok:welcome", 0);
}

std::unique_ptr<Connection> stalled_receiver_in(int port, const std::string& name,
                                                const std::string& room, int receive_buffer) {
    return joined_room(port, "rlogin", name, room, "ok:welcome", receive_buffer);
}

void ChathubTest::TearDown() {
    // Runs before the fixture's members are destroyed, so the server handle still exists here.
    EXPECT_EQ(test_support::fault_report(m_server.process().stderr_text()), "");
}

}  // namespace chathub_test
