// Hundreds of receivers with large backlogs vanish at once in the middle of
// a flood. Their handlers end while deliveries for them are still queued, and
// new connections (which may be given the same descriptor numbers) arrive
// at once: nothing meant for a gone connection may reach another one, and
// newcomers to the flooded room get exactly what was swept after they joined.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"

namespace fault_test {
namespace {

constexpr int VANISHING = TIMEOUT_SCALE > 1 ? 150 : 300;
constexpr int FLOODERS = 4;
// Lines each flooder has had answered before the receivers vanish, and
// after. With the padding every vanishing receiver has hundreds of
// kilobytes pending, far more than its socket holds.
constexpr int LINES_BEFORE = 150;
constexpr int LINES_AFTER = 100;
constexpr std::size_t PADDING = 230;  // the longest line the server reads whole
constexpr int NEWCOMERS = VANISHING;
constexpr int FLOOD_NEWCOMERS = TIMEOUT_SCALE > 1 ? 10 : 20;
constexpr int CALM_LINES = 100;

struct Flooder {
    std::unique_ptr<Connection> connection;
    std::atomic<int> issued{0};  // lines written whole
    std::atomic<int> done{0};    // lines answered
    std::atomic<bool> failed{false};
};

// A newcomer to the flooded room and what it knew of each flooder when it
// joined.
struct FloodNewcomer {
    std::unique_ptr<Connection> connection;
    int answered_before_join[FLOODERS];
    int issued_before_welcome[FLOODERS];
};

TEST_F(FaultTest, ReceiversThatVanishMidFloodLeaveNothingForNewcomers) {
    std::vector<std::unique_ptr<Connection>> vanishing;
    for (int i = 0; i < VANISHING; ++i) {
        auto r = stalled_receiver_in("gone" + std::to_string(i), "flood");
        ASSERT_NE(r, nullptr);
        vanishing.push_back(std::move(r));
    }

    Flooder flooders[FLOODERS];
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int f = 0; f < FLOODERS; ++f) {
        flooders[f].connection = sender_in("flooder" + std::to_string(f), "flood");
        ASSERT_NE(flooders[f].connection, nullptr);
    }
    for (int f = 0; f < FLOODERS; ++f) {
        threads.emplace_back([&stop, &flooder = flooders[f], f] {
            const std::string padding(PADDING, 'p');
            for (int k = 1; !stop.load(); ++k) {
                const Message line(
                    "sendall", "~" + std::to_string(f) + "." + std::to_string(k) + "~" + padding);
                if (!flooder.connection->send(line)) break;
                flooder.issued.store(k);
                Message reply;
                if (!flooder.connection->receive(reply) || reply.payload != "message sent") break;
                flooder.done.store(k);
            }
            flooder.failed.store(!stop.load());
        });
    }
    // A failed assertion returns early: stop the flood and wait for it.
    std::vector<int> flooder_fds;
    for (const Flooder& f : flooders) flooder_fds.push_back(f.connection->descriptor());
    std::vector<std::unique_ptr<ThreadStopper>> stoppers;
    for (std::thread& t : threads)
        stoppers.push_back(std::make_unique<ThreadStopper>(&t, flooder_fds, &stop));
    const auto all_done = [&](int lines) {
        const auto deadline = test_support::Clock::now() + RELEASE_TIMEOUT * 4;
        for (;;) {
            bool reached = true;
            for (const Flooder& f : flooders) {
                if (f.done.load() < lines) reached = false;
                if (f.failed.load()) return false;
            }
            if (reached) return true;
            if (test_support::Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
    };
    ASSERT_TRUE(all_done(LINES_BEFORE));

    // All at once: most reset, the rest closed.
    for (std::size_t i = 0; i < vanishing.size(); ++i) {
        if (i % 3 != 0) reset_on_close(vanishing[i]->descriptor());
        vanishing[i].reset();
    }

    // Newcomers while the flood goes on and the gone handlers wind down.
    std::vector<std::unique_ptr<Connection>> calm;
    for (int i = 0; i < NEWCOMERS; ++i) {
        calm.push_back(receiver_in("calm" + std::to_string(i), "calm"));
        ASSERT_NE(calm.back(), nullptr);
    }
    std::vector<FloodNewcomer> newcomers(FLOOD_NEWCOMERS);
    for (FloodNewcomer& n : newcomers) {
        n.connection = test_support::login(port(), "rlogin", "newcomer");
        ASSERT_NE(n.connection, nullptr);
        for (int f = 0; f < FLOODERS; ++f) n.answered_before_join[f] = flooders[f].done.load();
        const auto reply = test_support::request(*n.connection, Message("join", "flood"));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->payload, "welcome");
        for (int f = 0; f < FLOODERS; ++f) n.issued_before_welcome[f] = flooders[f].issued.load();
    }
    auto calm_sender = sender_in("calmsender", "calm");
    ASSERT_NE(calm_sender, nullptr);
    for (int k = 0; k < CALM_LINES; ++k) {
        const auto reply =
            test_support::request(*calm_sender, Message("sendall", "~c~" + std::to_string(k)));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->payload, "message sent");
    }
    ASSERT_TRUE(all_done(LINES_BEFORE + LINES_AFTER));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    for (const Flooder& f : flooders) EXPECT_FALSE(f.failed.load());

