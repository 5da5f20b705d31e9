// The web port's HTTP/1.1 side, on the worker thread of one connection:
// the chat page's files for GET and HEAD, and on /ws the upgrade to a
// WebSocket that carries the line protocol (web_socket_stream.h). HTTP is
// parsed and written by Boost.Beast; requests are served one after another
// on the connection (keep-alive) until one upgrades, the client leaves, or
// the deadline (the login deadline, which spans the requests, the upgrade
// and the login line) passes.
//
// Every response carries a Content-Security-Policy that lets the page load
// only its own scripts and styles and open only its own WebSocket, with
// X-Content-Type-Options: nosniff and Referrer-Policy: no-referrer.
//
// Thread safety: serve_web runs on one connection's thread; the settings
// are shared, read only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "deadline.h"

// True when this build has the web port (it was built with Boost.Beast).
bool web_built_in();

struct WebSettings {
    // The origins (normalized, web_origin.h) besides the page's own whose
    // pages may open the WebSocket.
    std::vector<std::string> allowed_origins;
};

// Serves the HTTP requests that come on stream (its handshake done), as
// HTTPS where secure says the stream is TLS, no later than deadline. Returns
// the WebSocket stream, which owns stream from then on, once a request has
// upgraded; null when the connection ended without (stream destroyed).
// WebSocket messages are lines of at most line_limit bytes, line feed
// included. May throw std::bad_alloc.
std::unique_ptr<ByteStream> serve_web(std::unique_ptr<ByteStream> stream, bool secure,
                                      const WebSettings& settings, const Deadline& deadline,
                                      std::size_t line_limit);
