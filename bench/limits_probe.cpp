// limits_probe: probes what one client can do to a chat server on this host
// by holding its resources, and prints what it cost the server, one figure a
// line ("name value"). Every loop is bounded in count and time, every
// connection goes to 127.0.0.1, and everything opened is closed on exit.
//
//   limits_probe idle    --port P --pid PID --connections N [--partial] [--hold SEC]
//       N connections that send nothing (or "slog" and stall): the server's
//       threads and memory once they are open, and how many the server has
//       closed (with what it wrote) within SEC seconds.
//   limits_probe login   --port P
//       One sender logs in: its reply and how long it took, or "hung".
//   limits_probe churn   --port P --pid PID --rooms N
//       One sender joins N distinct rooms as fast as it can (each join leaves
//       the room before): joins per second and the server's memory.
//   limits_probe stalled --port P --pid PID --receivers R [--max-lines N]
//       R receivers stop reading while one sender sends each of them short
//       senduser lines, until the server cuts them all off (seen in its
//       thread count): the peak and the end of the server's memory.
//   limits_probe connect --port P --connections N
//       N connections at once that each log in: how many were served, told
//       "err", or closed with nothing said.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for any one reply: a server that leaves a client hanging
// shows as "hung" rather than stopping the probe.
constexpr int REPLY_TIMEOUT_MS = 5000;
// Lines sent before their replies are read.
constexpr int PIPELINE = 1000;

[[noreturn]] void usage() {
    std::fputs(
        "usage: limits_probe idle|login|churn|stalled|connect --port P [--pid PID]\n"
        "       [--connections N] [--partial] [--hold SEC] [--rooms N] [--receivers R]\n"
        "       [--max-lines N]\n",
        stderr);
    std::exit(2);
}

struct Settings {
    std::string mode;
    int port = 0;
    pid_t pid = 0;
    long connections = 1000;
    bool partial = false;
    long hold_seconds = 40;
    long rooms = 100000;
    long receivers = 10;
    long max_lines = 10000000;
};

Settings parse(int argc, char** argv) {
    if (argc < 2) usage();
    Settings s;
    s.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--partial") {
            s.partial = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (key == "--port")
            s.port = static_cast<int>(value);
        else if (key == "--pid")
            s.pid = static_cast<pid_t>(value);
        else if (key == "--connections")
            s.connections = value;
        else if (key == "--hold")
            s.hold_seconds = value;
        else if (key == "--rooms")
            s.rooms = value;
        else if (key == "--receivers")
            s.receivers = value;
        else if (key == "--max-lines")
            s.max_lines = value;
        else
            usage();
    }
    if (s.port <= 0) usage();
    return s;
}

using test_support::proc_status_value;

void figure(const char* name, double value) { std::printf("%s %.0f\n", name, value); }

