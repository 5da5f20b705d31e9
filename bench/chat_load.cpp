// chat_load: a load generator for chat servers on this host, speaking either
// our line protocol or Redis's pub/sub. It prints one figure per line, a
// name and a value, and exits 1 when any connection failed or any delivery
// was lost, repeated, out of order or garbled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chat_protocol.h"
#include "free_port.h"
#include "load_generator.h"
#include "resp_protocol.h"
#include "tls_client.h"

namespace {

// Descriptors the program needs besides one per connection: standard
// streams, one epoll instance per thread, and some slack.
constexpr long SPARE_DESCRIPTORS = 64;

// The defaults quoted here are written again in main's calls to Options, so the two have to be
// changed together.
const char* const USAGE =
    "usage: chat_load WORKLOAD --port P [options]\n"
    "       chat_load cluster --ports P1,P2,... [options]\n"
    "       chat_load free-port\n"
    "workloads:\n"
    "  fanout   --receivers R --senders S --messages K --bytes B [--duration SEC]\n"
    "           [--rooms N]   (N rooms of R receivers and S senders each)\n"
    "  cluster  --ports P1,P2,... and the options of fanout: one room spread over\n"
    "           chathub servers joined by --cluster, receivers and senders round robin\n"
    "  idle     --connections N --seconds T\n"
    "  connect  --connections N\n"
    "options:\n"
    "  --protocol chat|redis   the server's protocol (default chat)\n"
    "  --pid PID               the server's process, for its CPU time and memory\n"
    "  --threads T             worker threads (default 4)\n"
    "  --window W              connections opened at once (default 200)\n"
    "  --timeout SEC           longest time for any phase (default 120)\n"
    "  --drain SEC             longest wait for deliveries after the last reply (default 5)\n"
    "  --room NAME             the room or channel (default bench)\n"
    "  --tls --ca-file FILE    reach the server over TLS, trusting the CAs of FILE;\n"
    "                          its certificate must name 127.0.0.1\n"
    "  --websocket             reach chathub's web port (--web-port) instead, one\n"
    "                          WebSocket text message a line (--protocol chat only)\n"
    "The server is always reached at 127.0.0.1.\n";

// Options that take no value.
const char* const FLAGS[] = {"--tls", "--websocket"};

// Exits with 2, as main does when setup fails, so that a script can tell it from the 1 of a run
// that failed its checks. As it never returns, callers need no path for a bad value.
[[noreturn]] void usage_error(const std::string& problem) {
    std::fprintf(stderr, "chat_load: %s\n%s", problem.c_str(), USAGE);
    std::exit(2);
}

// The options not yet taken from the command line. Each getter removes what it returns, so an
// option can be read only once, and finish() refuses whatever is left: --receivers given to idle
// ends as an unknown option instead of being ignored.
class Options {
  public:
    // Starts at 2, after the program and the workload. The loop steps by two, over a key and its
    // value; a flag is one argument, so --i brings the step down to one. When an option is
    // repeated, its last value wins.
    Options(int argc, char** argv) {
        for (int i = 2; i < argc; i += 2) {
            const std::string key = argv[i];
            if (is_flag(key)) {
                m_flags.insert(key.substr(2));
                --i;
                continue;
            }
            // rfind from position 0 can match only at the start, so this is a prefix test. A key
            // in last place has no value and is refused too.
            if (key.rfind("--", 0) != 0 || i + 1 >= argc) usage_error("bad option " + key);
            m_values[key.substr(2)] = argv[i + 1];
        }
    }

    // erase returns the number of elements removed, 0 or 1 for a set, so this tests the flag and
    // takes it in one step.
    bool flag(const std::string& key) { return m_flags.erase(key) > 0; }

    // Takes --key as a decimal integer from low to high, both included. The fallback is returned
    // without the range check, so a caller may pass one outside the range to recognise an absent
    // option.
    long number(const std::string& key, long fallback, long low, long high) {
        auto found = m_values.find(key);
        if (found == m_values.end()) return fallback;
        const std::string text = found->second;
        m_values.erase(found);
        char* end = nullptr;
        // strtol reports overflow through errno but does not clear it on success, so an old value
        // would look like a failure. The end pointer catches the rest: text without digits, and
        // trailing characters as in "12x".
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
            usage_error("--" + key + " wants a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high));
        }
        return value;
    }

    double seconds(const std::string& key, double fallback) {
        auto found = m_values.find(key);
        if (found == m_values.end()) return fallback;
        const std::string text = found->second;
        m_values.erase(found);
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // Written as !(value >= 0) because strtod accepts "nan", for which value < 0 would be
        // false and let it through. The upper bound is one day.
        if (end == text.c_str() || *end != '\0' || !(value >= 0) || value > 86400) {
            usage_error("--" + key + " wants a number of seconds");
        }
        return value;
    }

