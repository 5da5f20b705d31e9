// MessageQueue: order, the one-second wait, ownership, the bound on the
// memory its pending deliveries hold, and the server-wide budget.
#include "message_queue.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "held_delivery.h"
#include "proc_stats.h"

namespace {

using test_support::holding;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The oldest message, taken alone, or null when none came within the wait.
SharedMessage take(MessageQueue& queue) {
    std::vector<SharedMessage> batch;
    if (queue.dequeue_batch(&batch, 1, 64 * 1024) == 0) return nullptr;
    return batch.at(0);
}

SharedMessage shared(const std::string& tag, const std::string& payload) {
    return std::make_shared<const Message>(tag, payload);
}

// A delivery whose line takes exactly size bytes.
SharedMessage line_of(std::size_t size) {
    return shared("delivery", std::string(size - std::string("delivery").size() - 2, 'x'));
}

// Taking one or a batch from an empty queue comes back empty after about
// DEQUEUE_WAIT_SECONDS: the receiver's handler rests its idle check on that
// wait, so here the clock is the point.
struct EmptyWaitCase {
    const char* name;
    // Takes from the queue; true when it came back with nothing.
    bool (*take_nothing)(MessageQueue& queue);
};

const EmptyWaitCase EMPTY_WAIT_CASES[] = {
    {"DequeueOne", [](MessageQueue& queue) { return take(queue) == nullptr; }},
    {"DequeueBatch",
     [](MessageQueue& queue) {
         std::vector<SharedMessage> batch;
         return queue.dequeue_batch(&batch, 256, 64 * 1024) == 0 && batch.empty();
     }},
};

void PrintTo(const EmptyWaitCase& c, std::ostream* out) { *out << c.name; }

class EmptyQueueWaitTest : public testing::TestWithParam<EmptyWaitCase> {};

TEST_P(EmptyQueueWaitTest, GivesNothingAfterAboutASecond) {
    MessageQueue queue;
    const auto start = Clock::now();
    EXPECT_TRUE(GetParam().take_nothing(queue));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, milliseconds(5000));
}

INSTANTIATE_TEST_SUITE_P(Takes, EmptyQueueWaitTest, testing::ValuesIn(EMPTY_WAIT_CASES),
                         [](const testing::TestParamInfo<EmptyWaitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(MessageQueueTest, MessagesComeOutInOrderThenNothing) {
    MessageQueue queue;
    for (const char* text : {"one", "two", "three"}) queue.enqueue(shared("delivery", text));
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
        queue.enqueue(shared("delivery", "late"));
    });
    const auto message = take(queue);
    producer.join();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->payload, "late");
}

// Several producers at once; each one's messages must come out once each,
// in its order. Paced producers post in bursts, at short gaps and at long
// ones, so that a consumer goes through every way of waiting (taken at
// once, spun, yielded, slept).
struct ProducersCase {
    const char* name;
    bool paced;
    std::size_t batch;  // the most taken at a time
};

const ProducersCase PRODUCERS_CASES[] = {
    {"AtOnceOneAtATime", false, 1},
    {"PacedThroughDequeueBatch", true, 7},
};

void PrintTo(const ProducersCase& c, std::ostream* out) { *out << c.name; }

class ProducersTest : public testing::TestWithParam<ProducersCase> {};

