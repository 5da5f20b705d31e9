// chathub [options] <port>: the chat server's entry point.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "cluster_link.h"
#include "options.h"
#include "program_info.h"
#include "resource_limits.h"
#include "server.h"
#include "tls_reload.h"
#include "web_front.h"

namespace {

const char* const HELP =
    "Usage: chathub <port>\n"
    "       chathub [--listen ADDRESS]... [--cluster HOST:PORT\n"
    "               [--cluster-password-file FILE]] [--max-connections N]\n"
    "               [--max-connections-per-address N] [--delivery-memory SIZE]\n"
    "               [--login-timeout SECONDS] [--tcp-keepalive SECONDS]\n"
    "               [--write-timeout SECONDS]\n"
    "               [--tls-port PORT [--tls-listen ADDRESS]...\n"
    "               --tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
    "               [--web-port PORT [--web-listen ADDRESS]... [--web-origin ORIGIN]...]\n"
    "               <port>\n"
    "Serves chat rooms to sender and receiver clients on TCP port <port>, on\n"
    "every IPv4 and IPv6 address of the host.\n"
    "\n"
    "  --listen ADDRESS    listen on ADDRESS (a name or a numeric address) only;\n"
    "                      may be given more than once\n"
    "  --cluster HOST:PORT serve one chat with the other servers of the Redis\n"
    "                      at HOST:PORT (an IPv6 address in brackets)\n"
    "  --cluster-password-file FILE\n"
    "                      the password that Redis requires, read from FILE\n"
    "  --max-connections N serve at most N connections at once (default: what\n"
    "                      the limits on open files and threads allow, less 16)\n"
    "  --max-connections-per-address N\n"
    "                      serve at most N connections from one address\n"
    "                      (default: no such cap)\n"
    "  --delivery-memory SIZE\n"
    "                      memory the deliveries waiting for all receivers may\n"
    "                      hold, in bytes or with K, M or G (default: a quarter\n"
    "                      of physical memory, at most 2G)\n"
    "  --tls-port PORT     also serve TLS on PORT (needs --tls-cert, --tls-key)\n"
    "  --tls-listen ADDRESS\n"
    "                      listen for TLS on ADDRESS only; may be repeated\n"
    "  --tls-cert FILE     the server's certificate and chain (PEM)\n"
    "  --tls-key FILE      its private key (PEM)\n"
    "  --tls-client-ca FILE\n"
    "                      ask TLS clients for a certificate of this CA, whose\n"
    "                      common name must be the login name\n"
    "  --web-port PORT     also serve the chat page and its WebSocket on PORT\n"
    "                      (HTTPS and WSS only where --tls-cert and --tls-key\n"
    "                      are given)\n"
    "  --web-listen ADDRESS\n"
    "                      serve the web port on ADDRESS only; may be repeated\n"
    "  --web-origin ORIGIN let pages of ORIGIN (scheme://host[:port]) open the\n"
    "                      WebSocket too; may be repeated\n"
    "  --tcp-keepalive SECONDS\n"
    "                      probe a silent peer after SECONDS, to end the\n"
    "                      connections of peers that vanished (default: 60;\n"
    "                      0: never)\n"
    "  --write-timeout SECONDS\n"
    "                      close a connection whose peer has read nothing for\n"
    "                      SECONDS while the server waits to write to it\n"
    "                      (default: 60; 0: never)\n"
    "  --login-timeout SECONDS\n"
    "                      time a connection has to log in, and a receiver to\n"
    "                      join (default: 30)\n"
    "  -h, --help          show this text and exit\n"
    "  --version           show the version and exit\n";

// The password is the file's content without its final line feed. It is read
// once, here, and goes nowhere but to Redis.
bool read_password_file(const char* path, std::string* password) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "Could not read cluster password file %s: %s\n", path,
                     std::strerror(errno));
        return false;
    }
    password->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!password->empty() && password->back() == '\n') password->pop_back();
    if (!password->empty() && password->back() == '\r') password->pop_back();
    if (password->empty()) {
        std::fprintf(stderr, "Cluster password file %s is empty\n", path);
        return false;
    }
    return true;
}

