#include "client_support.h"

#include <cassert>
#include <iostream>
#include <stdexcept>

const std::string WHITESPACE = " \n\r\t\f\v";

std::string ltrim(const std::string& s) {
    const std::string::size_type first = s.find_first_not_of(WHITESPACE);
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string rtrim(const std::string& s) {
    const std::string::size_type last = s.find_last_not_of(WHITESPACE);
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

std::string trim(const std::string& s) { return rtrim(ltrim(s)); }

bool fits_request_line(const Message& message) { return line_size(message) <= SERVER_LINE_LIMIT; }

namespace {

// The error for a failed exchange: why it failed, where the connection can
// tell, on a line of its own before the fixed text, which stays the last line.
std::runtime_error failure(const Connection& connection, const std::string& text) {
    const std::string why = connection.failure_text();
    return std::runtime_error(why.empty() ? text : why + "\n" + text);
}

}  // namespace

bool connect_to_server(Connection& connection, const std::string& host, int port) {
    assert(!connection.is_open());
    connection.connect(host, port);
    if (connection.is_open()) return true;
    std::cerr << connection.failure_text() << "\nCould not connect to server\n";
    return false;
}

void send_or_throw(Connection& connection, const Message& message) {
    assert(connection.is_open());
    if (!connection.send(message)) throw failure(connection, "Could not send message");
}

void receive_or_throw(Connection& connection, Message& message, bool throw_on_err) {
    assert(connection.is_open());
    if (!connection.receive(message)) {
        if (connection.last_result() == Connection::RESULT_INVALID_FORMAT) {
            throw std::runtime_error("Server sent invalid message");
        }
        throw failure(connection, "Could not receive message");
    }
    if (throw_on_err && message.tag == "err") throw std::runtime_error(message.payload);
}

void send_and_check_reply(Connection& connection, const Message& message) {
    assert(connection.is_open());
    send_or_throw(connection, message);
    Message reply;
    receive_or_throw(connection, reply, false);
    if (reply.tag == "err") std::cerr << reply.payload << '\n';
}
