/*
 * Holds the clients' trimming, option parsing, connecting and request exchanges.
 * open_server_connection hands its reason for failing back to the caller, while connect_to_server
 * wraps it and writes that reason to standard error. send_and_check_reply is built from
 * send_or_throw and receive_or_throw, which turn failed exchanges into exceptions.
 */
#include "client_support.h"

#include <cassert>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "deadline.h"

const std::string WHITESPACE = " \n\r\t\f\v";

std::string ltrim(const std::string& s) {
    const std::string::size_type first = s.find_first_not_of(WHITESPACE);
    // Empty or all-whitespace input has no first character to keep and gives an empty string.
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string rtrim(const std::string& s) {
    const std::string::size_type last = s.find_last_not_of(WHITESPACE);
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

std::string trim(const std::string& s) { return rtrim(ltrim(s)); }

bool fits_request_line(const Message& message) { return line_size(message) <= SERVER_LINE_LIMIT; }

namespace {

// A server answers a TLS handshake in milliseconds; one that has not in this
// long is not going to, and the person is told rather than kept waiting.
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};

// The error for a failed exchange: why it failed, where the connection can
// tell, on a line of its own before the fixed text, which stays the last line.
std::runtime_error failure(const Connection& connection, const std::string& text) {
    const std::string why = connection.failure_text();
    return std::runtime_error(why.empty() ? text : why + "\n" + text);
}

}  // namespace

// For "--tls --ca-file ca.pem host 80" the loop stops at "host" and 4 is returned, the index of
// the first positional argument.
int parse_client_options(int argc, char** argv, ClientOptions* options) {
    int next = 1;
    bool given_file = false;
    for (; next < argc; ++next) {
        const std::string option = argv[next];
        std::string* file = nullptr;
        if (option == "--tls") {
            options->tls = true;
            continue;
        }
        if (option == "--ca-file") file = &options->files.ca_file;
        if (option == "--cert") file = &options->files.certificate;
        if (option == "--key") file = &options->files.key;
        // An unknown option also ends up here and is left to the caller as a positional argument.
        if (file == nullptr) break;
        if (next + 1 >= argc) {
            std::cerr << option << " needs a file\n";
            return -1;
        }
        *file = argv[++next];
        given_file = true;
    }
    // Checked after the loop, so --tls may come before or after the options that need it.
    if (given_file && !options->tls) {
        std::cerr << "--ca-file, --cert and --key need --tls\n";
        return -1;
    }
    // Unequal emptiness means exactly one of the two was given; both or neither passes.
    if (options->files.certificate.empty() != options->files.key.empty()) {
        std::cerr << "--cert and --key go together\n";
        return -1;
    }
    return next;
}

bool open_server_connection(Connection& connection, const std::string& host, int port,
                            const ClientOptions& options, std::string* why) {
    assert(!connection.is_open());
    std::unique_ptr<TlsClientContext> tls;
    if (options.tls) {
        tls = TlsClientContext::load(options.files, why);
        if (!tls) return false;
    }
    if (tls == nullptr) {
        connection.connect(host, port);
    } else {
        const TlsClientContext* const context = tls.get();
        connection.connect(host, port,
                           [context, &host](int fd) { return context->open_stream(fd, host); });
        // An open connection is not enough with TLS: the handshake must also succeed before the
        // caller may send. When connect itself failed, this is skipped and the check below reports
        // it.
        if (connection.is_open() && !connection.handshake(Deadline::after(HANDSHAKE_TIMEOUT))) {
            *why = connection.failure_text();
            // Closed so that the caller finds the connection not open, just as after a failed
            // connect.
            connection.close();
            return false;
        }
    }
    if (connection.is_open()) return true;
    *why = connection.failure_text();
    return false;
}

bool connect_to_server(Connection& connection, const std::string& host, int port,
                       const ClientOptions& options) {
    std::string why;
    if (open_server_connection(connection, host, port, options, &why)) return true;
    std::cerr << why << "\nCould not connect to server\n";
    return false;
}

void send_or_throw(Connection& connection, const Message& message) {
    assert(connection.is_open());
    if (!connection.send(message)) throw failure(connection, "Could not send message");
}

void receive_or_throw(Connection& connection, Message& message, bool throw_on_err) {
    assert(connection.is_open());
    if (!connection.receive(message)) {
        // A malformed line is told apart from a lost connection, and its text carries no
        // connection reason.
        if (connection.last_result() == Connection::RESULT_INVALID_FORMAT) {
            throw std::runtime_error("Server sent invalid message");
        }
        throw failure(connection, "Could not receive message");
    }
    // With throw_on_err false, an "err" is returned like any other message and the caller must
    // look at the tag.
    if (throw_on_err && message.tag == "err") throw std::runtime_error(message.payload);
}

std::optional<std::string> send_and_check_reply(Connection& connection, const Message& message) {
    assert(connection.is_open());
    send_or_throw(connection, message);
    Message reply;
    // Passing false keeps an "err" reply from throwing, so it can be printed below and the caller
    // can carry on.
    receive_or_throw(connection, reply, false);
    // An empty payload is still a value, distinct from the nullopt that marks an "err".
    if (reply.tag != "err") return reply.payload;
    std::cerr << reply.payload << '\n';
    return std::nullopt;
}
