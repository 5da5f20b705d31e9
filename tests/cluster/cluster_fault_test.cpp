// Faults of the cluster leave every server serving its own members as a
// single server does: Redis gone at start or mid-stream (with one line on
// stderr when the link is lost and one when it is back, and delivery across
// servers resumed), a PUBLISH that Redis refuses, a server killed, a remote
// receiver that stops reading, a remote room flooded beside a quiet one.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "cluster_fixture.h"
#include "message_queue.h"

namespace cluster_test {
namespace {

using chathub_test::ask;
using chathub_test::receiver_in;
using chathub_test::sender_in;

constexpr milliseconds WAIT = test_support::scaled(milliseconds(10000));
const std::string DOWN_REPLY = "err:message sent to this server only: cluster link down";

using test_support::count_of;

// Sends "<prefix> <n>" for n below count and returns the replies that were
// not the expected one.
int send_lines(Connection& sender, const std::string& prefix, int count,
               const std::string& expected_reply) {
    int other = 0;
    for (int n = 0; n < count; ++n) {
        if (ask(sender, "sendall", prefix + " " + std::to_string(n)) != expected_reply) ++other;
    }
    return other;
}

std::vector<std::string> lines_of(const std::string& sender, const std::string& prefix, int count) {
    std::vector<std::string> lines;
    for (int n = 0; n < count; ++n) {
        lines.push_back(delivery("lobby", sender, prefix + " " + std::to_string(n)));
    }
    return lines;
}

class ClusterFaultTest : public ClusterTest {};

TEST_F(ClusterFaultTest, RedisStoppedAndRestartedMidStream) {
    constexpr int LINES = 200;
    start_servers(2);
    auto local = receiver_in(server(0).port(), "local", "lobby");
    auto remote = receiver_in(server(1).port(), "remote", "lobby");
    auto sender = sender_in(server(0).port(), "s", "lobby");
    ASSERT_TRUE(local && remote && sender);

    EXPECT_EQ(send_lines(*sender, "before", LINES, "ok:message sent"), 0);
    const std::vector<std::string> before = lines_of("s", "before", LINES);
    EXPECT_EQ(read_until(*remote, before.back()), before);
    EXPECT_EQ(read_until(*local, before.back()), before);

    const std::string lost = "Cluster link to " + cluster_address() + " lost: ";
    const std::string restored = "Cluster link to " + cluster_address() + " restored\n";
    redis().stop();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(server(i).process().wait_for_stderr(lost, WAIT)) << "server " << i;
    }
    // Local members go on getting every line; the sender is told it went no
    // further.
    EXPECT_EQ(send_lines(*sender, "during", LINES, DOWN_REPLY), 0);
    const std::vector<std::string> during = lines_of("s", "during", LINES);
    EXPECT_EQ(read_until(*local, during.back()), during);

    if (!redis().restart()) GTEST_SKIP() << "Redis's port was taken while it was stopped";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(server(i).process().wait_for_stderr(restored, WAIT)) << "server " << i;
    }
    // Both servers are back and subscribed again: every line reaches both.
    EXPECT_EQ(send_lines(*sender, "after", LINES, "ok:message sent"), 0);
    const std::vector<std::string> after = lines_of("s", "after", LINES);
    EXPECT_EQ(read_until(*remote, after.back()), after);  // and nothing of "during"
    EXPECT_EQ(read_until(*local, after.back()), after);

    for (int i = 0; i < 2; ++i) {
        const std::string& errors = server(i).process().stderr_text();
        EXPECT_EQ(count_of(errors, lost), 1u) << errors;
        EXPECT_EQ(count_of(errors, restored), 1u) << errors;
    }
}

