/*
 * Turns the command line's address text into a host and port and back into text, dropping the
 * brackets of an IPv6 host on reading and restoring them on writing.
 */
#include "cluster_config.h"

#include <optional>

#include "numbers.h"

bool parse_cluster_address(const std::string& text, ClusterConfig* config) {
    std::string host;
    std::string port_text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        // The length is tested before the index, so "[::1]" with nothing after the bracket is
        // refused without reading past the end.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // An IPv6 literal has colons of its own and must come in brackets.
        if (host.find(':') != std::string::npos) return false;
    }
    if (host.empty() || port_text.empty()) return false;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return false;
    }
    const std::optional<int> port = parse_port(port_text.c_str());
    if (!port) return false;
    // Written only once every check has passed, so a false return leaves config as it was.
    config->host = host;
    config->port = *port;
    return true;
}

std::string cluster_address(const ClusterConfig& config) {
    const bool bracketed = config.host.find(':') != std::string::npos;
    return (bracketed ? "[" + config.host + "]" : config.host) + ":" + std::to_string(config.port);
}
