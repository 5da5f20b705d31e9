// A receiver that stops reading while its room is busy is cut off once its
// pending deliveries pass the bound and released at once, though its client
// neither reads nor closes; the rest of the room is unaffected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "message_queue.h"

namespace chathub_test {
namespace {

// The longest names and text that fit the server's line limit, so that every
// delivery line is as long as it gets.
const std::string ROOM(SERVER_LINE_LIMIT - 1 - std::string("join:").size(), 'r');
const std::string SENDER_NAMES[] = {
    std::string(SERVER_LINE_LIMIT - 2 - std::string("slogin:").size(), 's') + "1",
    std::string(SERVER_LINE_LIMIT - 2 - std::string("slogin:").size(), 's') + "2",
};
constexpr std::size_t TEXT_SIZE = SERVER_LINE_LIMIT - 1 - 8;  // after "sendall:"
const std::size_t DELIVERY_LINE =
    std::string("delivery:").size() + ROOM.size() + 1 + SENDER_NAMES[0].size() + 1 + TEXT_SIZE + 1;

// Four times the bound in deliveries to every member, so that a server that
// kept them all for the stalled receiver would show it in its memory.
const long LINES_PER_SENDER = static_cast<long>(4 * MAX_PENDING_DELIVERY_BYTES / DELIVERY_LINE / 2);
constexpr int BATCH = 250;
// The reading receiver may fall this many lines behind before the senders
// wait for it, well inside the bound.
constexpr long MAX_LAG = 4000;

std::string text_for(long n) {
    std::string text = std::to_string(n);
    return text + std::string(TEXT_SIZE - text.size(), 'x');
}

class SlowReceiverTest : public ChathubTest {};

TEST_F(SlowReceiverTest, StalledReceiverIsCutOffAndReleasedWhileTheRoomGoesOn) {
    const pid_t pid = server().process().pid();
    auto slow = stalled_receiver_in(port(), "slow", ROOM);
    auto reader = receiver_in(port(), "reader", ROOM);
    ASSERT_TRUE(slow && reader);
    settled_thread_count(pid);
    const long tasks_with_both = task_count(pid);
    const long descriptors_with_both = descriptor_count(pid);
    const long rss_before = proc_status_value(pid, "VmRSS");

    std::atomic<long> sent{0};
    std::atomic<long> read{0};
    std::atomic<bool> failed{false};
    std::thread reading([&] {
        long expected[2] = {0, 0};
        Message delivery;
        while (read < 2 * LINES_PER_SENDER && reader->receive(delivery)) {
            const std::vector<std::string> fields = delivery.split_payload();
            const int from = fields.size() == 3 && fields[1] == SENDER_NAMES[1] ? 1 : 0;
            if (fields.size() != 3 || fields[2] != text_for(expected[from]++)) {
                ADD_FAILURE() << "unexpected delivery " << delivery.payload.substr(0, 40);
                break;
            }
            ++read;
        }
        failed = read < 2 * LINES_PER_SENDER;
    });
    std::vector<std::thread> senders;
    for (const std::string& name : SENDER_NAMES) {
        senders.emplace_back([&, name] {
            auto connection = sender_in(port(), name, ROOM);
            if (!connection) return;
            for (long n = 0; n < LINES_PER_SENDER && !failed;) {
                const auto deadline = test_support::Clock::now() + milliseconds(20000);
                while (sent - read > MAX_LAG && !failed && test_support::Clock::now() < deadline) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
                const long count = std::min<long>(BATCH, LINES_PER_SENDER - n);
                std::string batch;
                for (long i = 0; i < count; ++i) batch += "sendall:" + text_for(n + i) + "\n";
                ASSERT_TRUE(connection->send_raw(batch));
                for (long i = 0; i < count; ++i) ASSERT_EQ(next(*connection), "ok:message sent");
                n += count;
                sent += count;
            }
        });
    }
    for (std::thread& t : senders) t.join();
    reading.join();

    EXPECT_EQ(read, 2 * LINES_PER_SENDER);

    // The stalled client has neither read nor closed, so its handler has
    // been blocked in a write since before the cut. It must end all the
    // same, within moments: its thread and its descriptor go (the senders'
    // are gone too, the reader's stay), and the line naming it is written.
    const std::string cut_off =
        "Receiver slow cut off: more than 8388608 bytes of deliveries pending\n";
    EXPECT_TRUE(server().process().wait_for_stderr(cut_off, milliseconds(5000)));
    EXPECT_TRUE(wait_for_counts_at_most(pid, tasks_with_both - 1, descriptors_with_both - 1,
                                        milliseconds(5000)))
        << "threads " << task_count(pid) << " (" << tasks_with_both << " with both receivers), "
        << "descriptors " << descriptor_count(pid) << " (" << descriptors_with_both << ")";

    // The room goes on without it.
    {
        auto late = sender_in(port(), "late", ROOM);
        ASSERT_TRUE(late);
        ASSERT_EQ(ask(*late, "sendall", "after"), "ok:message sent");
        Message delivery;
        ASSERT_TRUE(reader->receive(delivery));
        EXPECT_EQ(delivery.payload, ROOM + ":late:after");
    }

    // Once the client reads again it gets what was written before the cut,
    // and then the end of its connection.
    std::size_t lines = 0;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(slow->descriptor(), buf, sizeof(buf))) > 0) {
        lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
    }
    EXPECT_EQ(n, 0) << "the server did not close the stalled receiver";
    EXPECT_LT(lines, static_cast<std::size_t>(2 * LINES_PER_SENDER));
    EXPECT_EQ(server().process().stderr_text(), cut_off);

    if (test_support::MEMORY_SHOWS_USE) {
        // Kept deliveries would take more than four times the bound; cut
        // off, the stalled receiver held at most one.
        const long peak_growth_kib = proc_status_value(pid, "VmHWM") - rss_before;
        EXPECT_LT(peak_growth_kib, static_cast<long>(3 * MAX_PENDING_DELIVERY_BYTES / 1024));
    }
}

}  // namespace
}  // namespace chathub_test
