/*
 * Runs a redis-server child process and speaks enough RESP to send it one command.
 * RedisProcess::start_on launches the program and polls it through redis_command until it answers
 * PING. Only then does m_process take the child, so a null m_process means that nothing is up.
 * redis_command opens a connection per call, writes the encoded command and parses the reply with
 * RespReader. m_port outlives stop(), which lets restart() return to the same port.
 */
#include "redis_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "free_port.h"
#include "proc_stats.h"
#include "test_support.h"
#include "timeouts.h"

namespace test_support {

namespace {

// How long a freshly started Redis may take to answer, in a release build
// on a loaded machine; and how long a command's reply.
constexpr milliseconds START_TIMEOUT{10000};
constexpr milliseconds REPLY_TIMEOUT{5000};

// Attempts to bind the old port again after a stop: its listening socket
// may linger a moment.
constexpr int RESTART_ATTEMPTS = 20;
constexpr milliseconds RESTART_PAUSE{100};

// Reads RESP replies from a socket through a small buffer.
class RespReader {
  public:
    explicit RespReader(int fd) : m_fd(fd) {}

    bool line(std::string* out) {
        out->clear();
        for (;;) {
            char c;
            if (!byte(&c)) return false;
            if (c == '\n') {
                if (!out->empty() && out->back() == '\r') out->pop_back();
                return true;
            }
            *out += c;
        }
    }

    // Recurses for array elements: the outermost reply has depth 0, and one deeper than 4 is
    // refused, which bounds the recursion. After false the stream may stand in the middle of a
    // reply.
    bool value(RespValue* value, int depth = 0) {
        std::string head;
        if (depth > 4 || !line(&head) || head.empty()) return false;
        value->type = head[0];
        value->text = head.substr(1);
        if (value->type == '$') {
            // After "$3" come three bytes and CR LF: five are read, three kept. A length of -1 is
            // Redis's null, with nothing after it to read, and succeeds with empty text.
            const long length = std::strtol(value->text.c_str(), nullptr, 10);
            value->text.clear();
            if (length < 0) return true;
            for (long i = 0; i < length + 2; ++i) {  // the bytes and CR LF
                char c;
                if (!byte(&c)) return false;
                if (i < length) value->text += c;
            }
        } else if (value->type == '*') {
            const long count = std::strtol(value->text.c_str(), nullptr, 10);
            for (long i = 0; i < count; ++i) {
                value->elements.emplace_back();
                if (!this->value(&value->elements.back(), depth + 1)) return false;
            }
        }
        return true;
    }

  private:
    bool byte(char* c) {
        // Refilled only once the buffer is used up, so assign() drops no unread byte. End of
        // stream, an error and a receive time-out all give false.
        if (m_next == m_buffer.size()) {
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
            if (n <= 0) return false;
            m_buffer.assign(chunk, static_cast<std::size_t>(n));
            m_next = 0;
        }
        *c = m_buffer[m_next++];
        return true;
    }

    int m_fd;
    std::string m_buffer;
    std::size_t m_next = 0;
};

// {"PING"} becomes "*1", "$4" and "PING", each ended by CR LF. Lengths count bytes, so an argument
// may itself hold spaces or line breaks.
std::string encode_command(const std::vector<std::string>& arguments) {
    std::string bytes = "*" + std::to_string(arguments.size()) + "\r\n";
    for (const std::string& argument : arguments) {
        bytes += "$" + std::to_string(argument.size()) + "\r\n" + argument + "\r\n";
    }
    return bytes;
}

bool send_bytes(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only a part, hence the loop. MSG_NOSIGNAL makes a closed peer an error
        // here instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string redis_server_path() { return program_in_path("redis-server"); }

RespValue redis_command(int port, const std::vector<std::string>& arguments,
                        const std::string& password) {
    RespValue reply;
    const int fd = connect_raw(port);
    if (fd < 0) return reply;
    set_receive_timeout(fd, scaled(REPLY_TIMEOUT));
    // One reader serves both replies, since a second would miss bytes the first had already
    // buffered.
    RespReader reader(fd);
    bool ok = true;
    if (!password.empty()) {
        RespValue auth;
        ok = send_bytes(fd, encode_command({"AUTH", password})) && reader.value(&auth) &&
             auth.type == '+';
    }
    // A reply cut short is dropped whole, so it gives type 0 just as a refused AUTH or a failed
    // send does.
    if (ok && send_bytes(fd, encode_command(arguments)) && !reader.value(&reply)) {
        reply = RespValue();
    }
    close(fd);
    return reply;
}

long channel_subscribers(int redis_port, const std::string& channel) {
    const RespValue reply = redis_command(redis_port, {"PUBSUB", "NUMSUB", channel});
    // One channel gives two elements, its name and its count. An error reply, as from a server
    // that wants a password, gives -1.
    if (reply.type != '*' || reply.elements.size() != 2) return -1;
    return std::strtol(reply.elements[1].text.c_str(), nullptr, 10);
}

RedisProcess::RedisProcess(const RedisOptions& options) : m_options(options) {
    if (options.port != 0) {
        m_port = options.port;
        start_on(options.port);
        return;
    }
    m_port = on_free_port([this](int port) { return start_on(port); });
}

bool RedisProcess::start_on(int port) {
    std::vector<std::string> argv{redis_server_path(), "--port", std::to_string(port), "--bind",
                                  "127.0.0.1"};
    if (m_options.also_ipv6) argv.push_back("::1");
    // Nothing on disk, one database.
    for (const char* setting : {"--save", "", "--appendonly", "no", "--databases", "1"}) {
        argv.push_back(setting);
    }
    if (!m_options.password.empty()) {
        argv.push_back("--requirepass");
        argv.push_back(m_options.password);
    }
    for (const std::vector<std::string>& user : m_options.users) {
        argv.push_back("--user");
        argv.insert(argv.end(), user.begin(), user.end());
    }
    ChildProcess::Options options;
    options.pipe_stdin = false;
    auto process = std::make_unique<ChildProcess>(argv, options);
    const auto deadline = Clock::now() + scaled(START_TIMEOUT);
    // A child that exits early, for instance because the port is taken, ends the wait before the
    // deadline.
    while (Clock::now() < deadline && process->running()) {
        // Ours, and ready: another program's Redis may answer on a port
        // that was free a moment ago.
        if (listens_on(process->pid(), port) &&
            redis_command(port, {"PING"}, m_options.password).type == '+') {
            m_process = std::move(process);
            return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;  // the handle stops it
}

void RedisProcess::stop() {
    if (!m_process) return;
    m_process->kill_now(SIGTERM);
    if (!m_process->wait_exit(scaled(START_TIMEOUT))) m_process->kill_now(SIGKILL);
    m_process.reset();
}

bool RedisProcess::restart() {
    stop();
    // Each attempt launches a new process. When they all fail at once, the pauses add up to 20 *
    // 100 ms = 2 s.
    for (int attempt = 0; attempt < RESTART_ATTEMPTS; ++attempt) {
        if (start_on(m_port)) return true;
        std::this_thread::sleep_for(RESTART_PAUSE);
    }
    return false;
}

}  // namespace test_support
