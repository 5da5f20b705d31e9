// The names a browser gives the web port: the Host header of a request and
// the Origin header of a WebSocket upgrade. Both come from the network and
// end up in a response header (the page's Content-Security-Policy) or in a
// decision (whose page may open a WebSocket), so each is checked against
// what such a name may hold before it is used.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>

// True when host is what a Host header may name the server by: a DNS name
// or an IPv4 address (letters, digits, dots and hyphens), or an IPv6
// address in brackets, then optionally ":PORT" with PORT 1 to 65535.
bool is_valid_host(const std::string& host);

// origin ("scheme://host[:port]", scheme http or https) in the one form two
// equal origins share: scheme and host in lowercase, the scheme's default
// port left out. Nothing when origin is not such a text (a path, a query,
// user information, "null", any other scheme).
std::optional<std::string> normalize_origin(const std::string& origin);

// The origin of a page served as host (a valid Host header) over HTTPS
// (secure) or HTTP, normalized.
std::string origin_of_host(bool secure, const std::string& host);
