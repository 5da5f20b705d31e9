// chathub [options] <port>: the chat server's entry point.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "cluster_link.h"
#include "log.h"
#include "metrics_endpoint.h"
#include "metrics_page.h"
#include "options.h"
#include "program_info.h"
#include "remote_fanout.h"
#include "resource_limits.h"
#include "server.h"
#include "service_signals.h"
#include "tls_reload.h"
#include "web_front.h"

namespace {

// The defaults named here are plain text, not taken from the constants: 256 per address repeats
// DEFAULT_MAX_PER_ADDRESS, and the two 60s repeat DEFAULT_KEEPALIVE_SECONDS and
// DEFAULT_WRITE_TIMEOUT_SECONDS. Whoever changes a constant has to change this text too.
const char* const HELP =
    "Usage: chathub <port>\n"
    "       chathub [--listen ADDRESS]... [--cluster HOST:PORT\n"
    "               [--cluster-password-file FILE [--cluster-user USER]]]\n"
    "               [--max-connections N]\n"
    "               [--max-connections-per-address N] [--delivery-memory SIZE]\n"
    "               [--login-timeout SECONDS] [--tcp-keepalive SECONDS]\n"
    "               [--write-timeout SECONDS]\n"
    "               [--metrics-port PORT [--metrics-listen ADDRESS]...]\n"
    "               [--tls-port PORT [--tls-listen ADDRESS]...\n"
    "               --tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
    "               [--web-port PORT [--web-listen ADDRESS]... [--web-origin ORIGIN]...]\n"
    "               <port>\n"
    "Serves chat rooms to sender and receiver clients on TCP port <port>, on\n"
    "every IPv4 and IPv6 address of the host. Options may come before or after\n"
    "the port. SIGHUP reloads the TLS files.\n"
    "\n"
    "  --listen ADDRESS    listen on ADDRESS (a name or a numeric address) only;\n"
    "                      may be given more than once\n"
    "  --cluster HOST:PORT serve one chat with the other servers of the Redis\n"
    "                      at HOST:PORT (an IPv6 address in brackets)\n"
    "  --cluster-password-file FILE\n"
    "                      the password that Redis requires, read from FILE\n"
    "  --cluster-user USER log in to Redis as USER, an ACL user, with the\n"
    "                      password of --cluster-password-file\n"
    "  --max-connections N serve at most N connections at once (default: what\n"
    "                      the limits on open files and threads allow, less 16)\n"
    "  --max-connections-per-address N\n"
    "                      serve at most N connections from one address, an\n"
    "                      IPv6 /64 counting as one and every loopback address\n"
    "                      together as one; 0: no such cap (default: 256 from\n"
    "                      each address but loopback, none from loopback)\n"
    "  --delivery-memory SIZE\n"
    "                      memory the deliveries waiting for all receivers may\n"
    "                      hold, in bytes or with K, M or G, in either case\n"
    "                      (default: a quarter of physical memory, at most 2G)\n"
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
    "  --metrics-port PORT serve Prometheus metrics over HTTP at /metrics on\n"
    "                      PORT, on loopback only by default\n"
    "  --metrics-listen ADDRESS\n"
    "                      serve the metrics on ADDRESS instead; may be repeated\n"
    "  -h, --help          show this text and exit\n"
    "  --version           show the version and exit\n";

// The password is the file's content without its final line feed. It is read
// once, here, and goes nowhere but to Redis.
bool read_password_file(const char* path, std::string* password) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        log_line(LogPriority::ERROR, "Could not read cluster password file %s: %s", path,
                 std::strerror(errno));
        return false;
    }
    password->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // At most one line feed goes, then at most one carriage return, in that order, so that a file
    // with either kind of line ending works: "abc\r\n" gives "abc". Of "abc\n\n" the first line
    // feed stays, and other trailing blanks count as part of the password.
    if (!password->empty() && password->back() == '\n') password->pop_back();
    if (!password->empty() && password->back() == '\r') password->pop_back();
    // Tested after the line ending is gone, so a file that holds nothing but a line feed is
    // refused as well.
    if (password->empty()) {
        log_line(LogPriority::ERROR, "Cluster password file %s is empty", path);
        return false;
    }
    return true;
}

// Judges the web port's options; false after a line that says what is
// wrong.
bool check_web_options(const ServerOptions& options) {
    // Names an option that makes no sense without a web port. When both were given the later
    // assignment wins, so the message speaks of --web-origin alone.
    const char* given_alone = nullptr;
    if (!options.web_listen_addresses.empty()) given_alone = "--web-listen";
    if (!options.web_origins.empty()) given_alone = "--web-origin";
    // Port 0 stands for no web port, which is fine as long as no option that depends on one was
    // given.
    if (options.web_port == 0) {
        if (given_alone == nullptr) return true;
        log_line(LogPriority::ERROR, "%s needs --web-port", given_alone);
        return false;
    }
    // Asked only once a web port is wanted, so that a program built without web support still runs
    // for those who don't use it.
    if (!web_built_in()) {
        log_line(LogPriority::ERROR,
                 "--web-port: this chathub was built without web support (libboost-dev)");
        return false;
    }
    return true;
}

