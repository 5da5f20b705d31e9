#include "options.h"

#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "log.h"
#include "numbers.h"
#include "web_origin.h"

namespace {

enum OptionId {
    OPTION_LISTEN = 256,  // above every character, so no short option collides
    OPTION_CLUSTER,
    OPTION_CLUSTER_PASSWORD_FILE,
    OPTION_CLUSTER_USER,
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
    OPTION_WEB_PORT,
    OPTION_WEB_LISTEN,
    OPTION_WEB_ORIGIN,
    OPTION_METRICS_PORT,
    OPTION_METRICS_LISTEN,
};

const option LONG_OPTIONS[] = {
    {"listen", required_argument, nullptr, OPTION_LISTEN},
    {"cluster", required_argument, nullptr, OPTION_CLUSTER},
    {"cluster-password-file", required_argument, nullptr, OPTION_CLUSTER_PASSWORD_FILE},
    {"cluster-user", required_argument, nullptr, OPTION_CLUSTER_USER},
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
    {"web-port", required_argument, nullptr, OPTION_WEB_PORT},
    {"web-listen", required_argument, nullptr, OPTION_WEB_LISTEN},
    {"web-origin", required_argument, nullptr, OPTION_WEB_ORIGIN},
    {"metrics-port", required_argument, nullptr, OPTION_METRICS_PORT},
    {"metrics-listen", required_argument, nullptr, OPTION_METRICS_LISTEN},
    {nullptr, 0, nullptr, 0},
};

constexpr std::size_t MAX_LOGIN_TIMEOUT_SECONDS = 24 * 60 * 60;
// The kernel takes at most this many seconds of idleness before its probes.
constexpr std::size_t MAX_KEEPALIVE_SECONDS = 32767;

void write_usage() { log_line(LogPriority::ERROR, "Usage: chathub <port>"); }

void write_invalid_value(const char* option_name, const char* value) {
    log_line(LogPriority::ERROR, "Invalid value for --%s: %s", option_name, value);
}

void write_unknown_option(const char* argument, int short_option) {
    if (short_option != 0) {
        log_line(LogPriority::ERROR, "Unknown option: -%c", short_option);
    } else {
        log_line(LogPriority::ERROR, "Unknown option: %s", argument);
    }
}

// An argument that is no option: "-" alone, anything not led by a minus,
// and a number with a sign, so that "-1" is refused as a port rather than
// as an unknown option.
bool is_operand(const char* argument) {
    if (argument[0] != '-' || argument[1] == '\0') return true;
    return std::isdigit(static_cast<unsigned char>(argument[1]));
}

}  // namespace

std::optional<ServerOptions> parse_options(int argc, char** argv) {
    ServerOptions options;
    opterr = 0;  // one line of our own for every bad command line
    optind = 1;
    // Options and operands may come in any order, as GNU programs take them.
    // getopt stops at each operand ("+") and the loop takes it and goes on,
    // so that an option's value, "-5" included, is read as the option's.
    // After "--" everything is an operand.
    std::vector<const char*> operands;
    while (optind < argc) {
        if (is_operand(argv[optind])) {
            operands.push_back(argv[optind++]);
            continue;
        }
        int index = 0;
        const int id = getopt_long(argc, argv, "+", LONG_OPTIONS, &index);
        if (id == -1) {
            while (optind < argc) operands.push_back(argv[optind++]);
            break;
        }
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
            case OPTION_CLUSTER_USER:
                options.cluster_user = optarg;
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
            case OPTION_WEB_LISTEN:
                options.web_listen_addresses.emplace_back(optarg);
                continue;
            case OPTION_WEB_ORIGIN: {
                const std::optional<std::string> origin = normalize_origin(optarg);
                if (origin) options.web_origins.push_back(*origin);
                if (origin) continue;
                write_invalid_value(LONG_OPTIONS[index].name, optarg);
                return std::nullopt;
            }
            case OPTION_METRICS_LISTEN:
                options.metrics_listen_addresses.emplace_back(optarg);
                continue;
            case OPTION_TLS_PORT:
            case OPTION_WEB_PORT:
            case OPTION_METRICS_PORT: {
                const std::optional<int> port = parse_port(optarg);
                if (port) {
                    int& set = id == OPTION_TLS_PORT   ? options.tls_port
                               : id == OPTION_WEB_PORT ? options.web_port
                                                       : options.metrics_port;
                    set = *port;
                    continue;
                }
                write_invalid_value(LONG_OPTIONS[index].name, optarg);
                return std::nullopt;
            }
            case OPTION_MAX_CONNECTIONS:
                value = parse_count(optarg);
                if (value) options.max_connections = *value;
                break;
            case OPTION_MAX_PER_ADDRESS:
                // 0 turns the cap off, for the host's own connections too.
                value = std::string(optarg) == "0" ? std::optional<std::size_t>(0)
                                                   : parse_count(optarg);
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
            case '?':
                // A value missing after a known option leaves optopt at
                // its id; an unknown one leaves it at 0, or at the letter.
                if (optopt >= OPTION_LISTEN) {
                    write_usage();
                } else {
                    write_unknown_option(argv[optind - 1], optopt);
                }
                return std::nullopt;
            default:
                write_usage();
                return std::nullopt;
        }
        if (!value) {
            write_invalid_value(LONG_OPTIONS[index].name, optarg);
            return std::nullopt;
        }
    }
    if (operands.size() != 1) {
        write_usage();
        return std::nullopt;
    }
    const std::optional<int> port = parse_port_argument(operands[0]);
    if (!port) return std::nullopt;
    options.port = *port;
    return options;
}
