#include "cluster_fixture.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace cluster_test {

namespace {

// Reads a RESP reply from a socket, byte by byte through a small buffer.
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

    bool value(RespValue* value, int depth = 0) {
        std::string head;
        if (depth > 4 || !line(&head) || head.empty()) return false;
        value->type = head[0];
        value->text = head.substr(1);
        if (value->type == '$') {
            const long length = std::strtol(value->text.c_str(), nullptr, 10);
            value->text.clear();
            if (length < 0) return true;
            for (long i = 0; i < length + 2; ++i) {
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

std::string encode_command(const std::vector<std::string>& arguments) {
    std::string bytes = "*" + std::to_string(arguments.size()) + "\r\n";
    for (const std::string& argument : arguments) {
        bytes += "$" + std::to_string(argument.size()) + "\r\n" + argument + "\r\n";
    }
    return bytes;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// True when process pid holds a socket listening on port: that a connect to
// the port succeeds proves nothing on a busy host, where another program may
// have taken the port before our server could bind it.
bool listens_on(pid_t pid, int port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    const std::string fd_directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = opendir(fd_directory.c_str());
    if (directory == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(directory)) {
        char target[64];
        const std::string link = fd_directory + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(n));
        if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9)) != 0) {
            found = true;
        }
    }
    closedir(directory);
    return found;
}

}  // namespace

