// Fixtures for the cluster tests: a real redis-server on a free loopback
// port, chathub servers joined through it, and a small RESP client that asks
// Redis what it holds (PUBSUB NUMSUB). Every process is stopped by its pid.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chathub_fixture.h"
#include "test_support.h"

namespace cluster_test {

using test_support::ChildProcess;
using test_support::milliseconds;

// The redis-server program on PATH, or "" when there is none.
std::string redis_server_path();

struct RedisOptions {
    std::string password;    // empty: none is required
    bool also_ipv6 = false;  // listen on ::1 too
    int port = 0;            // 0: a free port, retried until one is bound
};

// A redis-server listening on 127.0.0.1 (and ::1 when asked), keeping nothing
// on disk.
class RedisProcess {
  public:
    explicit RedisProcess(const RedisOptions& options = {});
    // False only for a fixed port that could not be bound.
    bool started() const { return m_process != nullptr; }
    int port() const { return m_port; }
    // Stops it: SIGTERM, then waits for its end.
    void stop();
    // Stops it and starts it again on the same port; false when the port
    // could not be bound again.
    bool restart();

  private:
    bool start_on(int port);

    RedisOptions m_options;
    int m_port = -1;
    std::unique_ptr<ChildProcess> m_process;
};

// A reply of Redis: a simple or bulk string, an integer (as text), an error,
// or an array of such.
struct RespValue {
    char type = 0;  // '+', '-', ':', '$', '*', or 0 when nothing was read
    std::string text;
    std::vector<RespValue> elements;
};

// Sends one command to Redis at port (authenticating first with password,
// when not empty) and returns its reply; type 0 on failure.
RespValue redis_command(int port, const std::vector<std::string>& arguments,
                        const std::string& password = "");

// The number of subscribers of a room's channel, by PUBSUB NUMSUB; -1 on failure.
long subscribers_of(int redis_port, const std::string& room);

// Waits until subscribers_of gives count; true when it did in time.
bool wait_for_subscribers(int redis_port, const std::string& room, long count,
                          milliseconds timeout);

// A chathub started with --cluster 127.0.0.1:<redis port> (or the address
// given) on a free port, stopped by its pid when this handle dies.
class ClusterServer {
  public:
    explicit ClusterServer(const std::string& cluster_address,
                           const std::vector<std::string>& more_arguments = {});
    int port() const { return m_port; }
    ChildProcess& process() { return *m_process; }

  private:
    int m_port = -1;
    std::unique_ptr<ChildProcess> m_process;
};

// A test with a Redis and chathub servers joined through it. Skips when
// there is no redis-server or this build has no hiredis. At the end no
// server may have reported a sanitizer error.
class ClusterTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the Redis (when not started) and n more chathub servers.
    void start_servers(int n);
    // Starts one more chathub server with --cluster address and the
    // arguments given; its stderr is checked at the end like the others'.
    ClusterServer& add_server(const std::string& address,
                              const std::vector<std::string>& more_arguments = {});
    RedisProcess& redis() { return *m_redis; }
    ClusterServer& server(int i) { return *m_servers.at(static_cast<std::size_t>(i)); }
    std::string cluster_address() const;
    // Stops server i with SIGKILL, after checking its stderr.
    void kill_server(int i);

    // Sends a fence line to room from a sender on a server of its own, one
    // without receivers, and returns the delivery line it makes. It reaches
    // every server through Redis after every line published before it, so
    // a receiver that has read it has read all those lines (and the
    // duplicates that a server might deliver of them).
    std::string send_fence(const std::string& room);

  private:
    void check_stderr(ClusterServer& server);

    std::unique_ptr<ClusterServer> m_fence_server;
    std::unique_ptr<Connection> m_fence_sender;
    int m_fences = 0;

    std::unique_ptr<RedisProcess> m_redis;
    std::vector<std::unique_ptr<ClusterServer>> m_servers;
};

// The lines ("tag:payload") a receiver reads up to and including the first
// equal to last; fewer when a receive fails or times out first.
std::vector<std::string> read_until(Connection& receiver, const std::string& last);

// The delivery line of a chat line.
std::string delivery(const std::string& room, const std::string& sender, const std::string& text);

// True when this build of chathub has the cluster link.
bool cluster_built_in();

}  // namespace cluster_test