    std::string text(const std::string& key, const std::string& fallback) {
        auto found = m_values.find(key);
        if (found == m_values.end()) return fallback;
        const std::string value = found->second;
        m_values.erase(found);
        return value;
    }

    // Every option must have been taken by now.
    void finish() const {
        if (!m_values.empty()) usage_error("unknown option --" + m_values.begin()->first);
        if (!m_flags.empty()) usage_error("unknown option --" + *m_flags.begin());
    }

  private:
    // Tells the constructor whether a value follows. A flag missing from FLAGS would swallow the
    // next argument as its value.
    static bool is_flag(const std::string& key) {
        for (const char* flag : FLAGS) {
            if (key == flag) return true;
        }
        return false;
    }

    std::map<std::string, std::string> m_values;
    std::set<std::string> m_flags;
};

// Lets this process hold as many sockets as the hard limit allows; the soft
// limit is often far below what a crowd of 10,000 connections needs.
long raise_descriptor_limit() {
    rlimit limit{};
    // With 1024 assumed when the limit cannot be read, main refuses runs of more than 960
    // connections.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::fprintf(stderr, "chat_load: cannot raise the descriptor limit: %s\n",
                         std::strerror(errno));
            // Reads the limit in force back, since limit still holds the value that was just
            // refused.
            getrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    // RLIM_INFINITY is a marker, not a count, and could turn negative when cast to long, which
    // would make main refuse every run; 2^20 takes its place.
    return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(limit.rlim_cur);
}

// Prints a TCP port that every wildcard address took a moment ago, checked
// the way the server binds it (free_port.h), for scripts that start servers.
int print_free_port() {
    const int port = test_support::pick_free_port();
    if (port < 0) {
        std::fprintf(stderr, "chat_load: cannot find a free port\n");
        return 1;
    }
    std::printf("%d\n", port);
    return 0;
}

// "P1,P2,..." as ports; exits with the usage when it is not that.
std::vector<int> parse_ports(const std::string& text) {
    std::vector<int> ports;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // After the last comma, comma is npos and the length comma - start reaches past the end,
        // so substr takes all that remains.
        const std::string item = text.substr(start, comma - start);
        char* end = nullptr;
        const long port = std::strtol(item.c_str(), &end, 10);
        // Both "7001," and "7001,,7002" give an empty item and are refused here. In the first case
        // start equals text.size(), which substr still allows.
        if (item.empty() || *end != '\0' || port < 1 || port > 65535) {
            usage_error("--ports wants port numbers cut by commas");
        }
        ports.push_back(static_cast<int>(port));
        if (comma == std::string::npos) return ports;
        start = comma + 1;
    }
}

