// One sender joining new room names as fast as it can: each join leaves the
// room before, which its last member thus leaves, so the server frees it and
// its memory stays where it was, however many names pass.
#include <string>

#include "fault_fixture.h"

namespace fault_test {
namespace {

// Kept rooms of 12-byte names would take more than 30 MiB.
constexpr long ROOMS = 100000 / TIMEOUT_SCALE;
constexpr long BATCH = 1000;
constexpr long ALLOWED_GROWTH_KIB = 4 * 1024;

std::string room_name(long n) { return "churn" + std::to_string(n); }

TEST_F(FaultTest, JoiningThousandsOfRoomsLeavesTheServersMemoryWhereItWas) {
    auto reader = receiver_in("reader", "lobby");
    ASSERT_TRUE(reader);
    auto churner = sender_in("churner", "first");
    ASSERT_TRUE(churner);
    const long rss_before = test_support::proc_status_value(pid(), "VmRSS");

    for (long joined = 0; joined < ROOMS; joined += BATCH) {
        std::string batch;
        for (long n = joined; n < joined + BATCH; ++n) batch += "join:" + room_name(n) + "\n";
        ASSERT_TRUE(churner->send_raw(batch));
        for (long n = joined; n < joined + BATCH; ++n) {
            Message reply;
            ASSERT_TRUE(churner->receive(reply)) << "join " << n;
            ASSERT_EQ(reply.payload, "joined room " + room_name(n));
        }
    }
    // A room that was freed comes back new and empty on its next join, and
    // the room that was never left is still served.
    auto returning = sender_in("returning", room_name(0));
    ASSERT_TRUE(returning);
    EXPECT_EQ(test_support::request(*returning, Message("sendall", "anyone?"))->payload,
              "message sent");
    auto talker = sender_in("talker", "lobby");
    ASSERT_TRUE(talker);
    EXPECT_EQ(test_support::request(*talker, Message("sendall", "hello"))->payload, "message sent");
    EXPECT_EQ(next_line(*reader), "delivery:lobby:talker:hello");

    if (test_support::MEMORY_SHOWS_USE) {
        const long growth_kib = test_support::proc_status_value(pid(), "VmRSS") - rss_before;
        EXPECT_LT(growth_kib, ALLOWED_GROWTH_KIB) << ROOMS << " rooms joined";
    }
}

}  // namespace
}  // namespace fault_test
