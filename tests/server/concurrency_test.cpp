// Many senders and receivers joining, leaving, sending and vanishing at once,
// against a Server in this process, so that the ThreadSanitizer build sees
// every thread of the server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "server.h"
#include "test_support.h"

namespace chathub_test {
namespace {

constexpr int ROOMS = 3;
constexpr int SENDERS = 6;
constexpr int SENDER_ROUNDS = 25;
constexpr int LINES_PER_ROUND = 6;
// The last receiver shares its name with sender s0; senders name only the
// others in their lines to one user.
constexpr int RECEIVERS = 7;
constexpr int RECEIVER_ROUNDS = 15;
constexpr int READS_PER_ROUND = 40;
constexpr milliseconds QUIET{300};  // a receiver round ends after this long without a line

std::string room_name(int n) { return "r" + std::to_string(n % ROOMS); }
std::string receiver_name(int n) { return n == RECEIVERS - 1 ? "s0" : "u" + std::to_string(n); }

// A Server on a free port, serving on a thread of its own for the rest of
// the process, as main's does. Returns its port.
int start_server() {
    return test_support::on_free_port([](int port) {
        Server* server = new Server(port);  // lives as long as the process
        if (!server->start_listening()) {
            delete server;
            return false;
        }
        std::thread([server] { server->serve_forever(); }).detach();
        return true;
    });
}

void run_sender(int port, int s) {
    const std::string name = "s" + std::to_string(s);
    std::unique_ptr<Connection> connection;
    long sequence = 0;
    for (int round = 0; round < SENDER_ROUNDS; ++round) {
        if (!connection) connection = logged_in(port, "slogin", name);
        ASSERT_TRUE(connection);
        const std::string room = room_name(s + round);
        ASSERT_EQ(ask(*connection, "join", room), "ok:joined room " + room);
        for (int i = 0; i < LINES_PER_ROUND; ++i) {
            const std::string text = std::to_string(sequence++);
            if (i % 3 == 2) {
                const std::string to = receiver_name((s + i + round) % (RECEIVERS - 1));
                ASSERT_EQ(ask(*connection, "senduser", to + ":" + text), "ok:message sent");
            } else {
                ASSERT_EQ(ask(*connection, "sendall", text), "ok:message sent");
            }
        }
        if (round % 8 == 7) {
            ASSERT_EQ(ask(*connection, "quit", "bye"), "ok:bye!");
            connection.reset();
        } else if (round % 2 == 1) {
            ASSERT_EQ(ask(*connection, "leave", "bye"), "ok:left room " + room);
        }  // otherwise the next join moves it
    }
}

void run_receiver(int port, int r, long* deliveries) {
    const std::string name = receiver_name(r);
    for (int round = 0; round < RECEIVER_ROUNDS; ++round) {
        const std::string room = room_name(r + round);
        auto connection = receiver_in(port, name, room);
        ASSERT_TRUE(connection);
        if (round % 3 == 2) continue;  // vanishes without reading
        if (round % 3 == 1) connection->send_raw("join:elsewhere\nnoise\n");
        test_support::set_receive_timeout(connection->descriptor(), QUIET);
        std::map<std::string, long> last;  // the latest number from each sender
        Message delivery;
        for (int i = 0; i < READS_PER_ROUND && connection->receive(delivery); ++i) {
            ++*deliveries;
            ASSERT_EQ(delivery.tag, "delivery");
            const std::vector<std::string> fields = delivery.split_payload();
            ASSERT_EQ(fields.size(), 3u) << delivery.payload;
            EXPECT_EQ(fields[0], room);
            EXPECT_NE(fields[1], name) << "a line sent to all reached its sender's name";
            const long number = std::stol(fields[2]);
            auto seen = last.find(fields[1]);
            if (seen != last.end()) {
                EXPECT_GT(number, seen->second) << "from " << fields[1];
            }
            last[fields[1]] = number;
        }
    }
}

TEST(ConcurrencyTest, ManyClientsJoiningLeavingAndSendingAtOnce) {
    const int port = start_server();
    ASSERT_GT(port, 0);
    std::vector<long> deliveries(RECEIVERS, 0);
    std::vector<std::thread> threads;
    for (int r = 0; r < RECEIVERS; ++r) {
        threads.emplace_back(run_receiver, port, r, &deliveries[r]);
    }
    for (int s = 0; s < SENDERS; ++s) threads.emplace_back(run_sender, port, s);
    for (std::thread& t : threads) t.join();
    long total = 0;
    for (const long count : deliveries) total += count;
    EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace chathub_test
