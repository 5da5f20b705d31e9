// The number of people in a room, read from the server's reply to "who",
// for chathub-chat's status line.
//
// Thread safety: a pure function.
#pragma once

#include <string>

// The count of a who reply's payload, "lobby: 3 here: alice bob" or, while
// a cluster's link is down, "lobby: 3 here (this server only): alice bob";
// -1 for any other text.
int who_count(const std::string& payload);
