#include "metrics_endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>

#include "deadline.h"
#include "log.h"
#include "metrics_page.h"
#include "socket_calls.h"
#include "socket_openers.h"

namespace http = boost::beast::http;

namespace {

constexpr std::string_view METRICS_PATH = "/metrics";

// Pause after an accept failed for lack of descriptors or memory, as the
// chat's accept loop makes.
constexpr long ACCEPT_RETRY_PAUSE_NS = 100L * 1000 * 1000;

// 127.0.0.1, and ::1 where this host can bind it.
std::vector<std::string> loopback_addresses() {
    std::vector<std::string> addresses{"127.0.0.1"};
    if (has_ipv6_loopback()) addresses.emplace_back("::1");
    return addresses;
}

// Waits until fd is ready for events, or deadline passes; false then, or
// when the connection failed.
bool wait_for(int fd, short events, const Deadline& deadline) {
    for (;;) {
        if (deadline.passed()) return false;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, deadline.poll_timeout_ms());
        if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Like send(2) on a non-blocking socket, but makes sure all of bytes is
// written before deadline; false when it could not be.
bool send_all(int fd, const std::string& bytes, const Deadline& deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads a request's header from fd into parser, before deadline. True once
// the header is whole; false when the peer ended or failed, the deadline
// passed, or the bytes are no HTTP request (then *malformed).
bool read_request(int fd, http::request_parser<http::empty_body>* parser, const Deadline& deadline,
                  bool* malformed) {
    std::string pending;
    char chunk[4096];
    while (!parser->is_header_done()) {
        if (!wait_for(fd, POLLIN, deadline)) return false;
        const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
        // The parser takes what it can; the rest waits for more bytes.
        boost::beast::error_code error;
        const std::size_t used = parser->put(boost::asio::buffer(pending), error);
        pending.erase(0, used);
        if (error && error != http::error::need_more) {
            *malformed = true;
            return false;
        }
    }
    return true;
}

// The answer to a request for target with method.
http::response<http::string_body> answer(http::verb method, std::string_view target,
                                         const MetricsEndpoint::Render& render) {
    http::response<http::string_body> response;
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != METRICS_PATH) {
        response.result(http::status::not_found);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Not found: this server serves /metrics only\n";
    } else if (method != http::verb::get && method != http::verb::head) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "GET, HEAD");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Method not allowed: GET /metrics\n";
    } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, METRICS_CONTENT_TYPE);
        response.body() = render();
    }
    return response;
}

std::string serialize(http::response<http::string_body>* response, bool head) {
    response->version(11);
    response->keep_alive(false);
    response->prepare_payload();
    std::ostringstream bytes;
    if (head) {
        // The length of the page that GET would send, and no body.
        bytes << response->base();
    } else {
        bytes << *response;
    }
    return bytes.str();
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(int port, std::vector<std::string> addresses, Render render)
    : m_port(port), m_addresses(std::move(addresses)), m_render(std::move(render)) {}

MetricsEndpoint::~MetricsEndpoint() {
    if (m_running) {
        const char byte = 1;
        (void)!write(m_stop_pipe[1], &byte, 1);
        pthread_join(m_thread, nullptr);
    }
    for (const int fd : m_stop_pipe) {
        if (fd >= 0) close(fd);
    }
    for (const int fd : m_listen_fds) close(fd);
}

bool MetricsEndpoint::built_in() { return true; }

bool MetricsEndpoint::start_listening() {
    const std::string port = std::to_string(m_port);
    std::vector<std::string> failures;
    const std::vector<std::string> addresses =
        m_addresses.empty() ? loopback_addresses() : m_addresses;
    if (!open_listenfds(port.c_str(), addresses, &m_listen_fds, &failures)) {
        for (const std::string& line : failures) log_line(LogPriority::ERROR, "%s", line.c_str());
        return false;
    }
    return true;
}

bool MetricsEndpoint::start() {
    assert(!m_listen_fds.empty());
    if (pipe2(m_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_line(LogPriority::ERROR, "Could not start the metrics endpoint: pipe failed: %s",
                 std::strerror(errno));
        return false;
    }
    const int error = pthread_create(&m_thread, nullptr, thread_main, this);
    if (error != 0) {
        log_line(LogPriority::ERROR, "Could not start the metrics endpoint's thread: %s",
                 std::strerror(error));
        return false;
    }
    m_running = true;
    return true;
}

void* MetricsEndpoint::thread_main(void* self) {
    static_cast<MetricsEndpoint*>(self)->run();
    return nullptr;
}

void MetricsEndpoint::run() {
    std::vector<pollfd> fds;
    for (const int fd : m_listen_fds) fds.push_back(pollfd{fd, POLLIN, 0});
    fds.push_back(pollfd{m_stop_pipe[0], POLLIN, 0});
    for (;;) {
        for (pollfd& entry : fds) entry.revents = 0;
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            log_line(LogPriority::ERROR, "Metrics endpoint: poll failed: %s", std::strerror(errno));
            return;
        }
        if (fds.back().revents != 0) return;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                serve_connection(fd);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // No descriptor now: the chat's connections hold them all.
                // Retrying at once would spin until one ends.
                const timespec pause{0, ACCEPT_RETRY_PAUSE_NS};
                nanosleep(&pause, nullptr);
            }
        }
    }
}

void MetricsEndpoint::serve_connection(int fd) {
    const Deadline deadline = Deadline::after(REQUEST_DEADLINE);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(MAX_REQUEST_BYTES);
    bool malformed = false;
    std::string reply;
    if (read_request(fd, &parser, deadline, &malformed)) {
        const http::request<http::empty_body>& request = parser.get();
        http::response<http::string_body> response =
            answer(request.method(),
                   std::string_view(request.target().data(), request.target().size()), m_render);
        reply = serialize(&response, request.method() == http::verb::head);
    } else if (malformed) {
        http::response<http::string_body> response{http::status::bad_request, 11};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Bad request\n";
        reply = serialize(&response, false);
    }
    if (!reply.empty()) (void)send_all(fd, reply, deadline);
    // Whatever the peer sent beyond the header is dropped; the answer, sent
    // in full by now, goes before the close.
    shutdown(fd, SHUT_WR);
    close(fd);
}