TEST_P(ProducersTest, EachProducersMessagesKeepTheirOrder) {
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 2000;
    const ProducersCase& c = GetParam();
    MessageQueue queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&queue, &c, p] {
            for (int n = 0; n < EACH; ++n) {
                queue.enqueue(shared(std::to_string(p), std::to_string(n)));
                if (!c.paced) continue;
                if (n % 500 == 499) {
                    std::this_thread::sleep_for(std::chrono::microseconds(2000));
                } else if (n % 50 >= 40) {
                    std::this_thread::sleep_for(std::chrono::microseconds(5 + 20 * p));
                }
            }
        });
    }
    int next[PRODUCERS] = {};
    std::vector<SharedMessage> batch;
    for (int taken = 0; taken < PRODUCERS * EACH;) {
        batch.clear();
        queue.dequeue_batch(&batch, c.batch, 64 * 1024);
        ASSERT_FALSE(batch.empty() || batch.front() == nullptr) << "after " << taken;
        for (const SharedMessage& message : batch) {
            const int p = std::stoi(message->tag);
            ASSERT_EQ(message->payload, std::to_string(next[p]++)) << "producer " << p;
        }
        taken += static_cast<int>(batch.size());
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(queue.size(), 0u);
    batch.clear();
    EXPECT_EQ(queue.dequeue_batch(&batch, c.batch, 64 * 1024), 0u)
        << "a count outlived its message";
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducersTest, testing::ValuesIn(PRODUCERS_CASES),
                         [](const testing::TestParamInfo<ProducersCase>& info) {
                             return std::string(info.param.name);
                         });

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

TEST(MessageQueueTest, MessagePassingTheBoundCutsTheQueueOffAndEmptiesIt) {
    constexpr std::size_t HELD = 1024;
    constexpr std::size_t FIT = MAX_PENDING_DELIVERY_BYTES / HELD;
    static_assert(FIT * HELD == MAX_PENDING_DELIVERY_BYTES, "messages fill the bound exactly");
    const SharedMessage message = holding(HELD);
    ASSERT_NE(message, nullptr);
    MessageQueue queue;
    for (std::size_t i = 0; i < FIT; ++i) {
        ASSERT_EQ(queue.enqueue(message), EnqueueResult::QUEUED) << i;
    }
    EXPECT_FALSE(queue.cut_off());  // exactly at the bound is within it
    EXPECT_EQ(queue.cut_cause(), CutCause::NONE);
    EXPECT_EQ(queue.size(), FIT);
    EXPECT_EQ(queue.pending_bytes(), MAX_PENDING_DELIVERY_BYTES);

    // One message more cuts it off; only that call says so. What was
    // pending is dropped at once, and nothing is handed out or accepted.
    EXPECT_EQ(queue.enqueue(shared("delivery", "")), EnqueueResult::CUT_OFF);
    EXPECT_TRUE(queue.cut_off());
    EXPECT_EQ(queue.cut_cause(), CutCause::OWN_BOUND);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.pending_bytes(), 0u);
    EXPECT_EQ(message.use_count(), 1);
    EXPECT_EQ(take(queue), nullptr);
    EXPECT_EQ(queue.enqueue(shared("delivery", "")), EnqueueResult::REFUSED);
    EXPECT_TRUE(queue.cut_off());
}

// The bound is on the heap that pending deliveries really hold, however long
// their lines: a line of a few bytes holds a hundred or more. A queue fed
// until it cuts itself off must have held about the bound, and never more.
class HeldMemoryTest : public testing::TestWithParam<std::size_t> {};

TEST_P(HeldMemoryTest, QueueFedUntilItIsCutOffHeldAboutItsBound) {
    if (!test_support::MEMORY_SHOWS_USE)
        GTEST_SKIP() << "the sanitizer's allocator hides the heap's use";
    const std::size_t text_size = GetParam();
    const std::size_t before = mallinfo2().uordblks;
    std::size_t peak = 0;
    std::size_t queued = 0;
    MessageQueue queue;
    // Bounded: a queue that counted only line bytes is cut off well within.
    while (queued < 4 * MAX_PENDING_DELIVERY_BYTES / (text_size + 1)) {
        if (queued % 256 == 0) peak = std::max(peak, mallinfo2().uordblks - before);
        // Each built apart, as a line to one user is.
        std::string text = std::to_string(queued);
        text.resize(text_size, 'x');
        if (queue.enqueue(shared("delivery", "r:s:" + text)) != EnqueueResult::QUEUED) break;
        ++queued;
    }
    EXPECT_TRUE(queue.cut_off()) << queued << " deliveries queued";
    EXPECT_LE(peak, MAX_PENDING_DELIVERY_BYTES + MAX_PENDING_DELIVERY_BYTES / 20);
    EXPECT_GE(peak, MAX_PENDING_DELIVERY_BYTES - MAX_PENDING_DELIVERY_BYTES / 5);
}