// Judges the web port's options; false after a line that says what is
// wrong.
bool check_web_options(const ServerOptions& options) {
    const char* given_alone = nullptr;
    if (!options.web_listen_addresses.empty()) given_alone = "--web-listen";
    if (!options.web_origins.empty()) given_alone = "--web-origin";
    if (options.web_port == 0) {
        if (given_alone == nullptr) return true;
        std::fprintf(stderr, "%s needs --web-port\n", given_alone);
        return false;
    }
    if (!web_built_in()) {
        std::fputs("--web-port: this chathub was built without web support (libboost-dev)\n",
                   stderr);
        return false;
    }
    return true;
}

// Judges the cluster options into config; false after a line that says
// what is wrong.
bool read_cluster_options(const ServerOptions& options, ClusterConfig* config) {
    if (options.cluster_password_file != nullptr && options.cluster == nullptr) {
        std::fputs("--cluster-password-file needs --cluster\n", stderr);
        return false;
    }
    if (options.cluster == nullptr) return true;
    if (!ClusterLink::built_in()) {
        std::fputs("--cluster: this chathub was built without cluster support (hiredis)\n", stderr);
        return false;
    }
    if (!parse_cluster_address(options.cluster, config)) {
        std::fprintf(stderr, "Invalid cluster address: %s (HOST:PORT, or [IPV6]:PORT)\n",
                     options.cluster);
        return false;
    }
    return options.cluster_password_file == nullptr ||
           read_password_file(options.cluster_password_file, &config->password);
}

}  // namespace

int main(int argc, char** argv) {
    if (print_info_if_asked(argc, argv, "chathub", HELP)) return 0;
    const std::optional<ServerOptions> options = parse_options(argc, argv);
    if (!options) return 1;
    ClusterConfig cluster_config;
    if (!read_cluster_options(*options, &cluster_config)) return 1;
    if (!check_web_options(*options)) return 1;
    TlsServerFiles tls_files;
    bool tls_wanted = false;
    if (!read_tls_options(*options, &tls_files, &tls_wanted)) return 1;
    std::shared_ptr<const TlsServerContext> tls;
    if (tls_wanted) {
        std::string error;
        tls = TlsServerContext::load(tls_files, &error);
        if (!tls) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        warn_if_key_is_readable_by_others(tls_files.key);
    }
    // A write to a vanished peer must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // SIGHUP reloads the TLS files on a thread of its own; every other
    // thread, started from here on, leaves it to that one.
    if (tls_wanted) block_reload_signal();
    // Before the server is made: its default cap follows from the limit.
    raise_open_file_limit();

    Server server(*options);
    if (tls) server.set_tls(tls);
    // Lives, like the server, until the process ends.
    std::unique_ptr<ClusterLink> cluster;
    if (options->cluster != nullptr) {
        RoomRegistry* rooms = server.rooms();
        cluster = std::make_unique<ClusterLink>(cluster_config, [rooms](const ClusterLine& line) {
            rooms->deliver_remote(line.room, line.sender, line.to_user ? &line.recipient : nullptr,
                                  line.text);
        });
        server.attach_cluster(cluster.get());
    }
    if (!server.start_listening()) {
        std::fprintf(stderr, "Could not listen on port %d\n", server.failed_port());
        return 1;
    }
    if (tls && tls->asks_for_client_certificate() && server.plain_listener_beyond_loopback()) {
        std::fprintf(stderr,
                     "Warning: TLS logins need a certificate, but the plain port %d is open "
                     "beyond loopback, where anyone may log in under any name\n",
                     options->port);
    }
    if (tls && !start_tls_reloader(&server, tls_files)) return 1;
    if (cluster && !cluster->start()) return 1;
    server.serve_forever();
}
