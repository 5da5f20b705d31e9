// The server's settings, as its command line gives them:
//
//   chathub [--listen ADDRESS]... [--cluster HOST:PORT
//           [--cluster-password-file FILE]] [--max-connections N]
//           [--max-connections-per-address N] [--delivery-memory SIZE]
//           [--tls-port PORT ...] [--web-port PORT [--web-listen ADDRESS]...
//           [--web-origin ORIGIN]...]
//           [--metrics-port PORT [--metrics-listen ADDRESS]...] <port>
//
// Options may come before or after the port. A limit left at 0 takes its default, which
// the server works out from the host at start-up (see resource_limits.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct ServerOptions {
    int port = 0;
    // Addresses (names or numeric) to listen on; empty: every wildcard
    // address of the host.
    std::vector<std::string> listen_addresses;
    // HOST:PORT of the Redis that joins a cluster, or null for a single
    // server; the file holding its password, or null for none. Both point
    // into argv.
    const char* cluster = nullptr;
    const char* cluster_password_file = nullptr;
    // The Redis user the link logs in as, or null for Redis's default user.
    const char* cluster_user = nullptr;
    // Threads that accept connections; 0: as many as
    // Server::accept_threads_for_cores gives the host.
    int accept_threads = 0;
    // Connections served at once; 0: as many as the process's limits on
    // descriptors and threads allow, less a reserve.
    std::size_t max_connections = 0;
    // Connections served at once from one client address (see
    // ConnectionLimiter for what one address is); 0: no such cap. Unset:
    // DEFAULT_MAX_PER_ADDRESS, and no cap on the host's own loopback
    // connections; set, the same cap on those too.
    std::optional<std::size_t> max_connections_per_address;
    // Bytes that the deliveries queued for all receivers may hold together;
    // 0: a quarter of physical memory, at most 2 GiB.
    std::size_t delivery_memory = 0;
    // How long a connection may take to log in, and a receiver to join;
    // 0: LOGIN_DEADLINE.
    std::chrono::milliseconds login_timeout{0};
    // Silence after which TCP keepalive probes a connection's peer; 0: no
    // keepalive; -1: DEFAULT_KEEPALIVE_SECONDS.
    int tcp_keepalive_seconds = -1;
    // How long a write may wait for the peer to read before the connection
    // is closed; 0: for ever; -1: DEFAULT_WRITE_TIMEOUT_SECONDS.
    int write_timeout_seconds = -1;
    // The TLS listener: its port (0: none), the addresses it listens on
    // (empty: every wildcard address), and the files its context is made
    // from (null: not given; they point into argv).
    int tls_port = 0;
    std::vector<std::string> tls_listen_addresses;
    const char* tls_cert = nullptr;
    const char* tls_key = nullptr;
    const char* tls_client_ca = nullptr;
    // The web port (HTTP, and WebSocket on /ws; HTTPS and WSS where the
    // TLS files are given): its port (0: none), its addresses (empty: every
    // wildcard address), and the origins besides its own whose pages may
    // open its WebSocket, normalized (web_origin.h).
    int web_port = 0;
    std::vector<std::string> web_listen_addresses;
    std::vector<std::string> web_origins;
    // The metrics endpoint: its port (0: none) and the addresses it listens
    // on (empty: loopback only).
    int metrics_port = 0;
    std::vector<std::string> metrics_listen_addresses;
};

// Reads argv as above. On a bad command line writes one line to standard
// error ("Usage: chathub <port>", "Unknown option: ARG", "Invalid port: ARG"
// or "Invalid value for OPTION: ARG") and returns nothing.
std::optional<ServerOptions> parse_options(int argc, char** argv);
