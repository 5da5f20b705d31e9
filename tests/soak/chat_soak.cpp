// chat_soak: a bounded soak and fault run against a real chathub on
// loopback. Hundreds of concurrent connections log in, join, switch and leave
// rooms, send to their room and to single users, write malformed, overlong,
// NUL-holding and binary lines, and go away at random moments in every way a
// peer can. Every byte each client writes is run through an independent model
// of the server (session_model), so every reply is known exactly and every
// delivery can be traced to the one line that caused it.
//
// The run is cut into rounds. Within a round the clients churn; at its end
// every client finishes, receivers drain, the deliveries are checked, every
// connection goes, and the server's descriptors and threads must return to
// their baseline (and its resident memory to near its baseline) before the
// next round starts.
//
// One thread drives every connection through epoll, so "before" and "after"
// below are the order of this program's own reads and writes: a counter,
// `g_now_event`, is advanced at every line read and every line written whole.
//
// When a delivery must arrive. A send s (a sendall or senduser line) reaches
// the members of its room that it addresses (for sendall every name but the
// sender's, for senduser the named name) at the moment the server sweeps it.
// The sweep happens after the line's last byte was written (t_issue) and
// before its reply was read (t_done). A receiver r is a member from before
// its "welcome" was read (t_welcome) until the server notices that it has
// gone. So:
//  - expected: s addressed to r, t_welcome(r) < t_issue(s), and r still
//    reading when the check is made (see check_receiver);
//  - forbidden: another room, not addressed to r, a line never written whole,
//    or t_done(s) < t_join_sent(r) (swept before r even asked to join);
//  - anything else (a sweep racing the join, a line of a sender that vanished
//    before its reply) may arrive, but at most once and in its sender's order.
// Loss is found in two ways: a delivery from sender S proves that every
// earlier line of S was swept, so every earlier line of S addressed to r and
// issued after t_welcome(r) must have come first; and a delivery d proves
// that every s with t_done(s) < t_issue(d) was queued ahead of d.
//
// With --cluster the run is the same against two chathub servers joined
// through one redis-server, all three started here on free loopback ports
// and stopped by their pids; the clients are spread over the two servers,
// and every line whose reply says it was published is held to the same
// zero-loss checks on both (soak.h says what a road through Redis changes).
// Without redis-server, or with a chathub built without the cluster link,
// the run is skipped (status 77).
//
// A share of the clients (--tls-share, a third unless given) connect to the
// TLS port that every server started here opens beside its plain one, with
// a certificate made for this run (test_support's TestCertificates); they
// join the same rooms under the same names, and every check holds for them
// as it does for the plain ones. A build without TLS, or a server that was
// started by someone else, runs without the share and says so.
//
// The run itself is class Soak (soak.h); this file reads the command line.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "soak.h"
#include "test_certificates.h"

namespace {

void usage() {
    std::fputs(
        "usage: chat_soak [--duration SECONDS] [--round SECONDS] [--connections N]\n"
        "                 [--max-opened N] [--seed N] [--timeout-scale X] [--rss-check 0|1]\n"
        "                 [--server PATH [--cluster] | --port PORT --pid PID] [--tls-share X]\n"
        "                 [--verbose]\n",
        stderr);
}

// The whole of text as a number within [low, high]; false for anything else
// ("abc", "5x", "", out of range).
bool parse_number(const char* text, double low, double high, double* value) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < low ||
        v > high) {
        return false;
    }
    *value = v;
    return true;
}

bool parse_whole(const char* text, long long low, long long high, long long* value) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < low || v > high) return false;
    *value = v;
    return true;
}

bool parse_seed(const char* text, uint64_t* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || text[0] == '-') return false;
    *value = v;
    return true;
}

enum Option {
    DURATION = 1,
    ROUND,
    CONNECTIONS,
    MAX_OPENED,
    SEED,
    TIMEOUT_SCALE,
    RSS_CHECK,
    SERVER,
    PORT,
    PID,
    VERBOSE,
    CLUSTER,
    TLS_SHARE
};

const option OPTIONS[] = {{"duration", required_argument, nullptr, DURATION},
                          {"round", required_argument, nullptr, ROUND},
                          {"connections", required_argument, nullptr, CONNECTIONS},
                          {"max-opened", required_argument, nullptr, MAX_OPENED},
                          {"seed", required_argument, nullptr, SEED},
                          {"timeout-scale", required_argument, nullptr, TIMEOUT_SCALE},
                          {"rss-check", required_argument, nullptr, RSS_CHECK},
                          {"server", required_argument, nullptr, SERVER},
                          {"port", required_argument, nullptr, PORT},
                          {"pid", required_argument, nullptr, PID},
                          {"verbose", no_argument, nullptr, VERBOSE},
                          {"cluster", no_argument, nullptr, CLUSTER},
                          {"tls-share", required_argument, nullptr, TLS_SHARE},
                          {nullptr, 0, nullptr, 0}};

