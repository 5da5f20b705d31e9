// Receivers that stop reading while short lines pile up for them: each holds
// at most its bound in the server's memory, however short the lines, the
// server-wide budget holds them all together, and the memory goes back to
// the system once they are cut off. A receiver that reads is never touched.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "message_queue.h"

namespace fault_test {
namespace {

constexpr long KIB_PER_MIB = 1024;
constexpr long BOUND_MIB = static_cast<long>(MAX_PENDING_DELIVERY_BYTES >> 20);
constexpr int BATCH = 1000;

using test_support::proc_status_value;

std::string stalled_name(int n) { return "slow" + std::to_string(n); }

// The start of the line for any cut, and the whole cause of each kind.
std::string cut_off_line(const std::string& name) { return "Receiver " + name + " cut off: "; }
const char* const OWN_BOUND_CAUSE = " cut off: more than 8388608 bytes of deliveries pending\n";
const char* const BUDGET_CAUSE =
    " cut off: the deliveries pending for all receivers passed the server's budget of 8388608 "
    "bytes (--delivery-memory), and its ";

class StalledReceiversTest : public FaultTest {
  protected:
    // Receivers that log in, join the room and never read again; their tiny
    // receive buffers keep the backlog on the server.
    void stall_receivers(int count, const std::string& room) {
        for (int n = 0; n < count; ++n) {
            m_stalled.push_back(stalled_receiver_in(stalled_name(n), room));
            ASSERT_NE(m_stalled.back(), nullptr) << stalled_name(n);
        }
    }

    // True once the server has written the cut-off line of every one of the
    // first count stalled receivers.
    bool all_cut_off(int count) {
        process().wait_for_stderr("", milliseconds(0));
        for (int n = 0; n < count; ++n) {
            if (process().stderr_text().find(cut_off_line(stalled_name(n))) == std::string::npos) {
                return false;
            }
        }
        return true;
    }

    // Sends lines to the stalled receivers by name, round robin, BATCH at a
    // time with their replies read, until all are cut off or max_lines have
    // gone; also one line for everyone in every batch when a reader is
    // given. The lines sent.
    long send_until_cut_off(Connection& sender, int count, long max_lines, Connection* reader) {
        long sent = 0;
        while (sent < max_lines && !all_cut_off(count)) {
            std::string batch;
            for (int i = 0; i < BATCH; ++i) {
                batch += "senduser:" + stalled_name(static_cast<int>((sent + i) % count)) + ":" +
                         std::to_string(sent + i) + "\n";
            }
            if (reader != nullptr) batch += "sendall:" + std::to_string(sent) + "\n";
            EXPECT_TRUE(sender.send_raw(batch));
            for (int i = 0; i < BATCH + (reader != nullptr ? 1 : 0); ++i) {
                Message reply;
                if (!sender.receive(reply) || reply.payload != "message sent") {
                    ADD_FAILURE() << "no reply to line " << sent + i;
                    return sent;
                }
            }
            if (reader != nullptr) {
                EXPECT_EQ(next_line(*reader), "delivery:lobby:sender:" + std::to_string(sent));
            }
            sent += BATCH;
        }
        return sent;
    }

    std::vector<std::unique_ptr<Connection>> m_stalled;
};

// Ten stalled receivers of the shortest lines a sender can address to them:
// a line of about 15 bytes holds about 112 in a queue, so a bound counted in
// line bytes would let each hold seven times its bound.
TEST_F(StalledReceiversTest, TenStalledReceiversOfShortLinesHoldTheirBoundsAndGiveItBack) {
    const int stalled = 10 / TIMEOUT_SCALE;
    stall_receivers(stalled, "lobby");
    auto sender = sender_in("sender", "lobby");
    ASSERT_TRUE(sender);
    const long rss_before = proc_status_value(pid(), "VmRSS");

    // Each takes about 200,000 lines to be cut off (its socket's buffers
    // hold the first hundred thousand); a bound on line bytes would take
    // more than half a million.
    const long sent = send_until_cut_off(*sender, stalled, 450000L * stalled, nullptr);
    EXPECT_TRUE(all_cut_off(stalled)) << sent << " lines sent\n" << process().stderr_text();
    EXPECT_EQ(test_support::count_of(process().stderr_text(), OWN_BOUND_CAUSE),
              static_cast<std::size_t>(stalled))
        << process().stderr_text();

    // Their threads and descriptors go, and the memory goes back to the
    // system (the sender's stay).
    sender.reset();
    m_stalled.clear();
    test_support::ProcStats seen;
    EXPECT_TRUE(back_to_baseline(&seen))
        << seen.threads << " threads, " << seen.descriptors << " descriptors";
    if (test_support::MEMORY_SHOWS_USE) {
        const long peak_growth_mib = (proc_status_value(pid(), "VmHWM") - rss_before) / KIB_PER_MIB;
        EXPECT_LE(peak_growth_mib, stalled * BOUND_MIB * 5 / 4);
        const long left_mib = (proc_status_value(pid(), "VmRSS") - rss_before) / KIB_PER_MIB;
        EXPECT_LE(left_mib, BOUND_MIB) << "peak growth " << peak_growth_mib << " MiB";
    }
}

constexpr int BUDGET_MIB = BOUND_MIB;

class ServerDeliveryBudgetTest : public StalledReceiversTest {
  protected:
    std::vector<std::string> server_options() override {
        return {"--delivery-memory", std::to_string(BUDGET_MIB) + "M"};
    }
};

// Four stalled receivers with a budget of one receiver's bound: they are cut
// off (largest backlog first) when they hold it between them, long before
// each holds its own bound, while a receiver that reads gets every line.
TEST_F(ServerDeliveryBudgetTest, StalledReceiversAreCutOffWithinTheBudgetAndAReaderGoesOn) {
    constexpr int STALLED = 4;
    auto reader = receiver_in("reader", "lobby");
    ASSERT_TRUE(reader);
    stall_receivers(STALLED, "lobby");
    auto sender = sender_in("sender", "lobby");
    ASSERT_TRUE(sender);
    const long rss_before = proc_status_value(pid(), "VmRSS");

    const long sent = send_until_cut_off(*sender, STALLED, 450000L * STALLED, reader.get());
    EXPECT_TRUE(all_cut_off(STALLED)) << sent << " lines sent\n" << process().stderr_text();
    // The budget made the cuts and the lines say so; only the last of them,
    // alone with the budget's worth, may meet its own bound (of the same
    // size) first.
    EXPECT_GE(test_support::count_of(process().stderr_text(), BUDGET_CAUSE),
              static_cast<std::size_t>(STALLED - 1))
        << process().stderr_text();
    EXPECT_EQ(test_support::request(*sender, Message("sendall", "after"))->payload, "message sent");
    EXPECT_EQ(next_line(*reader), "delivery:lobby:sender:after");
    if (test_support::MEMORY_SHOWS_USE) {
        const long peak_growth_mib = (proc_status_value(pid(), "VmHWM") - rss_before) / KIB_PER_MIB;
        EXPECT_LE(peak_growth_mib, BUDGET_MIB * 2);
    }
}

}  // namespace
}  // namespace fault_test