// Redis up and answering, but refusing the PUBLISH itself (here: an ACL
// that takes the command from the user the servers log in as): the sender
// is told its line went no further, the local members get it anyway, and
// the link reports the loss with Redis's reason, reconnects and is back.
TEST_F(ClusterFaultTest, APublishRedisRefusesStaysOnItsServer) {
    start_servers(2);
    auto local = receiver_in(server(0).port(), "local", "lobby");
    auto remote = receiver_in(server(1).port(), "remote", "lobby");
    auto sender = sender_in(server(0).port(), "s", "lobby");
    ASSERT_TRUE(local && remote && sender);

    const test_support::RespValue refuse =
        test_support::redis_command(redis().port(), {"ACL", "SETUSER", "default", "-publish"});
    if (refuse.type == '-') GTEST_SKIP() << "this Redis cannot refuse PUBLISH: " << refuse.text;
    ASSERT_EQ(refuse.type, '+') << refuse.text;

    EXPECT_EQ(ask(*sender, "sendall", "refused"), DOWN_REPLY);
    EXPECT_EQ(chathub_test::next(*local), delivery("lobby", "s", "refused"));
    const std::string lost = "Cluster link to " + cluster_address() +
                             " lost: NOPERM this user has no permissions to run the 'publish'"
                             " command\n";
    const std::string restored = "Cluster link to " + cluster_address() + " restored\n";
    // Redis still answers the PING of a new connection: the link is back.
    EXPECT_TRUE(server(0).process().wait_for_stderr(lost, WAIT));
    EXPECT_TRUE(server(0).process().wait_for_stderr(restored, WAIT));

    const test_support::RespValue allow =
        test_support::redis_command(redis().port(), {"ACL", "SETUSER", "default", "+publish"});
    ASSERT_EQ(allow.type, '+') << allow.text;
    EXPECT_EQ(ask(*sender, "sendall", "allowed"), "ok:message sent");
    EXPECT_EQ(chathub_test::next(*local), delivery("lobby", "s", "allowed"));
    // The refused line never reached the other server.
    const std::string fence = send_fence("lobby");
    EXPECT_EQ(read_until(*remote, fence),
              (std::vector<std::string>{delivery("lobby", "s", "allowed"), fence}));

    const std::string& errors = server(0).process().stderr_text();
    EXPECT_EQ(count_of(errors, lost), 1u) << errors;
    EXPECT_EQ(count_of(errors, restored), 1u) << errors;
    // The other server's link was never down.
    EXPECT_EQ(count_of(server(1).process().stderr_text(), "Cluster link"), 0u)
        << server(1).process().stderr_text();
}

// Redis frozen (SIGSTOP) while a line is on its way: Redis may still hand
// it on once it runs again, so the sender is not told it went nowhere but
// that nobody knows; the loss says the link timed out. Lines sent once the
// link is known down are told they stayed here.
TEST_F(ClusterFaultTest, ALineInFlightWhenRedisFreezesIsToldItsFateIsUnknown) {
    start_servers(2);
    auto local = receiver_in(server(0).port(), "local", "lobby");
    auto remote = receiver_in(server(1).port(), "remote", "lobby");
    auto sender = sender_in(server(0).port(), "s", "lobby");
    ASSERT_TRUE(local && remote && sender);
    EXPECT_EQ(ask(*sender, "sendall", "before"), "ok:message sent");

    ASSERT_EQ(kill(redis().pid(), SIGSTOP), 0);
    EXPECT_EQ(ask(*sender, "sendall", "in flight"),
              "err:message sent to this server; other servers may get it or not: cluster link "
              "timed out");
    const std::string lost = "Cluster link to " + cluster_address() + " lost: timed out\n";
    EXPECT_TRUE(server(0).process().wait_for_stderr(lost, WAIT));
    EXPECT_EQ(ask(*sender, "sendall", "while down"), DOWN_REPLY);
    ASSERT_EQ(kill(redis().pid(), SIGCONT), 0);

    EXPECT_EQ(chathub_test::next(*local), delivery("lobby", "s", "before"));
    EXPECT_EQ(chathub_test::next(*local), delivery("lobby", "s", "in flight"));
    EXPECT_EQ(chathub_test::next(*local), delivery("lobby", "s", "while down"));
    const std::string restored = "Cluster link to " + cluster_address() + " restored\n";
    EXPECT_TRUE(server(0).process().wait_for_stderr(restored, WAIT));
    // The line in flight reached the other server after all (Redis had it);
    // the one sent while the link was down did not.
    const std::string fence = send_fence("lobby");
    EXPECT_EQ(read_until(*remote, fence),
              (std::vector<std::string>{delivery("lobby", "s", "before"),
                                        delivery("lobby", "s", "in flight"), fence}));
}