// Fills settings from the command line; false, after a line that names the
// bad option, when something in it is not understood.
bool parse_options(int argc, char** argv, soak::Settings* settings) {
    constexpr double LONGEST_S = 7 * 24 * 3600.0;  // a week: anything longer is a typo
    int which;
    while ((which = getopt_long(argc, argv, "", OPTIONS, nullptr)) != -1) {
        bool ok = true;
        long long whole = 0;
        switch (which) {
            case DURATION:
                ok = parse_number(optarg, 0, LONGEST_S, &settings->duration_s) &&
                     settings->duration_s > 0;
                break;
            case ROUND:
                ok =
                    parse_number(optarg, 0, LONGEST_S, &settings->round_s) && settings->round_s > 0;
                break;
            case CONNECTIONS:
                ok = parse_whole(optarg, 1, 100000, &whole);
                settings->connections = static_cast<int>(whole);
                break;
            case MAX_OPENED:
                ok = parse_whole(optarg, 1, 1'000'000'000'000LL, &whole);
                settings->max_opened = static_cast<long>(whole);
                break;
            case SEED:
                ok = parse_seed(optarg, &settings->seed);
                break;
            case TIMEOUT_SCALE:
                ok = parse_number(optarg, 0.01, 1000, &settings->timeout_scale);
                break;
            case RSS_CHECK:
                ok = std::string(optarg) == "0" || std::string(optarg) == "1";
                settings->check_rss = std::string(optarg) == "1";
                break;
            case SERVER:
                settings->server_path = optarg;
                break;
            case PORT:
                ok = parse_whole(optarg, 1, 65535, &whole);
                settings->port = static_cast<int>(whole);
                break;
            case PID:
                ok = parse_whole(optarg, 1, 1LL << 22, &whole);
                settings->pid = static_cast<pid_t>(whole);
                break;
            case VERBOSE:
                settings->verbose = true;
                break;
            case CLUSTER:
                settings->cluster = true;
                break;
            case TLS_SHARE:
                ok = parse_number(optarg, 0, 1, &settings->tls_share);
                break;
            default:
                return false;  // getopt_long has named the option
        }
        if (!ok) {
            std::fprintf(stderr, "chat_soak: bad value '%s' for --%s\n", optarg,
                         OPTIONS[which - 1].name);
            return false;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "chat_soak: unexpected argument '%s'\n", argv[optind]);
        return false;
    }
    if ((settings->port > 0) != (settings->pid > 0)) {
        std::fputs("chat_soak: --port and --pid go together\n", stderr);
        return false;
    }
    if (settings->cluster && settings->port > 0) {
        std::fputs("chat_soak: --cluster starts its own servers: no --port\n", stderr);
        return false;
    }
    return true;
}

// The exit status of a run that cannot be made here.
constexpr int SKIPPED = 77;

// What a chathub built without the cluster link says to --cluster.
constexpr const char* NOT_BUILT_IN = "built without cluster support";

}  // namespace

int main(int argc, char** argv) {
    soak::Settings settings;
#ifdef CHATHUB_PATH
    settings.server_path = CHATHUB_PATH;
#endif
    settings.seed = static_cast<uint64_t>(soak::Clock::now().time_since_epoch().count());
    if (!parse_options(argc, argv, &settings)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (settings.cluster && test_support::redis_server_path().empty()) {
        std::fputs("chat_soak: no redis-server on PATH (Debian package redis-server): skipped\n",
                   stderr);
        return SKIPPED;
    }
    try {
        // Made before the servers and gone after them: they read its files.
        std::unique_ptr<test_support::TestCertificates> certificates;
        std::unique_ptr<soak::SoakServer::TlsFiles> tls;
        if (settings.tls_share > 0 && settings.port > 0) {
            std::fputs(
                "chat_soak: no TLS share: a server named by --port has no TLS port known here\n",
                stderr);
            settings.tls_share = 0;
        } else if (settings.tls_share > 0) {
            certificates = std::make_unique<test_support::TestCertificates>();
            if (!certificates->ok()) {
                std::fprintf(stderr, "chat_soak: no TLS share: %s\n", certificates->why().c_str());
                settings.tls_share = 0;
            } else {
                tls = std::make_unique<soak::SoakServer::TlsFiles>(soak::SoakServer::TlsFiles{
                    certificates->server().certificate, certificates->server().key});
                settings.tls_ca = certificates->ca();
            }
        }
        std::unique_ptr<test_support::RedisProcess> redis;
        std::vector<soak::SoakServer> servers;
        if (settings.port > 0) {
            servers.push_back(soak::SoakServer::attach(settings.port, settings.pid));
        } else if (!settings.cluster) {
            servers.push_back(soak::SoakServer::start(settings.server_path, {}, tls.get()));
        } else {
            redis = std::make_unique<test_support::RedisProcess>();
            const std::string address = "127.0.0.1:" + std::to_string(redis->port());
            for (int i = 0; i < soak::CLUSTER_SERVERS; ++i) {
                try {
                    servers.push_back(soak::SoakServer::start(settings.server_path,
                                                              {"--cluster", address}, tls.get()));
                } catch (const std::runtime_error& e) {
                    std::string why = e.what();
                    if (why.find(NOT_BUILT_IN) == std::string::npos) throw;
                    while (!why.empty() && why.back() == '\n') why.pop_back();
                    std::fprintf(stderr, "chat_soak: %s: skipped\n", why.c_str());
                    return SKIPPED;
                }
            }
        }
        soak::Soak run(settings, servers, redis.get());
        return run.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat_soak: %s\n", e.what());
        return 1;
    }
}
