// DeliveryBudget: the server-wide bound on what the receivers' queues hold
// together, and the cut of the largest backlog when it is passed.
#include "delivery_budget.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "held_delivery.h"
#include "message_queue.h"
#include "socket_stream.h"

namespace {

using test_support::holding;

constexpr std::size_t HELD = 1024;

void fill(MessageQueue& queue, const SharedMessage& message, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(queue.enqueue(message), EnqueueResult::QUEUED) << i;
    }
}

TEST(DeliveryBudgetTest, QueuesChargeWhatTheyHoldAndReleaseItAsItGoes) {
    const SharedMessage message = holding(HELD);
    ASSERT_NE(message, nullptr);
    DeliveryBudget budget(1 << 20);
    {
        MessageQueue first(&budget);
        MessageQueue second(&budget);
        fill(first, message, 10);
        fill(second, message, 5);
        EXPECT_EQ(budget.charged(), 15 * HELD);
        std::vector<SharedMessage> batch;
        EXPECT_EQ(first.dequeue_batch(&batch, 4, 64 * 1024), 4u);
        EXPECT_EQ(first.dequeue_batch(&batch, 1, 64 * 1024), 1u);
        EXPECT_EQ(budget.charged(), 10 * HELD);
        // A queue that goes releases what it still held.
    }
    EXPECT_EQ(budget.charged(), 0u);
}

// Passing the budget cuts off the queue with the largest backlog, which need
// not be the one whose delivery passed it; the others go on.
TEST(DeliveryBudgetTest, PassingTheBudgetCutsOffTheLargestBacklog) {
    const SharedMessage message = holding(HELD);
    ASSERT_NE(message, nullptr);
    DeliveryBudget budget(100 * HELD);
    MessageQueue largest(&budget);
    MessageQueue smaller(&budget);
    MessageQueue passing(&budget);
    fill(largest, message, 60);
    fill(smaller, message, 30);
    fill(passing, message, 10);
    EXPECT_FALSE(largest.cut_off());  // exactly at the budget is within it

    EXPECT_EQ(passing.enqueue(message), EnqueueResult::QUEUED);
    EXPECT_TRUE(largest.cut_off());
    EXPECT_EQ(largest.cut_cause(), CutCause::BUDGET);
    EXPECT_EQ(largest.size(), 0u);
    EXPECT_FALSE(smaller.cut_off());
    EXPECT_FALSE(passing.cut_off());
    EXPECT_EQ(budget.charged(), 41 * HELD);
    EXPECT_EQ(largest.enqueue(message), EnqueueResult::REFUSED);
    EXPECT_EQ(smaller.enqueue(message), EnqueueResult::QUEUED);
}

// A queue cut off, by its own bound or by the budget, aborts its consumer's
// stream, so that a handler blocked writing to a client that stopped
// reading is released; the client sees the end of the stream.
TEST(DeliveryBudgetTest, ACutAbortsTheConsumersStream) {
    const SharedMessage message = holding(HELD);
    ASSERT_NE(message, nullptr);
    for (const bool by_budget : {false, true}) {
        SCOPED_TRACE(by_budget ? "cut by the budget" : "cut by its own bound");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            SocketStream consumer(fds[0]);
            DeliveryBudget budget(by_budget ? 10 * HELD : 1u << 30);
            MessageQueue queue(&budget, &consumer);
            fill(queue, message, by_budget ? 10 : MAX_PENDING_DELIVERY_BYTES / HELD);
            char byte;
            EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), -1);  // still open
            // Over the budget the delivery is queued, and then the queue,
            // the only one and so the largest, is cut off.
            EXPECT_EQ(queue.enqueue(message),
                      by_budget ? EnqueueResult::QUEUED : EnqueueResult::CUT_OFF);
            EXPECT_TRUE(queue.cut_off());
            EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);
        }
        close(fds[1]);
    }
}

}  // namespace