// Judges the cluster options into config; false after a line that says
// what is wrong.
bool read_cluster_options(const ServerOptions& options, ClusterConfig* config) {
    // Both dependency checks come before the return for a server without a cluster; after it, a
    // password file or user given without --cluster would be silently ignored. With --cluster-user
    // alone the first check passes and the second one reports it.
    if (options.cluster_password_file != nullptr && options.cluster == nullptr) {
        log_line(LogPriority::ERROR, "--cluster-password-file needs --cluster");
        return false;
    }
    if (options.cluster_user != nullptr && options.cluster_password_file == nullptr) {
        log_line(LogPriority::ERROR, "--cluster-user needs --cluster-password-file");
        return false;
    }
    // No cluster is a valid choice: config is left as it was, and main looks at options.cluster
    // again before it uses it.
    if (options.cluster == nullptr) return true;
    if (!ClusterLink::built_in()) {
        log_line(LogPriority::ERROR,
                 "--cluster: this chathub was built without cluster support (hiredis)");
        return false;
    }
    if (!parse_cluster_address(options.cluster, config)) {
        log_line(LogPriority::ERROR, "Invalid cluster address: %s (HOST:PORT, or [IPV6]:PORT)",
                 options.cluster);
        return false;
    }
    if (options.cluster_user != nullptr) config->user = options.cluster_user;
    // Without a password file the left side is true and nothing is read; otherwise the result of
    // reading the file is the result of the whole check.
    return options.cluster_password_file == nullptr ||
           read_password_file(options.cluster_password_file, &config->password);
}

// Judges the metrics options; false after a line that says what is wrong.
bool check_metrics_options(const ServerOptions& options) {
    // As with the web port, 0 means no endpoint, and an address without a port is an error rather
    // than ignored.
    if (options.metrics_port == 0) {
        if (options.metrics_listen_addresses.empty()) return true;
        log_line(LogPriority::ERROR, "--metrics-listen needs --metrics-port");
        return false;
    }
    if (!MetricsEndpoint::built_in()) {
        log_line(LogPriority::ERROR,
                 "--metrics-port: this chathub was built without the metrics endpoint "
                 "(Boost.Beast)");
        return false;
    }
    // The statistics are the operator's: a chat port is open to every
    // client, and the metrics never go out on one.
    if (options.metrics_port == options.port || options.metrics_port == options.tls_port ||
        options.metrics_port == options.web_port) {
        log_line(LogPriority::ERROR, "--metrics-port %d is a chat port; give it a port of its own",
                 options.metrics_port);
        return false;
    }
    return true;
}

// The metrics endpoint of server, listening already; null after a line on
// standard error when its port could not be opened.
std::unique_ptr<MetricsEndpoint> open_metrics(const ServerOptions& options, const Server& server,
                                              bool cluster, bool tls) {
    MetricsSources sources;
    // The room count and the charged bytes change while the server runs, so they are passed as
    // functions to be called when a page is made; the values below them are fixed by now and
    // passed as they are. Both functions refer to server, which therefore has to outlive the
    // endpoint.
    sources.rooms = [&server] { return server.rooms_view().room_count(); };
    sources.delivery_memory = [&server] { return server.delivery_budget().charged(); };
    sources.delivery_memory_limit = server.delivery_budget().limit();
    sources.cluster = cluster;
    sources.tls = tls;
    // The page function holds its own copy of sources, since the local one is gone when this
    // function returns.
    auto endpoint =
        std::make_unique<MetricsEndpoint>(options.metrics_port, options.metrics_listen_addresses,
                                          [sources] { return render_metrics_page(sources); });
    // Only opens the port, so that a port in use ends the start early; main calls start on the
    // endpoint later, once the cluster link runs.
    if (!endpoint->start_listening()) {
        log_line(LogPriority::ERROR, "Could not listen on port %d", options.metrics_port);
        return nullptr;
    }
    return endpoint;
}

}  // namespace

