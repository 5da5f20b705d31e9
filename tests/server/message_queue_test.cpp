// MessageQueue: order, the one-second wait, ownership, and the bound on
// pending bytes.
#include "message_queue.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::unique_ptr<Message> take(MessageQueue& queue) {
    return std::unique_ptr<Message>(queue.dequeue());
}

// A delivery whose line takes exactly size bytes.
Message* line_of(std::size_t size) {
    return new Message("delivery", std::string(size - std::string("delivery").size() - 2, 'x'));
}

TEST(MessageQueueTest, EmptyQueueGivesNothingAfterAboutASecond) {
    MessageQueue queue;
    const auto start = Clock::now();
    EXPECT_EQ(take(queue), nullptr);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, milliseconds(5000));
}

TEST(MessageQueueTest, MessagesComeOutInOrderThenNothing) {
    MessageQueue queue;
    for (const char* text : {"one", "two", "three"}) queue.enqueue(new Message("delivery", text));
    for (const char* text : {"one", "two", "three"}) {
        const auto message = take(queue);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->payload, text);
    }
    EXPECT_EQ(take(queue), nullptr);
}

TEST(MessageQueueTest, MessageAppendedDuringTheWaitEndsIt) {
    MessageQueue queue;
    std::thread producer([&] {
        std::this_thread::sleep_for(milliseconds(200));
        queue.enqueue(new Message("delivery", "late"));
    });
    const auto message = take(queue);
    producer.join();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->payload, "late");
}

TEST(MessageQueueTest, EachProducersMessagesKeepTheirOrder) {
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 2000;
    MessageQueue queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&queue, p] {
            for (int n = 0; n < EACH; ++n) {
                queue.enqueue(new Message(std::to_string(p), std::to_string(n)));
            }
        });
    }
    int next[PRODUCERS] = {};
    for (int i = 0; i < PRODUCERS * EACH; ++i) {
        const auto message = take(queue);
        ASSERT_NE(message, nullptr) << "after " << i;
        const int p = std::stoi(message->tag);
        EXPECT_EQ(message->payload, std::to_string(next[p]++));
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(queue.size(), 0u);
}

// In the plain build the heap shows the messages freed; the ASan build's
// leak check fails the test if they are not.
TEST(MessageQueueTest, DestroyingAQueueDeletesWhatItHolds) {
    const std::size_t before = mallinfo2().uordblks;
    {
        MessageQueue queue;
        for (int i = 0; i < 1000; ++i) queue.enqueue(line_of(4096));
        EXPECT_EQ(queue.size(), 1000u);
    }
    EXPECT_LT(mallinfo2().uordblks, before + 100 * 1024);
}

TEST(MessageQueueTest, MessagePassingTheBoundCutsTheQueueOff) {
    constexpr std::size_t LINE = 1024;
    constexpr std::size_t FIT = MAX_PENDING_DELIVERY_BYTES / LINE;
    static_assert(FIT * LINE == MAX_PENDING_DELIVERY_BYTES, "lines fill the bound exactly");
    MessageQueue queue;
    for (std::size_t i = 0; i < FIT; ++i) {
        ASSERT_EQ(queue.enqueue(line_of(LINE)), EnqueueResult::QUEUED) << i;
    }
    EXPECT_FALSE(queue.cut_off());  // exactly at the bound is within it
    EXPECT_EQ(queue.size(), FIT);

    // One line more cuts it off; only that call says so, which is when the
    // room shuts the receiver's socket down.
    EXPECT_EQ(queue.enqueue(new Message("delivery", "")), EnqueueResult::CUT_OFF);
    EXPECT_TRUE(queue.cut_off());
    EXPECT_EQ(queue.size(), FIT);

    // Taking messages out does not undo the cut, and nothing is accepted.
    for (int i = 0; i < 10; ++i) take(queue);
    EXPECT_EQ(queue.enqueue(new Message("delivery", "")), EnqueueResult::REFUSED);
    EXPECT_TRUE(queue.cut_off());
    EXPECT_EQ(queue.size(), FIT - 10);
}

// The bound is on what is pending, not on what ever passed: a reader that
// keeps up is never cut off.
TEST(MessageQueueTest, BytesTakenOutAreNoLongerPending) {
    constexpr std::size_t LINE = 64 * 1024;
    constexpr std::size_t FIT = MAX_PENDING_DELIVERY_BYTES / LINE;
    MessageQueue queue;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < FIT; ++i) queue.enqueue(line_of(LINE));
        for (std::size_t i = 0; i < FIT; ++i) ASSERT_NE(take(queue), nullptr);
    }
    EXPECT_FALSE(queue.cut_off());
}

}  // namespace