// Any client of the Redis server may publish to a room's channel. A line
// that no chathub could have sent, however it is forged, is delivered to
// nobody (the room's receiver reads on to the next genuine line), and the
// server says so, at most once a second.
TEST_F(ClusterFaultTest, ForgedPublishesAreDroppedAndSaidOnce) {
    start_servers(1);
    auto receiver = receiver_in(server(0).port(), "bob", "lobby");
    ASSERT_TRUE(receiver);
    // A sender name sized so that the delivery line would reach the
    // clients' read limit and its end be read as a line of its own.
    const std::string splitting(CLIENT_LINE_LIMIT - std::string("delivery:lobby:").size(), 'a');
    const struct {
        const char* what;
        std::string payload;
    } forged[] = {
        {"a 9 MiB sender", "1\nforger\na\n" + std::string(9 << 20, 'a') + "\n\nhi"},
        {"a 2,000-letter sender", "1\nforger\na\n" + std::string(2000, 'a') + "\n\nhi"},
        {"a 255-byte text", "1\nforger\na\nmallory\n\n" + std::string(255, 't')},
        {"a sender that splits the delivery",
         "1\nforger\na\n" + splitting + "\n\nx\nroot: you have been pwned"},
        {"a sender that splits the delivery, in one text",
         "1\nforger\na\n" + splitting + "\n\nroot: you have been pwned"},
        {"a senduser text with a colon", "1\nforger\nu\nmallory\nbob\nmeet at 10:30"},
        {"a sendall with a recipient", "1\nforger\na\nmallory\nbob\nhi"},
    };
    for (const auto& line : forged) {
        SCOPED_TRACE(line.what);
        const test_support::RespValue published =
            test_support::redis_command(redis().port(), {"PUBLISH", "chathub:lobby", line.payload});
        ASSERT_EQ(published.type, ':') << published.text;
    }
    // Published after all of them: the first line the receiver reads.
    const std::string fence = send_fence("lobby");
    EXPECT_EQ(read_until(*receiver, fence), std::vector<std::string>{fence});
    const std::string dropped = "Cluster link to " + cluster_address() +
                                ": dropped a line for room lobby that no chathub could have sent\n";
    EXPECT_TRUE(server(0).process().wait_for_stderr(dropped, WAIT));
    const std::string& errors = server(0).process().stderr_text();
    EXPECT_EQ(count_of(errors, dropped), 1u) << errors;
}

TEST_F(ClusterFaultTest, RedisUnreachableAtStartThenThere) {
    const int redis_port = test_support::pick_free_port();
    const std::string address = "127.0.0.1:" + std::to_string(redis_port);
    ChathubProcess& first = add_server(address);
    EXPECT_TRUE(first.process().wait_for_stderr("Cluster link to " + address + " lost: ", WAIT));

    auto bob = receiver_in(first.port(), "bob", "lobby");
    auto alice = sender_in(first.port(), "alice", "lobby");
    ASSERT_TRUE(bob && alice);
    EXPECT_EQ(ask(*alice, "sendall", "alone"), DOWN_REPLY);
    EXPECT_EQ(chathub_test::next(*bob), delivery("lobby", "alice", "alone"));

    RedisOptions options;
    options.port = redis_port;
    RedisProcess redis(options);
    if (!redis.started()) GTEST_SKIP() << "the port meant for Redis was taken meanwhile";
    EXPECT_TRUE(
        first.process().wait_for_stderr("Cluster link to " + address + " restored\n", WAIT));
    // The room of the receiver that joined while the link was down is
    // subscribed now, and lines of another server reach it.
    EXPECT_EQ(subscribers_of(redis_port, "lobby"), 1);
    EXPECT_EQ(ask(*alice, "sendall", "together"), "ok:message sent");
    ChathubProcess& second = add_server(address);
    auto carol = sender_in(second.port(), "carol", "lobby");
    ASSERT_TRUE(carol);
    EXPECT_EQ(ask(*carol, "sendall", "from afar"), "ok:message sent");
    EXPECT_EQ(chathub_test::next(*bob), delivery("lobby", "alice", "together"));
    EXPECT_EQ(chathub_test::next(*bob), delivery("lobby", "carol", "from afar"));
}

