// Fixtures for the cluster tests: a real redis-server on a free loopback
// port and chathub servers joined through it (both from the test-support
// library, stopped by their pids), and what the tests ask Redis of a room.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chathub_fixture.h"
#include "test_support.h"

namespace cluster_test {

using test_support::ChathubProcess;
using test_support::ChildProcess;
using test_support::milliseconds;
using test_support::RedisOptions;
using test_support::RedisProcess;

// The number of subscribers of a room's channel; -1 on failure.
long subscribers_of(int redis_port, const std::string& room);

// Waits until subscribers_of gives count; true when it did in time.
bool wait_for_subscribers(int redis_port, const std::string& room, long count,
                          milliseconds timeout);

// A chathub started with --cluster address and more_arguments, on a free
// port.
std::unique_ptr<ChathubProcess> start_cluster_server(
    const std::string& address, const std::vector<std::string>& more_arguments = {});

// A test with a Redis and chathub servers joined through it. Skips when
// there is no redis-server or this build has no hiredis. At the end no
// server may have reported a fault (fault_report.h).
class ClusterTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the Redis (when not started) and n more chathub servers.
    void start_servers(int n);
    // Starts one more chathub server with --cluster address and the
    // arguments given; its stderr is checked at the end like the others'.
    ChathubProcess& add_server(const std::string& address,
                               const std::vector<std::string>& more_arguments = {});
    RedisProcess& redis() { return *m_redis; }
    ChathubProcess& server(int i) { return *m_servers.at(static_cast<std::size_t>(i)); }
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
    void check_stderr(ChathubProcess& server);

    std::unique_ptr<ChathubProcess> m_fence_server;
    std::unique_ptr<Connection> m_fence_sender;
    int m_fences = 0;

    std::unique_ptr<RedisProcess> m_redis;
    std::vector<std::unique_ptr<ChathubProcess>> m_servers;
};

// The lines ("tag:payload") a receiver reads up to and including the first
// equal to last; fewer when a receive fails or times out first.
std::vector<std::string> read_until(Connection& receiver, const std::string& last);

// The delivery line of a chat line.
std::string delivery(const std::string& room, const std::string& sender, const std::string& text);

// True when this build of chathub has the cluster link.
bool cluster_built_in();

}  // namespace cluster_test
