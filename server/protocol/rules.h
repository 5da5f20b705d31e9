// The rules of the line protocol that the server's front end, its sessions
// and the cluster's decoding all apply: what a valid name and a valid login
// are, and how long a connection may take to log in and a receiver to join.
//
// Thread safety: pure functions and constants.
#pragma once

#include <chrono>
#include <string>

#include "message.h"

// How long a connection may take to send a complete, valid login after it
// was accepted, and a receiver its join after its login; then it gets one
// "err" reply and is closed. Clients send both at once, so only a peer that
// will never use its connection waits this long, and every such connection
// holds a thread and a descriptor that others could use. Thirty seconds is
// ample for a slow link or for a person typing the lines by hand.
constexpr std::chrono::seconds LOGIN_DEADLINE{30};

// True when every byte of name is an ASCII letter or digit; true for "".
// Judges room names and the name in a login.
bool is_valid_name(const std::string& name);

// True for a "slogin" or "rlogin" message whose payload splits into exactly
// one field that is a valid name.
bool is_valid_login(const Message& login);

// True when message could have reached the server as one request line of
// a client, just as it stands: its tag, colon and payload fit in
// SERVER_LINE_LIMIT bytes (a line cut there is read without its line feed),
// and its
// payload holds no NUL and no line feed and ends in no white space (the
// server cuts a line at its first NUL and strips its trailing white space).
// For what came by another road, such as a line of another server.
bool could_be_received(const Message& message);
