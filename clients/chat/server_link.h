// The exchanges of chathub-chat with its server, each bounded in time: a
// server that has stopped answering is found out within REPLY_TIMEOUT
// rather than waited for without end, so the person can be told and the
// connections made again.
//
// Thread safety: the functions use only the connection they are given,
// which belongs to the calling thread.
#pragma once

#include <chrono>
#include <string>

#include "client_support.h"
#include "connection.h"
#include "message.h"

// A server answers a request within milliseconds; one that has not for this
// long is stalled or unreachable. Long enough for a loaded host and a
// sanitizer build, short enough that a person notices the loss soon.
constexpr std::chrono::seconds REPLY_TIMEOUT{5};

// Where and how to connect.
struct ServerAddress {
    std::string host;
    int port = 0;
    ClientOptions options;
};

// Why an exchange failed: refused (the server answered "err"; text is its
// payload) or lost (the connection failed or timed out; text is the lines
// that sender and receiver write for the same failure, the fixed text last).
struct LinkFailure {
    bool refused = false;
    std::string text;
};

// Sends request and reads its one reply into *reply within REPLY_TIMEOUT.
// False, with *failure set as lost, when either fails; an "err" reply is a
// reply. REQUIRES: connection.is_open().
bool exchange(Connection& connection, const Message& request, Message* reply, LinkFailure* failure);

// Opens connection to address and logs in with login ("slogin" or "rlogin"
// and the name). False, with the connection closed and *failure set, when
// connecting fails (lost), the reply is "err" (refused) or no reply came.
// REQUIRES: !connection.is_open().
bool open_logged_in(Connection& connection, const ServerAddress& address, const Message& login,
                    LinkFailure* failure);

// text on one line, its line breaks made "; ", for a status line or notice.
std::string one_line(const std::string& text);
