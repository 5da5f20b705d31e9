/*
 * Runs one request and its reply over a connection the caller supplies, and builds the login on
 * top of that. open_logged_in connects, then hands the login to exchange, which sends it, sets a
 * receive deadline and reads one message. Failures go into the caller's LinkFailure, where refused
 * becomes true only for an "err" answer to the login.
 */
#include "server_link.h"

#include <cassert>

#include "deadline.h"

namespace {

// fixed, after the line that tells why the connection failed where it can.
std::string with_reason(const Connection& connection, const char* fixed) {
    const std::string why = connection.failure_text();
    return why.empty() ? fixed : why + "\n" + fixed;
}

}  // namespace

bool exchange(Connection& connection, const Message& request, Message* reply,
              LinkFailure* failure) {
    assert(connection.is_open());
    failure->refused = false;
    if (!connection.send(request)) {
        failure->text = with_reason(connection, "Could not send message");
        return false;
    }
    // Set once the send has succeeded, so the time spent sending does not count against the wait
    // for the reply.
    connection.set_receive_deadline(Deadline::after(REPLY_TIMEOUT));
    if (connection.receive(*reply)) return true;
    switch (connection.last_result()) {
        case Connection::RESULT_TIMED_OUT:
            failure->text = "No reply from the server within " +
                            std::to_string(REPLY_TIMEOUT.count()) + " seconds";
            break;
        case Connection::RESULT_INVALID_FORMAT:
            failure->text = "Server sent invalid message";
            break;
        default:
            failure->text = with_reason(connection, "Could not receive message");
            break;
    }
    return false;
}

bool open_logged_in(Connection& connection, const ServerAddress& address, const Message& login,
                    LinkFailure* failure) {
    assert(!connection.is_open());
    failure->refused = false;
    std::string why;
    if (!open_server_connection(connection, address.host, address.port, address.options, &why)) {
        failure->text =
            why.empty() ? "Could not connect to server" : why + "\nCould not connect to server";
        return false;
    }
    Message reply;
    if (!exchange(connection, login, &reply, failure)) {
        // exchange leaves the connection open when it fails, so it is closed here; *failure is
        // already filled in.
        connection.close();
        return false;
    }
    // exchange returns true for an "err" reply, so a refused login has to be recognised here.
    if (reply.tag == "err") {
        failure->refused = true;
        failure->text = reply.payload;
        connection.close();
        return false;
    }
    return true;
}

// "a\nb" becomes "a; b"; a line feed at the end leaves a trailing "; ".
std::string one_line(const std::string& text) {
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            line += "; ";
        } else {
            line += c;
        }
    }
    return line;
}
