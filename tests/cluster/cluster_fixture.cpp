/*
 * Runs real chathub processes against a Redis started on demand and gives tests a way to know when
 * delivery is complete. start_servers must come before cluster_address or send_fence, since both
 * need the Redis it creates; add_server takes any address and so works without it. Tests send
 * their lines, call send_fence, then pass its result to read_until on each receiver, so a missing
 * or extra line shows up as a difference between lists.
 */
#include "cluster_fixture.h"

#include <signal.h>

#include <thread>

#include "cluster_link.h"

namespace cluster_test {

bool cluster_built_in() { return ClusterLink::built_in(); }

long subscribers_of(int redis_port, const std::string& room) {
    return test_support::channel_subscribers(redis_port, cluster_channel(room));
}

// Waits for exactly count, so it also serves a falling number, such as 3 to 2 after a kill. The
// deadline is checked after the query, so even a zero timeout asks once.
bool wait_for_subscribers(int redis_port, const std::string& room, long count,
                          milliseconds timeout) {
    const auto deadline = test_support::Clock::now() + timeout;
    for (;;) {
        if (subscribers_of(redis_port, room) == count) return true;
        if (test_support::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

std::unique_ptr<ChathubProcess> start_cluster_server(
    const std::string& address, const std::vector<std::string>& more_arguments) {
    std::vector<std::string> arguments{"--cluster", address};
    arguments.insert(arguments.end(), more_arguments.begin(), more_arguments.end());
    return std::make_unique<ChathubProcess>(ChildProcess::Options{}, "", arguments);
}

void ClusterTest::SetUp() {
    if (!cluster_built_in()) GTEST_SKIP() << "this chathub is built without hiredis";
    if (test_support::redis_server_path().empty()) GTEST_SKIP() << "no redis-server on PATH";
}

void ClusterTest::start_servers(int n) {
    if (!m_redis) m_redis = std::make_unique<RedisProcess>();
    for (int i = 0; i < n; ++i) add_server(cluster_address());
}

ChathubProcess& ClusterTest::add_server(const std::string& address,
                                        const std::vector<std::string>& more_arguments) {
    m_servers.push_back(start_cluster_server(address, more_arguments));
    return *m_servers.back();
}

std::string ClusterTest::cluster_address() const {
    return "127.0.0.1:" + std::to_string(m_redis->port());
}

void ClusterTest::check_stderr(ChathubProcess& server) {
    EXPECT_EQ(test_support::fault_report(server.process().stderr_text()), "");
}

void ClusterTest::kill_server(int i) {
    ChathubProcess& victim = server(i);
    // Checked before SIGKILL, while the server is still running by itself. The entry stays in
    // m_servers, so the other indexes hold.
    check_stderr(victim);
    victim.process().kill_now(SIGKILL);
    victim.process().wait_exit(test_support::scaled(milliseconds(10000)));
}

// The fence comes from a server of its own, so it reaches every tested server through Redis. The
// counter makes each text new ("end 1", "end 2"), so an earlier fence can't end a later read.
std::string ClusterTest::send_fence(const std::string& room) {
    if (!m_fence_server) m_fence_server = start_cluster_server(cluster_address());
    if (!m_fence_sender) {
        m_fence_sender = chathub_test::logged_in(m_fence_server->port(), "slogin", "fence");
    }
    const std::string text = "end " + std::to_string(++m_fences);
    EXPECT_EQ(chathub_test::ask(*m_fence_sender, "join", room), "ok:joined room " + room);
    EXPECT_EQ(chathub_test::ask(*m_fence_sender, "sendall", text), "ok:message sent");
    return delivery(room, "fence", text);
}

void ClusterTest::TearDown() {
    for (const auto& server : m_servers) check_stderr(*server);
    if (m_fence_server) check_stderr(*m_fence_server);
}

// The result includes last; if receiving fails first, it holds only what came until then.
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