int connect_to(int port) { return test_support::connect_raw(port); }

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads lines from fd until count have come; false on a closed connection
// or a wait past REPLY_TIMEOUT_MS. The last line read goes to *last.
bool read_lines(int fd, long count, std::string* last, std::string* pending) {
    while (count > 0) {
        const std::size_t end = pending->find('\n');
        if (end != std::string::npos) {
            *last = pending->substr(0, end);
            pending->erase(0, end + 1);
            --count;
            continue;
        }
        pollfd polled{fd, POLLIN, 0};
        if (poll(&polled, 1, REPLY_TIMEOUT_MS) <= 0) return false;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        pending->append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

int logged_in(int port, const std::string& login) {
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    std::string last, pending;
    if (!send_all(fd, login + "\n") || !read_lines(fd, 1, &last, &pending) ||
        last.rfind("ok:", 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void close_all(std::vector<int>& fds) {
    for (const int fd : fds) close(fd);
    fds.clear();
}

int probe_idle(const Settings& s) {
    std::vector<int> fds;
    for (long i = 0; i < s.connections; ++i) {
        const int fd = connect_to(s.port);
        if (fd < 0) break;
        if (s.partial) send_all(fd, "slog");
        fds.push_back(fd);
    }
    const auto opened_at = Clock::now();
    figure("opened", static_cast<double>(fds.size()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figure("server_threads", static_cast<double>(proc_status_value(s.pid, "Threads")));
    figure("server_rss_kib", static_cast<double>(proc_status_value(s.pid, "VmRSS")));

    // Watch for the server closing them, up to the hold time.
    std::vector<bool> closed(fds.size(), false);
    std::map<std::string, long> said;
    std::size_t closed_count = 0;
    double last_close_s = 0;
    const auto until = opened_at + std::chrono::seconds(s.hold_seconds);
    std::vector<std::string> received(fds.size());
    while (closed_count < fds.size() && Clock::now() < until) {
        std::vector<pollfd> polled;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            polled.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        if (poll(polled.data(), polled.size(), 200) <= 0) continue;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            const std::size_t i = which[k];
            char buf[512];
            const ssize_t n = recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                received[i].append(buf, static_cast<std::size_t>(n));
                continue;
            }
            closed[i] = true;
            ++closed_count;
            ++said[received[i].empty() ? "(nothing)"
                                       : received[i].substr(0, received[i].find('\n'))];
            last_close_s = std::chrono::duration<double>(Clock::now() - opened_at).count();
        }
    }
    figure("closed_by_server", static_cast<double>(closed_count));
    std::printf("last_closed_after_s %.1f\n", last_close_s);
    for (const auto& [text, count] : said) std::printf("reply \"%s\" %ld\n", text.c_str(), count);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figure("server_threads_after", static_cast<double>(proc_status_value(s.pid, "Threads")));
    figure("server_rss_kib_after", static_cast<double>(proc_status_value(s.pid, "VmRSS")));
    close_all(fds);
    return 0;
}

int probe_login(const Settings& s) {
    const auto start = Clock::now();
    const int fd = connect_to(s.port);
    std::string last = "(refused)", pending;
    bool answered = false;
    if (fd >= 0) {
        answered = send_all(fd, "slogin:probe\n") && read_lines(fd, 1, &last, &pending);
        close(fd);
    }
    std::printf("reply %s\n", answered ? last.c_str() : "hung");
    std::printf("reply_ms %.1f\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return answered ? 0 : 1;
}

int probe_churn(const Settings& s) {
    const int fd = logged_in(s.port, "slogin:churn");
    if (fd < 0) return 1;
    const long rss_before = proc_status_value(s.pid, "VmRSS");
    const auto start = Clock::now();
    std::string last, pending;
    long joined = 0;
    while (joined < s.rooms) {
        const long count = std::min<long>(PIPELINE, s.rooms - joined);
        std::string batch;
        for (long i = 0; i < count; ++i) batch += "join:room" + std::to_string(joined + i) + "\n";
        if (!send_all(fd, batch) || !read_lines(fd, count, &last, &pending)) break;
        joined += count;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    send_all(fd, "leave:x\n");
    read_lines(fd, 1, &last, &pending);
    figure("rooms_joined", static_cast<double>(joined));
    figure("joins_per_s", joined / seconds);
    figure("server_rss_kib_before", static_cast<double>(rss_before));
    figure("server_rss_kib_after", static_cast<double>(proc_status_value(s.pid, "VmRSS")));
    figure("server_hwm_kib", static_cast<double>(proc_status_value(s.pid, "VmHWM")));
    close(fd);
    return joined == s.rooms ? 0 : 1;
}

int probe_stalled(const Settings& s) {
    std::vector<std::unique_ptr<Connection>> stalled;
    std::string last, pending;
    for (long n = 0; n < s.receivers; ++n) {
        auto receiver = test_support::stalled_receiver(s.port, "slow" + std::to_string(n), "lobby");
        if (!receiver) return 1;
        stalled.push_back(std::move(receiver));
    }
    const int sender = logged_in(s.port, "slogin:flood");
    if (sender < 0 || !send_all(sender, "join:lobby\n")) return 1;
    read_lines(sender, 1, &last, &pending);
    const long rss_before = proc_status_value(s.pid, "VmRSS");
    const long hwm_before = proc_status_value(s.pid, "VmHWM");
    long sent = 0;
    // Bounded by lines, and ended as soon as the server has ended the
    // threads of every stalled receiver (their clients cannot tell: the end
    // of the stream waits behind what the server wrote before the cut).
    const long threads_with_stalled = proc_status_value(s.pid, "Threads");
    auto all_closed = [&] {
        return proc_status_value(s.pid, "Threads") <=
               threads_with_stalled - static_cast<long>(stalled.size());
    };
    const auto start = Clock::now();
    while (sent < s.max_lines && !all_closed()) {
        std::string batch;
        for (int i = 0; i < PIPELINE; ++i) {
            batch += "senduser:slow" + std::to_string((sent + i) % s.receivers) + ":" +
                     std::to_string(i % 10) + "\n";
        }
        if (!send_all(sender, batch) || !read_lines(sender, PIPELINE, &last, &pending)) break;
        sent += PIPELINE;
    }
    figure("lines_sent", static_cast<double>(sent));
    std::printf("seconds %.1f\n", std::chrono::duration<double>(Clock::now() - start).count());
    figure("server_rss_kib_before", static_cast<double>(rss_before));
    figure("server_peak_growth_kib", static_cast<double>(proc_status_value(s.pid, "VmHWM") -
                                                         std::max(hwm_before, rss_before)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    figure("server_rss_kib_after", static_cast<double>(proc_status_value(s.pid, "VmRSS")));
    figure("all_cut_off", all_closed() ? 1 : 0);
    close(sender);
    return 0;
}

int probe_connect(const Settings& s) {
    std::vector<int> fds;
    for (long i = 0; i < s.connections; ++i) {
        const int fd = connect_to(s.port);
        if (fd < 0) break;
        send_all(fd, "slogin:c" + std::to_string(i) + "\n");
        fds.push_back(fd);
    }
    std::map<std::string, long> outcomes;
    for (const int fd : fds) {
        std::string last, pending;
        if (read_lines(fd, 1, &last, &pending)) {
            ++outcomes[last.rfind("ok:", 0) == 0 ? "served" : last];
        } else {
            pollfd polled{fd, POLLIN, 0};
            ++outcomes[poll(&polled, 1, 0) > 0 ? "closed with nothing said" : "hung"];
        }
    }
    figure("connections", static_cast<double>(fds.size()));
    for (const auto& [what, count] : outcomes)
        std::printf("outcome \"%s\" %ld\n", what.c_str(), count);
    close_all(fds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse(argc, argv);
    if (s.mode == "idle") return probe_idle(s);
    if (s.mode == "login") return probe_login(s);
    if (s.mode == "churn") return probe_churn(s);
    if (s.mode == "stalled") return probe_stalled(s);
    if (s.mode == "connect") return probe_connect(s);
    usage();
}