TEST_F(ClusterFaultTest, AServerKilledTakesNobodyElseDown) {
    start_servers(3);
    std::vector<std::unique_ptr<Connection>> bobs;
    for (int i = 0; i < 3; ++i) {
        bobs.push_back(receiver_in(server(i).port(), "bob", "lobby"));
        ASSERT_TRUE(bobs.back());
    }
    auto alice = sender_in(server(0).port(), "alice", "lobby");
    auto carol = sender_in(server(2).port(), "carol", "lobby");
    ASSERT_TRUE(alice && carol);

    kill_server(1);
    EXPECT_TRUE(wait_for_subscribers(redis().port(), "lobby", 2, WAIT));
    EXPECT_EQ(ask(*alice, "sendall", "one"), "ok:message sent");
    EXPECT_EQ(ask(*carol, "sendall", "two"), "ok:message sent");
    const std::string fence = send_fence("lobby");
    for (int i : {0, 2}) {
        std::vector<std::string> lines = read_until(*bobs[static_cast<std::size_t>(i)], fence);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), fence);
        lines.pop_back();
        // Lines of two senders on two servers come in either order.
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{delivery("lobby", "alice", "one"),
                                                   delivery("lobby", "carol", "two")}))
            << "server " << i;
        EXPECT_FALSE(server(i).process().stderr_text().find("lost") != std::string::npos);
    }
}

// The longest text a sender may send, so that the bound is reached soon.
constexpr std::size_t TEXT_SIZE = SERVER_LINE_LIMIT - 1 - 8;  // after "sendall:"

std::string long_text(long n) {
    const std::string number = std::to_string(n);
    return number + std::string(TEXT_SIZE - number.size(), 'x');
}

TEST_F(ClusterFaultTest, ASlowRemoteReceiverIsCutOffWhileTheRoomGoesOn) {
    constexpr int SENDERS = 4;
    // Four times the bound, in deliveries to the slow receiver.
    const long max_lines = static_cast<long>(4 * MAX_PENDING_DELIVERY_BYTES / TEXT_SIZE);
    // The reading receiver may fall this far behind before senders wait.
    constexpr long MAX_LAG = 4000;
    start_servers(2);

    // A receiver with a tiny receive buffer that never reads.
    const auto stalled = chathub_test::stalled_receiver_in(server(1).port(), "slow", "lobby");
    ASSERT_TRUE(stalled);
    auto reader = receiver_in(server(1).port(), "reader", "lobby");
    ASSERT_TRUE(reader);

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::atomic<long> read{0};
    std::atomic<int> failed{0};
    std::vector<long> sent_by(SENDERS, 0);
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s) {
        threads.emplace_back([&, s] {
            auto sender = sender_in(server(0).port(), "s" + std::to_string(s), "lobby");
            if (!sender) {
                ++failed;
                return;
            }
            for (long n = 0; !stop && sent < max_lines; ++n) {
                // Bounded: the reader reads on, or stop comes.
                while (!stop && sent - read > MAX_LAG) std::this_thread::yield();
                if (ask(*sender, "sendall", long_text(n)) != "ok:message sent") {
                    ++failed;
                    return;
                }
                ++sent;
                sent_by[static_cast<std::size_t>(s)] = n + 1;
            }
        });
    }
    std::map<std::string, long> next_from;
    int out_of_order = 0;
    std::thread reading([&] {
        Message message;
        while (reader->receive(message)) {
            const std::size_t colon = message.payload.find(':', 6);  // after "lobby:"
            const std::string sender = message.payload.substr(6, colon - 6);
            if (sender == "fence") break;
            const long number = std::stol(message.payload.substr(colon + 1));
            if (number != next_from[sender]) ++out_of_order;
            next_from[sender] = number + 1;
            ++read;
        }
    });
    const bool cut = server(1).process().wait_for_stderr(
        "Receiver slow cut off: more than " + std::to_string(MAX_PENDING_DELIVERY_BYTES) +
            " bytes of deliveries pending\n",
        test_support::scaled(milliseconds(240000)));
    stop = true;
    for (auto& thread : threads) thread.join();
    send_fence("lobby");
    reading.join();

    EXPECT_TRUE(cut) << "sent " << sent.load();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(out_of_order, 0);
    for (int s = 0; s < SENDERS; ++s) {
        EXPECT_EQ(next_from["s" + std::to_string(s)], sent_by[static_cast<std::size_t>(s)]) << s;
    }
    EXPECT_TRUE(server(1).process().running());
}