// Texts of a few bytes (held inside the string), of a usual chat line, and of
// the longest a sender can send.
INSTANTIATE_TEST_SUITE_P(TextSizes, HeldMemoryTest, testing::Values(1, 60, 246));

// The bound is on what is pending, not on what ever passed: a reader that
// keeps up is never cut off.
TEST(MessageQueueTest, BytesTakenOutAreNoLongerPending) {
    const SharedMessage message = line_of(64 * 1024);
    const std::size_t fit = MAX_PENDING_DELIVERY_BYTES / MessageQueue::footprint(*message);
    MessageQueue queue;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < fit; ++i)
            ASSERT_EQ(queue.enqueue(message), EnqueueResult::QUEUED);
        for (std::size_t i = 0; i < fit; ++i) ASSERT_NE(take(queue), nullptr);
        EXPECT_EQ(queue.pending_bytes(), 0u);
    }
    EXPECT_FALSE(queue.cut_off());
}

using Batch = std::vector<SharedMessage>;

std::vector<std::string> payloads(const Batch& batch) {
    std::vector<std::string> result;
    for (const auto& message : batch) result.push_back(message->payload);
    return result;
}

// Fills a queue with lines of 100 bytes named "0", "1", ... (payloads
// padded with x).
void fill(MessageQueue& queue, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::string payload = std::to_string(i);
        payload.resize(100 - std::string("delivery").size() - 2, 'x');
        ASSERT_EQ(queue.enqueue(shared("delivery", payload)), EnqueueResult::QUEUED);
    }
}

struct BatchCase {
    const char* name;
    std::size_t queued;
    std::size_t max_messages;
    std::size_t max_bytes;
    std::size_t taken;  // from the front, in order
};

// Lines of 100 bytes each.
const BatchCase BATCH_CASES[] = {
    {"TakesEverythingReady", 5, 256, 64 * 1024, 5},
    {"StopsAtTheMessageCount", 5, 3, 64 * 1024, 3},
    {"StopsBeforeTheLineThatPassesTheBytes", 5, 256, 350, 3},
    {"ExactlyAtTheBytesIsWithin", 5, 256, 300, 3},
    {"TakesTheFirstWhateverItsSize", 5, 256, 10, 1},
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

class DequeueBatchTest : public testing::TestWithParam<BatchCase> {};

TEST_P(DequeueBatchTest, TakesTheReadyMessagesInOrderWithinBothBounds) {
    const BatchCase& c = GetParam();
    MessageQueue queue;
    fill(queue, c.queued);
    Batch batch;
    ASSERT_EQ(queue.dequeue_batch(&batch, c.max_messages, c.max_bytes), c.taken);
    ASSERT_EQ(batch.size(), c.taken);
    for (std::size_t i = 0; i < c.taken; ++i) {
        EXPECT_EQ(batch[i]->payload.substr(0, std::to_string(i).size()), std::to_string(i));
    }
    // What was left is still ready and comes next: a rest whose posts were
    // lost would give nothing (after the idle wait) instead of its lines.
    EXPECT_EQ(queue.size(), c.queued - c.taken);
    if (c.taken == c.queued) return;
    Batch rest;
    EXPECT_EQ(queue.dequeue_batch(&rest, 256, 64 * 1024), c.queued - c.taken);
    EXPECT_EQ(rest.front()->payload.substr(0, std::to_string(c.taken).size()),
              std::to_string(c.taken));
}

INSTANTIATE_TEST_SUITE_P(Bounds, DequeueBatchTest, testing::ValuesIn(BATCH_CASES),
                         [](const testing::TestParamInfo<BatchCase>& info) {
                             return std::string(info.param.name);
                         });

// A producer appends under a room's mutex and posts after it has let go;
// until the post the consumer must not take the message, or its count would
// run ahead of the list.
TEST(DequeueBatchWaitTest, AMessageNotYetPostedIsLeftForItsPost) {
    MessageQueue queue;
    ASSERT_EQ(queue.append(shared("delivery", "first")), EnqueueResult::QUEUED);
    queue.post();
    ASSERT_EQ(queue.append(shared("delivery", "second")), EnqueueResult::QUEUED);
    Batch batch;
    EXPECT_EQ(queue.dequeue_batch(&batch, 256, 64 * 1024), 1u);
    EXPECT_EQ(payloads(batch), std::vector<std::string>{"first"});

    std::thread producer([&] {
        std::this_thread::sleep_for(milliseconds(200));
        queue.post();
    });
    batch.clear();
    EXPECT_EQ(queue.dequeue_batch(&batch, 256, 64 * 1024), 1u);
    producer.join();
    EXPECT_EQ(payloads(batch), std::vector<std::string>{"second"});
}

TEST(DequeueBatchWaitTest, BatchedBytesAreNoLongerPending) {
    constexpr std::size_t LINE = 64 * 1024;
    const SharedMessage message = line_of(LINE);
    const std::size_t fit = MAX_PENDING_DELIVERY_BYTES / MessageQueue::footprint(*message);
    MessageQueue queue;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < fit; ++i) {
            ASSERT_EQ(queue.enqueue(message), EnqueueResult::QUEUED);
        }
        std::size_t taken = 0;
        while (taken < fit) {
            Batch batch;
            const std::size_t n = queue.dequeue_batch(&batch, 256, 4 * LINE);
            ASSERT_GT(n, 0u);
            taken += n;
        }
    }
    EXPECT_FALSE(queue.cut_off());
}

}  // namespace

