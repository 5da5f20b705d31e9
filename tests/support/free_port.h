// Free TCP ports for a server under test, checked the way chathub binds them:
// the wildcard address of every family getaddrinfo(AI_PASSIVE) offers, with
// SO_REUSEADDR. A port bound only on 127.0.0.1 says nothing about 0.0.0.0: on
// a host with many loopback connections the two differ often.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>

namespace test_support {

// A port that every wildcard address took a moment ago, or -1 when none was
// found. It is drawn at random from outside the kernel's ephemeral range
// where that is possible, so that outgoing connections of other programs
// (which take their local ports from that range) seldom take it before the
// server binds it.
int pick_free_port();

// Calls try_port with free ports until it returns true, and returns that
// port; try_port returns false when it lost the port to someone else in the
// meantime (the server said "Could not listen", a bind failed). Throws
// std::runtime_error after a bounded number of lost races.
int on_free_port(const std::function<bool(int port)>& try_port);

}  // namespace test_support