// Runs in three stages: judge all options and load the TLS files, make the server and open its
// listeners, then start the threads. A failure in any stage returns 1, and the locals made so far
// are destroyed in reverse order, so what points into server must be declared after it.
int main(int argc, char** argv) {
    // First: every line from here on carries its priority under journald.
    use_journal_priorities();
    // Comes before parse_options, so that asking for the help or the version needs no valid port.
    if (print_info_if_asked(argc, argv, "chathub", HELP)) return 0;
    const std::optional<ServerOptions> options = parse_options(argc, argv);
    if (!options) return 1;
    // Filled in only when --cluster was given; the code below uses it under that same condition.
    ClusterConfig cluster_config;
    if (!read_cluster_options(*options, &cluster_config)) return 1;
    if (!check_web_options(*options)) return 1;
    TlsServerFiles tls_files;
    bool tls_wanted = false;
    if (!read_tls_options(*options, &tls_files, &tls_wanted)) return 1;
    if (!check_metrics_options(*options)) return 1;
    std::shared_ptr<const TlsServerContext> tls;
    // Loaded before the server exists, so that a bad certificate or key ends the program before
    // any port is open.
    if (tls_wanted) {
        std::string error;
        tls = TlsServerContext::load(tls_files, &error);
        if (!tls) {
            log_line(LogPriority::ERROR, "%s", error.c_str());
            return 1;
        }
        warn_if_key_is_readable_by_others(tls_files.key);
    }
    // A write to a vanished peer must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    // SIGHUP, SIGTERM and SIGINT go to the service thread; every other
    // thread, started from here on, leaves them to that one.
    block_service_signals();
    // Before the server is made: its default cap follows from the limit.
    raise_open_file_limit();

    Server server(*options);
    // Set before start_listening, so that no TLS connection can be accepted while the context is
    // still missing.
    if (tls) server.set_tls(tls);
    // Before the connections' threads: a rehash of a busy hash is not free.
    size_futex_hash(server.connection_cap() + RESOURCE_RESERVE);
    // Live, like the server, until the process ends; the link, which posts
    // to the fan-out, goes first.
    std::unique_ptr<RemoteFanout> fanout;
    // Declared after fanout and so destroyed before it: the link's callback holds a plain pointer
    // to the fan-out.
    std::unique_ptr<ClusterLink> cluster;
    if (options->cluster != nullptr) {
        // The callbacks below copy this pointer. The registry is reached through server, which is
        // declared earlier and so outlives the fan-out's threads.
        RoomRegistry* rooms = server.rooms();
        fanout = std::make_unique<RemoteFanout>(
            [rooms](const ClusterLine& line) {
                // A null recipient marks a line that is not for one user. The pointer otherwise
                // leads into line, so it is good only for the length of this call.
                rooms->deliver_remote(line.room, line.sender,
                                      line.to_user ? &line.recipient : nullptr, line.text);
            },
            [rooms](const std::string& room) { rooms->cut_off_remote_room(room); },
            RemoteFanout::threads_for_host(), "Cluster link to " + cluster_address(cluster_config));
        cluster = std::make_unique<ClusterLink>(
            cluster_config,
            [posted = fanout.get()](const ClusterLine& line) { posted->post(line); });
        // Attached before the listeners open, so that the first client already meets a server that
        // knows its cluster.
        server.attach_cluster(cluster.get());
    }
    // The server may open several ports, so the message asks it which one failed instead of naming
    // options->port.
    if (!server.start_listening()) {
        log_line(LogPriority::ERROR, "Could not listen on port %d", server.failed_port());
        return 1;
    }
    // Lives, like the server, until the process ends.
    std::unique_ptr<MetricsEndpoint> metrics;
    if (options->metrics_port > 0) {
        // Opened after the chat listeners, and still before any of the threads started below, so
        // that a failure here has none of those to stop.
        metrics = open_metrics(*options, server, cluster != nullptr, tls != nullptr);
        if (!metrics) return 1;
    }
    // Only a warning, and the start goes on: a plain port reachable from other hosts lets clients
    // log in without the certificate that the TLS port asks for.
    if (tls && tls->asks_for_client_certificate() && server.plain_listener_beyond_loopback()) {
        log_line(LogPriority::WARNING,
                 "Warning: TLS logins need a certificate, but the plain port %d is open "
                 "beyond loopback, where anyone may log in under any name",
                 options->port);
    }
    // Started before the link, so that threads are there to serve the first line the link posts.
    if (fanout) {
        // pthread functions return their error number and do not set errno, so the returned value
        // is what strerror gets.
        const int error = fanout->start();
        if (error != 0) {
            log_line(LogPriority::ERROR, "Cluster link to %s: could not start a thread: %s",
                     cluster_address(cluster_config).c_str(), std::strerror(error));
            return 1;
        }
    }
    // Both tests pass over a part that was not asked for: a null pointer skips its start and is no
    // failure.
    if (cluster && !cluster->start()) return 1;
    if (metrics && !metrics->start()) return 1;
    // Started once every listener is open: its first notice is READY=1.
    // Without TLS a reload has nothing to load, but SIGHUP still must not
    // end the server.
    Server* const served = &server;
    ServiceHooks hooks;
    // Captures copies, as the hook runs on another thread long after this point. tls_files still
    // names the same files, so a SIGHUP loads whatever they hold by then, such as a renewed
    // certificate.
    hooks.reload = [served, tls_files, tls_wanted] {
        if (tls_wanted) reload_tls(served, tls_files);
    };
    // The counts are read each time the hook is called, so the status follows the server as it
    // runs.
    hooks.status = [served] {
        return service_status(served->connection_count(), served->rooms()->room_count());
    };
    // hooks is moved from here and must not be used afterwards. The signals were blocked earlier,
    // so until this thread runs a SIGTERM stays pending instead of ending the process.
    if (!start_service_thread(std::move(hooks))) return 1;
    // The main thread is the server's from here on, so whatever else has to run must have been
    // started above.
    server.serve_forever();
}