// Letters and digits only, so a name can hold neither the ':' nor the line feed at which
// ChatProtocol cuts its lines. The explicit ranges keep the test independent of the locale.
bool is_valid_room(const std::string& room) {
    if (room.empty()) return false;
    for (char c : room) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Takes the shared options, then those of the workload, refuses what is left over, and only then
// starts the workload. Returns 0 for a good run, 1 for a failed one and 2 when the run could not
// start.
int main(int argc, char** argv) {
    if (argc < 2) usage_error("no workload");
    const std::string workload = argv[1];
    // Holds only without further arguments; free-port followed by an option falls through and is
    // refused as an unknown workload.
    if (workload == "free-port" && argc == 2) return print_free_port();
    if (workload != "fanout" && workload != "cluster" && workload != "idle" &&
        workload != "connect") {
        usage_error("unknown workload " + workload);
    }
    Options options(argc, argv);
    // settings.protocol points at one of these two objects, so they have to live as long as the
    // generator uses it.
    static const ChatProtocol chat;
    static const RespProtocol redis;
    const std::string protocol = options.text("protocol", "chat");
    if (protocol != "chat" && protocol != "redis") usage_error("unknown protocol " + protocol);

    LoadSettings settings;
    // The cast gives both arms of the conditional one type; pointers to two sibling classes have
    // none in common by themselves.
    settings.protocol = protocol == "chat" ? static_cast<const BenchProtocol*>(&chat) : &redis;
    if (workload == "cluster") {
        settings.ports = parse_ports(options.text("ports", ""));
        if (settings.ports.size() < 2) usage_error("a cluster has two servers or more");
        if (protocol != "chat") usage_error("a cluster speaks the chat protocol");
    } else {
        const int port = static_cast<int>(options.number("port", 0, 1, 65535));
        // 0 lies outside the accepted 1 to 65535, so it can only mean that --port was not given.
        if (port == 0) usage_error("--port is required");
        settings.ports.push_back(port);
    }
    settings.server_pid = static_cast<pid_t>(options.number("pid", 0, 1, 1L << 22));
    settings.threads = static_cast<int>(options.number("threads", 4, 1, 64));
    settings.window = static_cast<int>(options.number("window", 200, 1, 100000));
    settings.timeout = options.seconds("timeout", 120);
    settings.drain = options.seconds("drain", 5);
    settings.room = options.text("room", "bench");
    if (!is_valid_room(settings.room)) usage_error("a room name is letters and digits");
    const bool tls = options.flag("tls");
    const std::string ca_file = options.text("ca-file", "");
    if (tls && ca_file.empty()) usage_error("--tls needs --ca-file");
    // Without this check a CA file given without --tls would be ignored and the run would go over
    // plain TCP.
    if (!tls && !ca_file.empty()) usage_error("--ca-file goes with --tls");
    settings.websocket = options.flag("websocket");
    if (settings.websocket && tls) usage_error("--websocket runs over plain TCP only");
    if (settings.websocket && protocol != "chat") usage_error("--websocket speaks --protocol chat");
    // Owns the client that settings.tls points to. It is declared out here, ahead of the
    // generator, so that it is destroyed after it.
    std::unique_ptr<TlsClient> tls_client;
    if (tls) {
        std::string error;
        tls_client = TlsClient::load(ca_file, &error);
        if (!tls_client) {
            std::fprintf(stderr, "chat_load: %s\n", error.c_str());
            return 2;
        }
        settings.tls = tls_client.get();
    }

    const long descriptors = raise_descriptor_limit();
    LoadGenerator generator(settings);
    Report report;
    bool ok = false;
    long connections = 0;
    std::string shape;
    FanoutParams params;
    int count = 0;
    double hold = 0;
    if (workload == "fanout" || workload == "cluster") {
        params.rooms = static_cast<int>(options.number("rooms", 1, 1, 10000));
        params.receivers = static_cast<int>(options.number("receivers", 100, 1, 1000000));
        params.senders = static_cast<int>(options.number("senders", 1, 1, 10000));
        // Widened to long before the multiplication, as 10000 rooms of 1000000 receivers would
        // overflow an int. The sum in brackets is at most 1010000 and fits.
        if (static_cast<long>(params.rooms) * (params.receivers + params.senders) > 1000000) {
            usage_error("--rooms times receivers and senders is more than 1000000 connections");
        }
        params.messages = static_cast<int>(options.number("messages", 1000, 1, 100000000));
        // The server cuts lines at 254 bytes; the delivery line wraps the text
        // in a tag, the room and the sender's name.
        params.bytes = static_cast<int>(options.number("bytes", 64, 1, 200));
        params.duration = options.seconds("duration", 0);
        // Two rooms of 100 receivers and 1 sender make 202 connections.
        connections = static_cast<long>(params.rooms) * (params.receivers + params.senders);
        shape = "rooms=" + std::to_string(params.rooms) +
                " receivers=" + std::to_string(params.receivers) +
                " senders=" + std::to_string(params.senders) +
                " messages=" + std::to_string(params.messages) +
                " bytes=" + std::to_string(params.bytes);
    } else {
        count = static_cast<int>(options.number("connections", 1000, 1, 1000000));
        // Only idle takes --seconds, so finish() refuses it for connect.
        hold = workload == "idle" ? options.seconds("seconds", 10) : 0;
        connections = count;
        shape = "connections=" + std::to_string(count);
    }
    // Has to come after the last getter, since an option not taken by now is reported as unknown.
    options.finish();
    // The default fanout has 101 connections and, with the 64 spare descriptors, needs a limit of
    // at least 165. Checking here gives one clear message instead of sockets that fail in the
    // middle of a run.
    if (connections + SPARE_DESCRIPTORS > descriptors) {
        std::fprintf(stderr,
                     "chat_load: %ld connections need more descriptors than the limit %ld\n",
                     connections, descriptors);
        return 2;
    }

    std::string ports;
    // The comma goes in front of each port but the first, which is recognised by the string still
    // being empty.
    for (const int port : settings.ports)
        ports += (ports.empty() ? "" : ",") + std::to_string(port);
    // The leading '#' sets this line apart from the "name value" lines of the report.
    std::printf("# chat_load %s protocol=%s tls=%s websocket=%s port=%s %s threads=%d\n",
                workload.c_str(), protocol.c_str(), tls ? "yes" : "no",
                settings.websocket ? "yes" : "no", ports.c_str(), shape.c_str(), settings.threads);
    // A stdout that is a pipe or a file is buffered, so without the flush the header could stay
    // unseen until the run ends.
    std::fflush(stdout);
    // A cluster runs as a fanout too; what differs is that settings.ports holds several servers.
    if (workload == "fanout" || workload == "cluster") {
        ok = generator.fanout(params, &report);
    } else if (workload == "idle") {
        ok = generator.idle(count, hold, &report);
    } else {
        ok = generator.connect(count, &report);
    }
    // Printed for failed runs too. The verdict goes to stderr and into the exit status, which
    // leaves stdout to the figures.
    for (const auto& [name, value] : report) std::printf("%s %s\n", name.c_str(), value.c_str());
    if (!ok) std::fprintf(stderr, "chat_load: %s run FAILED its checks\n", workload.c_str());
    return ok ? 0 : 1;
}
