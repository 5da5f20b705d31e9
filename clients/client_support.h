// What both clients share: trimming of input lines, the checks of their
// command-line arguments (--help and --version among them), and the three
// request operations. Unlike the core, which reports failures by return
// value, the request operations turn every failed exchange with the server
// into a std::runtime_error whose text is meant for the person at the
// terminal; main catches it once.
//
// Thread safety: the clients are single-threaded; nothing here keeps state.
// The operations use the connection they are given and never close it.
#pragma once

#include <optional>
#include <string>

#include "connection.h"
#include "message.h"
#include "tls.h"

// The characters trimming removes, and no others: blank, line feed, carriage
// return, tab, form feed, vertical tab.
extern const std::string WHITESPACE;

std::string ltrim(const std::string& s);
std::string rtrim(const std::string& s);
std::string trim(const std::string& s);

// True when the message goes out as one line the server reads whole, of at
// most SERVER_LINE_LIMIT bytes. The server reads a longer line as several
// requests and answers each, so a client that sent one would obey tails it
// never meant as requests and read every later reply one behind.
bool fits_request_line(const Message& message);

// What --help says of the options that parse_client_options reads, one line
// or two each, ending in a line feed. A constant of this header, so that the
// programs' own help texts, made before main, can be built from it.
constexpr char CLIENT_TLS_OPTIONS_HELP[] =
    "  --tls           connect with TLS, verifying the server's certificate\n"
    "                  against the system's trust store and the address\n"
    "  --ca-file FILE  trust the CA certificates in FILE instead\n"
    "  --cert FILE     present the client certificate (and chain) in FILE\n"
    "  --key FILE      with the private key in FILE\n";

// How a client connects, from the options before its positional arguments:
// --tls, --ca-file FILE, --cert FILE and --key FILE.
struct ClientOptions {
    bool tls = false;
    TlsClientFiles files;
};

// Reads the client options at the front of argv into *options and returns
// the index of the first positional argument; an argument that is none of
// them ends the options. -1 after writing a line to standard error when an
// option lacks its value, or one is given without what it needs (--ca-file,
// --cert and --key without --tls; --cert without --key or the other way).
int parse_client_options(int argc, char** argv, ClientOptions* options);

// Connects connection to host:port as connect_to_server does, writing
// nothing: when that fails, *why holds the lines connect_to_server would
// write before "Could not connect to server". REQUIRES: !connection.is_open().
bool open_server_connection(Connection& connection, const std::string& host, int port,
                            const ClientOptions& options, std::string* why);

// Connects connection to host:port, in plain text, or with --tls through TLS
// made from the options' files (the server's certificate verified and
// checked against host) with the handshake done within 30 seconds. When
// that fails, writes why (a line for each address tried, see
// Connection::failure_text, or why the files cannot be used), then "Could
// not connect to server" and a newline to standard error, and returns
// false. REQUIRES: !connection.is_open().
bool connect_to_server(Connection& connection, const std::string& host, int port,
                       const ClientOptions& options = ClientOptions());

// Sends message; throws "Could not send message" when that fails. Where the
// connection can tell why, the text of the exception leads with that reason,
// on a line of its own (as for every failure below): the fixed text is its
// last line.
// REQUIRES: connection.is_open().
void send_or_throw(Connection& connection, const Message& message);

// Reads one message into message; throws "Server sent invalid message" for a
// line that is no message, "Could not receive message" for the end of the
// stream or a read error, and, when throw_on_err is set, the payload of an
// "err" message. On a failed read message keeps what it held.
// REQUIRES: connection.is_open().
void receive_or_throw(Connection& connection, Message& message, bool throw_on_err);

// Sends one request and reads its one reply. The text of an "err" reply goes
// to standard error and the caller carries on; the text of any other reply
// is returned, for the caller to show or drop. Nothing after an "err".
// Throws as send_or_throw and receive_or_throw do.
// REQUIRES: connection.is_open().
std::optional<std::string> send_and_check_reply(Connection& connection, const Message& message);

// Why a private text is refused before it is sent: the server splits a
// "senduser" payload at every colon and takes only NAME:TEXT, so a colon in
// the text could never arrive as typed.
constexpr char PRIVATE_TEXT_COLON[] = "A private text cannot hold a colon";
