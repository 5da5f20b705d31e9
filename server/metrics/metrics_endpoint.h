// The operator's window into the server: an HTTP listener of its own, on
// its own port and (by default) on loopback only, that answers GET
// /metrics with the metrics page (metrics_page.h) and every other path
// with 404. It never shares a port with the chat listeners, and its
// connections hold no place under their caps.
//
// One thread serves it, apart from the accept loop, one connection at a
// time: it accepts, reads one request of at most MAX_REQUEST_BYTES within
// REQUEST_DEADLINE, answers it, and closes the connection. A scraper that
// sends nothing, or sends slowly, holds the thread no longer than the
// deadline; no scraper can hold anything of the chat.
//
// HTTP is parsed by Boost.Beast where the build has it; without it
// built_in() says so and the endpoint cannot be started.
//
// Thread safety: start_listening and start are called once each, in that
// order, by the thread that made the endpoint; the render callback runs on
// the endpoint's thread. The destructor stops and joins that thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class MetricsEndpoint {
  public:
    // The page to answer GET /metrics with; called once per such request.
    using Render = std::function<std::string()>;

    // A request's header may be this long: a scraper sends a few hundred
    // bytes.
    static constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024;
    // What one connection may take, from its accept to the last byte of the
    // answer: a scraper sends its request at once and reads the page (tens
    // of KiB) at once.
    static constexpr std::chrono::milliseconds REQUEST_DEADLINE{2000};

    // Listens at port on every address of addresses (names or numeric), or,
    // when it is empty, on loopback: 127.0.0.1, and ::1 where the host has
    // it.
    MetricsEndpoint(int port, std::vector<std::string> addresses, Render render);
    ~MetricsEndpoint();

    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;
    MetricsEndpoint(MetricsEndpoint&&) = delete;
    MetricsEndpoint& operator=(MetricsEndpoint&&) = delete;

    // True when this build can serve the endpoint (it has Boost.Beast).
    static bool built_in();

    // Opens the listening sockets; true when all are open. Otherwise opens
    // none, after a line on standard error for each call that failed.
    bool start_listening();

    // Starts the serving thread; false, with a line on standard error,
    // when it cannot be started. REQUIRES: start_listening succeeded.
    bool start();

  private:
    static void* thread_main(void* self);
    void run();
    // Reads one request from fd, a connection just accepted, answers it and
    // closes fd.
    void serve_connection(int fd);

    const int m_port;
    const std::vector<std::string> m_addresses;
    const Render m_render;
    std::vector<int> m_listen_fds;  // owned
    int m_stop_pipe[2] = {-1, -1};  // written by the destructor, read by the thread
    pthread_t m_thread{};
    bool m_running = false;
};
