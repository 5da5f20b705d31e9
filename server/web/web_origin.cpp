/*
 * Checks Host values and brings origins to one spelling, so that they can be compared as plain
 * strings. split_host does the parsing for both: is_valid_host keeps only its verdict, while
 * normalize_origin rebuilds the origin from the parts, and origin_of_host sends a host through the
 * same path.
 */
#include "web_origin.h"

#include <cctype>

#include "numbers.h"

namespace {

bool is_name_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

bool is_address_character(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits "name:port" or "[address]:port" at the port's colon; *port is
// empty when none is given. False when the name part is malformed.
bool split_host(const std::string& host, std::string* name, std::string* port) {
    std::string::size_type name_end = 0;
    if (!host.empty() && host[0] == '[') {
        const std::string::size_type close = host.find(']');
        // Refuses a bracket that is never closed, and the empty "[]".
        if (close == std::string::npos || close == 1) return false;
        for (std::string::size_type i = 1; i < close; ++i) {
            if (!is_address_character(host[i])) return false;
        }
        name_end = close + 1;
    } else {
        while (name_end < host.size() && is_name_character(host[name_end])) ++name_end;
        // Nothing stands before the colon, as in ":80", or the host is empty.
        if (name_end == 0) return false;
    }
    *name = host.substr(0, name_end);
    port->clear();
    if (name_end == host.size()) return true;
    // Anything but a port after the name is refused, so an origin with a path or a trailing slash
    // fails too.
    if (host[name_end] != ':') return false;
    *port = host.substr(name_end + 1);
    // Digits only: a header that the lenient reading of a port would take
    // ("80abc", " 80") names no port.
    if (port->empty() || port->size() > 5) return false;
    for (const char c : *port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return parse_port(*port).has_value();
}

}  // namespace

bool is_valid_host(const std::string& host) {
    std::string name;
    std::string port;
    return split_host(host, &name, &port);
}

std::optional<std::string> normalize_origin(const std::string& origin) {
    const std::string::size_type separator = origin.find("://");
    // The Origin value "null" ends here.
    if (separator == std::string::npos) return std::nullopt;
    const std::string scheme = lowercase(origin.substr(0, separator));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string name;
    std::string port;
    if (!split_host(origin.substr(separator + 3), &name, &port)) return std::nullopt;
    std::string normal = scheme + "://" + lowercase(name);
    const bool default_port =
        (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    // stoi cannot throw on the one to five digits split_host let through, and it drops leading
    // zeros: "08080" gives ":8080".
    if (!port.empty() && !default_port) normal += ":" + std::to_string(std::stoi(port));
    return normal;
}

std::string origin_of_host(bool secure, const std::string& host) {
    const std::optional<std::string> origin =
        normalize_origin(std::string(secure ? "https" : "http") + "://" + host);
    // Empty when host is malformed.
    return origin ? *origin : std::string();
}