namespace {

// One sampled message at a time: its arrival comes out with it, in
// whichever batch takes it; a second sampled one while the first is queued
// goes unsampled, and a cut drops the sample with the messages.
TEST(MessageQueueSampleTest, ASampledMessagesArrivalComesOutWithIt) {
    const Clock::time_point first_arrival = Clock::now() - milliseconds(5);
    const Clock::time_point second_arrival = Clock::now();
    MessageQueue queue;
    EXPECT_EQ(queue.enqueue(shared("delivery", "before")), EnqueueResult::QUEUED);
    EXPECT_EQ(queue.append(shared("delivery", "sampled"), nullptr, &first_arrival),
              EnqueueResult::QUEUED);
    queue.post();
    EXPECT_EQ(queue.append(shared("delivery", "also sampled"), nullptr, &second_arrival),
              EnqueueResult::QUEUED);
    queue.post();

    std::vector<SharedMessage> batch;
    std::optional<DeliveryClock::time_point> arrival;
    ASSERT_EQ(queue.dequeue_batch(&batch, 1, 64 * 1024, &arrival), 1u);
    EXPECT_FALSE(arrival) << "the message before the sampled one came with an arrival";
    ASSERT_EQ(queue.dequeue_batch(&batch, 2, 64 * 1024, &arrival), 2u);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(*arrival, first_arrival);

    // The queue holds no sample now, so the next one is kept.
    EXPECT_EQ(queue.append(shared("delivery", "third"), nullptr, &second_arrival),
              EnqueueResult::QUEUED);
    queue.post();
    arrival.reset();
    ASSERT_EQ(queue.dequeue_batch(&batch, 1, 64 * 1024, &arrival), 1u);
    EXPECT_EQ(arrival, second_arrival);

    // A cut drops the sample: a later message of the same address cannot
    // bring an arrival that was never its own.
    EXPECT_EQ(queue.append(shared("delivery", "cut"), nullptr, &first_arrival),
              EnqueueResult::QUEUED);
    queue.post();
    EXPECT_TRUE(queue.cut_off_now(CutCause::BUDGET));
    EXPECT_FALSE(queue.cut_off_now(CutCause::BUDGET));
    arrival.reset();
    EXPECT_EQ(queue.dequeue_batch(&batch, 1, 64 * 1024, &arrival), 0u);
    EXPECT_FALSE(arrival);
}

}  // namespace