    // The calm room hears its own sender and nothing else. Every flooder has
    // had its last reply, so whatever it could have put in a calm queue is
    // queued ahead of this last line, which each queue hands out in order.
    const auto last = test_support::request(*calm_sender, Message("sendall", "~end~"));
    ASSERT_TRUE(last.has_value());
    for (std::size_t i = 0; i < calm.size(); ++i) {
        for (int k = 0; k < CALM_LINES; ++k) {
            ASSERT_EQ(next_line(*calm[i]), "delivery:calm:calmsender:~c~" + std::to_string(k))
                << "calm receiver " << i;
        }
        ASSERT_EQ(next_line(*calm[i]), "delivery:calm:calmsender:~end~") << "calm receiver " << i;
        test_support::set_receive_timeout(calm[i]->descriptor(), milliseconds(1));
        ASSERT_EQ(next_line(*calm[i]), "<none>") << "calm receiver " << i;
    }

    // A newcomer to the flood gets, from each flooder, every line issued
    // after its welcome, none answered before its join, in order. (The line
    // being written as the welcome came may have been swept either side.)
    for (FloodNewcomer& n : newcomers) {
        std::vector<int> last(FLOODERS, 0);
        std::vector<int> count(FLOODERS, 0);
        const auto heard_all = [&] {
            for (int f = 0; f < FLOODERS; ++f) {
                if (last[static_cast<std::size_t>(f)] < flooders[f].issued.load()) return false;
            }
            return true;
        };
        for (;;) {
            // Once every flooder's last line is in, nothing else may follow.
            if (heard_all())
                test_support::set_receive_timeout(n.connection->descriptor(), milliseconds(1));
            const std::string line = next_line(*n.connection);
            if (line == "<none>") break;
            const std::string prefix = "delivery:flood:flooder";
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
            const int f = line[prefix.size()] - '0';
            ASSERT_TRUE(f >= 0 && f < FLOODERS) << line;
            const int k = std::atoi(line.c_str() + line.find('.') + 1);
            ASSERT_EQ(line.substr(line.find(':', prefix.size()) + 1),
                      "~" + std::to_string(f) + "." + std::to_string(k) + "~" +
                          std::string(PADDING, 'p'));
            ASSERT_GT(k, n.answered_before_join[f])
                << line << ": answered before the join was sent";
            ASSERT_GT(k, last[static_cast<std::size_t>(f)]) << line << ": again or out of order";
            last[static_cast<std::size_t>(f)] = k;
            if (k >= n.issued_before_welcome[f] + 2) ++count[static_cast<std::size_t>(f)];
        }
        for (int f = 0; f < FLOODERS; ++f) {
            const int issued = flooders[f].issued.load();
            EXPECT_EQ(last[static_cast<std::size_t>(f)], issued) << "flooder " << f;
            EXPECT_EQ(count[static_cast<std::size_t>(f)],
                      std::max(0, issued - n.issued_before_welcome[f] - 1))
                << "flooder " << f << ": lines issued after the welcome are missing";
        }
    }

    calm.clear();
    newcomers.clear();
    calm_sender.reset();
    for (Flooder& f : flooders) f.connection.reset();
    test_support::ProcStats seen;
    EXPECT_TRUE(back_to_baseline(&seen))
        << "the server holds " << seen.descriptors << " descriptors and " << seen.threads
        << " threads, against " << baseline().descriptors << " and " << baseline().threads;
}

}  // namespace
}  // namespace fault_test