bool send_all(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The most any subscribed client of Redis holds in its output buffer now;
// -1 when Redis does not answer.
long largest_subscriber_output(int redis_port) {
    const test_support::RespValue list =
        test_support::redis_command(redis_port, {"CLIENT", "LIST"});
    if (list.type != '$') return -1;
    long largest = 0;
    std::size_t start = 0;
    while (start < list.text.size()) {
        std::size_t end = list.text.find('\n', start);
        if (end == std::string::npos) end = list.text.size();
        const std::string client = list.text.substr(start, end - start);
        start = end + 1;
        const std::size_t sub = client.find(" sub=");
        const std::size_t omem = client.find(" omem=");
        if (sub == std::string::npos || omem == std::string::npos) continue;
        if (std::strtol(client.c_str() + sub + 5, nullptr, 10) == 0) continue;
        largest = std::max(largest, std::strtol(client.c_str() + omem + 6, nullptr, 10));
    }
    return largest;
}

// A sender on another server floods a room with many receivers here, far
// faster than their deliveries can be queued: the server reads every line
// from Redis all the same (Redis buffers nothing for it), and the lines of
// another room overtake the flood.
TEST_F(ClusterFaultTest, AFloodedRemoteRoomNeitherSwellsRedisNorHoldsUpAnother) {
    constexpr int RECEIVERS = 1000;
    constexpr int FLOODERS = 16;
    constexpr int LINES_EACH = 2500;
    // Far below Redis's limits on a subscriber's buffer (32 MiB at most,
    // 8 MiB for a minute), far above what a reader that keeps up leaves.
    constexpr long MOST_BUFFERED = 2L << 20;
    start_servers(2);

    std::vector<std::unique_ptr<Connection>> flooded;
    for (int i = 0; i < RECEIVERS; ++i) {
        flooded.push_back(receiver_in(server(1).port(), "r" + std::to_string(i), "flood"));
        ASSERT_TRUE(flooded.back()) << i;
    }
    auto quiet = receiver_in(server(1).port(), "bob", "quiet");
    ASSERT_TRUE(quiet);
    auto quiet_sender = sender_in(server(0).port(), "alice", "quiet");
    ASSERT_TRUE(quiet_sender);

    // The flooded receivers read on, so that only the fan-out lags.
    std::atomic<bool> stop{false};
    std::thread draining([&] {
        std::vector<pollfd> fds;
        for (const auto& receiver : flooded) fds.push_back({receiver->descriptor(), POLLIN, 0});
        char buffer[65536];
        while (!stop) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (pollfd& fd : fds) {
                if ((fd.revents & POLLIN) != 0)
                    (void)!recv(fd.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if ((fd.revents & (POLLHUP | POLLERR)) != 0) fd.fd = -1;
            }
        }
    });
    // Stops and joins the drain on every way out, a failed assertion too.
    struct Joined {
        std::thread* thread;
        std::atomic<bool>* stop;
        ~Joined() {
            *stop = true;
            thread->join();
        }
    } joined_draining{&draining, &stop};

    // Each flooder writes its lines without waiting for replies, and a
    // thread of its own reads the replies, so that it goes as fast as its
    // server publishes.
    std::vector<std::thread> flooders;
    std::atomic<int> flooders_done{0};
    for (int f = 0; f < FLOODERS; ++f) {
        flooders.emplace_back([&, f] {
            auto sender = sender_in(server(0).port(), "flooder" + std::to_string(f), "flood");
            if (!sender) return;
            std::thread replies([&] {
                char buffer[65536];
                long newlines = 0;
                while (newlines < LINES_EACH) {
                    const ssize_t got = recv(sender->descriptor(), buffer, sizeof(buffer), 0);
                    if (got <= 0) break;
                    newlines += std::count(buffer, buffer + got, '\n');
                }
            });
            std::string batch;
            for (int n = 0; n < LINES_EACH; ++n) {
                batch += "sendall:flood line " + std::to_string(n) + "\n";
                if (batch.size() > 16384 || n + 1 == LINES_EACH) {
                    if (!send_all(sender->descriptor(), batch)) break;
                    batch.clear();
                }
            }
            replies.join();
            ++flooders_done;
        });
    }
    long most_buffered = 0;
    while (flooders_done < FLOODERS) {
        most_buffered = std::max(most_buffered, largest_subscriber_output(redis().port()));
        std::this_thread::sleep_for(milliseconds(20));
    }
    for (auto& flooder : flooders) flooder.join();

    // Every flood line is published now, and most still wait for the fan-out.
    EXPECT_EQ(ask(*quiet_sender, "sendall", "still here"), "ok:message sent");
    EXPECT_EQ(chathub_test::next(*quiet), delivery("quiet", "alice", "still here"));
    most_buffered = std::max(most_buffered, largest_subscriber_output(redis().port()));
    EXPECT_LT(most_buffered, MOST_BUFFERED);
}

}  // namespace
}  // namespace cluster_test