std::string redis_server_path() {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = directory + "/redis-server";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool cluster_built_in() { return CHATHUB_HAVE_HIREDIS; }

RespValue redis_command(int port, const std::vector<std::string>& arguments,
                        const std::string& password) {
    RespValue reply;
    const int fd = test_support::connect_raw(port);
    if (fd < 0) return reply;
    test_support::set_receive_timeout(fd, milliseconds(5000));
    RespReader reader(fd);
    bool ok = true;
    if (!password.empty()) {
        RespValue auth;
        ok = send_all(fd, encode_command({"AUTH", password})) && reader.value(&auth) &&
             auth.type == '+';
    }
    if (ok && send_all(fd, encode_command(arguments)) && !reader.value(&reply)) reply = RespValue();
    close(fd);
    return reply;
}

long subscribers_of(int redis_port, const std::string& room) {
    const RespValue reply = redis_command(redis_port, {"PUBSUB", "NUMSUB", "chathub:" + room});
    if (reply.type != '*' || reply.elements.size() != 2) return -1;
    return std::strtol(reply.elements[1].text.c_str(), nullptr, 10);
}

bool wait_for_subscribers(int redis_port, const std::string& room, long count,
                          milliseconds timeout) {
    const auto deadline = test_support::Clock::now() + timeout;
    for (;;) {
        if (subscribers_of(redis_port, room) == count) return true;
        if (test_support::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

RedisProcess::RedisProcess(const RedisOptions& options) : m_options(options) {
    if (options.port != 0) {
        m_port = options.port;
        start_on(options.port);
        return;
    }
    // A port picked free can be taken before Redis binds it; then try another.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (start_on(test_support::pick_free_port())) return;
    }
    throw std::runtime_error("could not start redis-server on a free port");
}

bool RedisProcess::start_on(int port) {
    std::vector<std::string> argv{redis_server_path(), "--port", std::to_string(port), "--bind",
                                  "127.0.0.1"};
    if (m_options.also_ipv6) argv.push_back("::1");
    for (const char* setting : {"--save", "", "--appendonly", "no", "--databases", "1"}) {
        argv.push_back(setting);
    }
    if (!m_options.password.empty()) {
        argv.push_back("--requirepass");
        argv.push_back(m_options.password);
    }
    ChildProcess::Options options;
    options.pipe_stdin = false;
    auto process = std::make_unique<ChildProcess>(argv, options);
    const auto deadline = test_support::Clock::now() + milliseconds(10000);
    while (test_support::Clock::now() < deadline && process->running()) {
        // Ours, and ready: another program's Redis may answer on a port
        // that was free a moment ago.
        if (listens_on(process->pid(), port) &&
            redis_command(port, {"PING"}, m_options.password).type == '+') {
            m_port = port;
            m_process = std::move(process);
            return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

void RedisProcess::stop() {
    if (!m_process) return;
    m_process->kill_now(SIGTERM);
    if (!m_process->wait_exit(milliseconds(10000))) m_process->kill_now(SIGKILL);
    m_process.reset();
}

bool RedisProcess::restart() {
    stop();
    // Retried for a while: the old listening socket may linger a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (start_on(m_port)) return true;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

ClusterServer::ClusterServer(const std::string& cluster_address,
                             const std::vector<std::string>& more_arguments) {
    std::string last_errors;  // of the last attempt, for the failure's text
    for (int attempt = 0; attempt < 20; ++attempt) {
        m_port = test_support::pick_free_port();
        std::vector<std::string> argv{test_support::chathub_path(), "--cluster", cluster_address};
        argv.insert(argv.end(), more_arguments.begin(), more_arguments.end());
        argv.push_back(std::to_string(m_port));
        ChildProcess::Options options;
        options.pipe_stdin = false;
        auto process = std::make_unique<ChildProcess>(argv, options);
        const auto deadline = test_support::Clock::now() + milliseconds(10000);
        while (test_support::Clock::now() < deadline && process->running()) {
            if (listens_on(process->pid(), m_port)) {
                // Listening comes before the link's first connect to Redis;
                // the first client is served after it.
                const int fd = test_support::connect_raw(m_port);
                if (fd >= 0) {
                    close(fd);
                    m_process = std::move(process);
                    return;
                }
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        last_errors = process->stderr_text();
    }
    throw std::runtime_error("could not start chathub --cluster on a free port: " + last_errors);
}

void ClusterTest::SetUp() {
    if (!cluster_built_in()) GTEST_SKIP() << "this chathub is built without hiredis";
    if (redis_server_path().empty()) GTEST_SKIP() << "no redis-server on PATH";
}

void ClusterTest::start_servers(int n) {
    if (!m_redis) m_redis = std::make_unique<RedisProcess>();
    for (int i = 0; i < n; ++i) add_server(cluster_address());
}

ClusterServer& ClusterTest::add_server(const std::string& address,
                                       const std::vector<std::string>& more_arguments) {
    m_servers.push_back(std::make_unique<ClusterServer>(address, more_arguments));
    return *m_servers.back();
}

std::string ClusterTest::cluster_address() const {
    return "127.0.0.1:" + std::to_string(m_redis->port());
}

void ClusterTest::check_stderr(ClusterServer& server) {
    const std::string& errors = server.process().stderr_text();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
}

void ClusterTest::kill_server(int i) {
    ClusterServer& victim = server(i);
    check_stderr(victim);
    victim.process().kill_now(SIGKILL);
    victim.process().wait_exit(milliseconds(10000));
}

std::string ClusterTest::send_fence(const std::string& room) {
    if (!m_fence_server) m_fence_server = std::make_unique<ClusterServer>(cluster_address());
    if (!m_fence_sender)
        m_fence_sender = chathub_test::logged_in(m_fence_server->port(), "slogin", "fence");
    const std::string text = "end " + std::to_string(++m_fences);
    EXPECT_EQ(chathub_test::ask(*m_fence_sender, "join", room), "ok:joined room " + room);
    EXPECT_EQ(chathub_test::ask(*m_fence_sender, "sendall", text), "ok:message sent");
    return delivery(room, "fence", text);
}

void ClusterTest::TearDown() {
    for (const auto& server : m_servers) check_stderr(*server);
    if (m_fence_server) check_stderr(*m_fence_server);
}

std::vector<std::string> read_until(Connection& receiver, const std::string& last) {
    std::vector<std::string> lines;
    Message message;
    while (receiver.receive(message)) {
        lines.push_back(message.tag + ":" + message.payload);
        if (lines.back() == last) break;
    }
    return lines;
}

std::string delivery(const std::string& room, const std::string& sender, const std::string& text) {
    return "delivery:" + room + ":" + sender + ":" + text;
}

}  // namespace cluster_test
