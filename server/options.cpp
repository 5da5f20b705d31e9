#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "numbers.h"

namespace {

enum OptionId {
    OPTION_LISTEN = 256,  // above every character, so no short option collides
    OPTION_CLUSTER,
    OPTION_CLUSTER_PASSWORD_FILE,
    OPTION_MAX_CONNECTIONS,
    OPTION_MAX_PER_ADDRESS,
    OPTION_DELIVERY_MEMORY,
    OPTION_LOGIN_TIMEOUT,
    OPTION_TCP_KEEPALIVE,
    OPTION_WRITE_TIMEOUT,
    OPTION_TLS_PORT,
    OPTION_TLS_LISTEN,
    OPTION_TLS_CERT,
    OPTION_TLS_KEY,
    OPTION_TLS_CLIENT_CA,
    OPTION_METRICS_PORT,
    OPTION_METRICS_LISTEN,
};

const option LONG_OPTIONS[] = {
    {"listen", required_argument, nullptr, OPTION_LISTEN},
    {"cluster", required_argument, nullptr, OPTION_CLUSTER},
    {"cluster-password-file", required_argument, nullptr, OPTION_CLUSTER_PASSWORD_FILE},
    {"max-connections", required_argument, nullptr, OPTION_MAX_CONNECTIONS},
    {"max-connections-per-address", required_argument, nullptr, OPTION_MAX_PER_ADDRESS},
    {"delivery-memory", required_argument, nullptr, OPTION_DELIVERY_MEMORY},
    {"login-timeout", required_argument, nullptr, OPTION_LOGIN_TIMEOUT},
    {"tcp-keepalive", required_argument, nullptr, OPTION_TCP_KEEPALIVE},
    {"write-timeout", required_argument, nullptr, OPTION_WRITE_TIMEOUT},
    {"tls-port", required_argument, nullptr, OPTION_TLS_PORT},
    {"tls-listen", required_argument, nullptr, OPTION_TLS_LISTEN},
    {"tls-cert", required_argument, nullptr, OPTION_TLS_CERT},
    {"tls-key", required_argument, nullptr, OPTION_TLS_KEY},
    {"tls-client-ca", required_argument, nullptr, OPTION_TLS_CLIENT_CA},
    {"metrics-port", required_argument, nullptr, OPTION_METRICS_PORT},
    {"metrics-listen", required_argument, nullptr, OPTION_METRICS_LISTEN},
    {nullptr, 0, nullptr, 0},
};

constexpr std::size_t MAX_LOGIN_TIMEOUT_SECONDS = 24 * 60 * 60;
// The kernel takes at most this many seconds of idleness before its probes.
constexpr std::size_t MAX_KEEPALIVE_SECONDS = 32767;

void write_usage() { std::fputs("Usage: chathub <port>\n", stderr); }

void write_invalid_value(const char* option_name, const char* value) {
    std::fprintf(stderr, "Invalid value for --%s: %s\n", option_name, value);
}

// A port may be written with a sign ("-1" is refused as a port, not as an
// unknown option), so an argument of a minus and a digit ends the options.
bool is_signed_number(const char* argument) {
    return argument[0] == '-' && std::isdigit(static_cast<unsigned char>(argument[1]));
}

}  // namespace

std::optional<ServerOptions> parse_options(int argc, char** argv) {
    ServerOptions options;
    opterr = 0;  // one line of our own for every bad command line
    optind = 1;
    // "+": options end at the first operand, so that they come before the port.
    while (optind < argc && !is_signed_number(argv[optind])) {
        int index = 0;
        const int id = getopt_long(argc, argv, "+", LONG_OPTIONS, &index);
        if (id == -1) break;
        std::optional<std::size_t> value;
        switch (id) {
            case OPTION_LISTEN:
                options.listen_addresses.emplace_back(optarg);
                continue;
            case OPTION_CLUSTER:
                options.cluster = optarg;
                continue;
            case OPTION_CLUSTER_PASSWORD_FILE:
                options.cluster_password_file = optarg;
                continue;
            case OPTION_TLS_LISTEN:
                options.tls_listen_addresses.emplace_back(optarg);
                continue;
            case OPTION_TLS_CERT:
                options.tls_cert = optarg;
                continue;
            case OPTION_TLS_KEY:
                options.tls_key = optarg;
                continue;
            case OPTION_TLS_CLIENT_CA:
                options.tls_client_ca = optarg;
                continue;
            case OPTION_METRICS_LISTEN:
                options.metrics_listen_addresses.emplace_back(optarg);
                continue;
            case OPTION_TLS_PORT:
            case OPTION_METRICS_PORT: {
                const std::optional<int> port = parse_port(optarg);
                if (port) (id == OPTION_TLS_PORT ? options.tls_port : options.metrics_port) = *port;
                if (port) continue;
                write_invalid_value(LONG_OPTIONS[index].name, optarg);
                return std::nullopt;
            }
            case OPTION_MAX_CONNECTIONS:
                value = parse_count(optarg);
                if (value) options.max_connections = *value;
                break;
            case OPTION_MAX_PER_ADDRESS:
                value = parse_count(optarg);
                if (value) options.max_connections_per_address = *value;
                break;
            case OPTION_DELIVERY_MEMORY:
                value = parse_size(optarg);
                if (value) options.delivery_memory = *value;
                break;
            case OPTION_TCP_KEEPALIVE:
                // 0 turns keepalive off; the cap is the kernel's own.
                value = std::string(optarg) == "0" ? std::optional<std::size_t>(0)
                                                   : parse_count(optarg);
                if (value && *value > MAX_KEEPALIVE_SECONDS) value.reset();
                if (value) options.tcp_keepalive_seconds = static_cast<int>(*value);
                break;
            case OPTION_WRITE_TIMEOUT:
                value = std::string(optarg) == "0" ? std::optional<std::size_t>(0)
                                                   : parse_count(optarg);
                if (value && *value > MAX_LOGIN_TIMEOUT_SECONDS) value.reset();
                if (value) options.write_timeout_seconds = static_cast<int>(*value);
                break;
            case OPTION_LOGIN_TIMEOUT:
                value = parse_count(optarg);
                // Beyond a day it is no deadline; the cap also keeps the
                // milliseconds far from overflowing.
                if (value && *value > MAX_LOGIN_TIMEOUT_SECONDS) value.reset();
                if (value) options.login_timeout = std::chrono::seconds(*value);
                break;
            default:
                write_usage();
                return std::nullopt;
        }
        if (!value) {
            write_invalid_value(LONG_OPTIONS[index].name, optarg);
            return std::nullopt;
        }
    }
    if (argc - optind != 1) {
        write_usage();
        return std::nullopt;
    }
    const std::optional<int> port = parse_port_argument(argv[optind]);
    if (!port) return std::nullopt;
    options.port = *port;
    return options;
}
