// Where the cluster link's Redis server is, read from the command line's
// "--cluster HOST:PORT", and the same address written back for diagnostics.
// Apart from the link's wire form and its threads: main reads it before any
// link exists, and both of the link's connections and its health report use
// it without needing anything else of the link.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <string>

// Where the link's Redis server is, and whom to log in as: a Redis user
// (empty: the default user) with its password (empty: none).
struct ClusterConfig {
    std::string host;  // a name or a numeric address, IPv6 without brackets
    int port = 0;
    std::string user;
    std::string password;
};

// Reads "HOST:PORT" or "[IPV6]:PORT" into config's host and port; false when
// the text is not of that form or the port is not 1 to 65535.
bool parse_cluster_address(const std::string& text, ClusterConfig* config);

// "HOST:PORT", with an IPv6 host in brackets: the form parse_cluster_address
// reads.
std::string cluster_address(const ClusterConfig& config);
