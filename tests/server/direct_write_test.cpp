// Direct writes: producers that write a delivery to the consumer's socket
// themselves, while the consumer sleeps, and a consumer that writes the
// rest. The socket must see every line once, whole, in the queue's order,
// whoever wrote it and however little the socket took at a time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "message_queue.h"
#include "socket_stream.h"

namespace {

using Batch = std::vector<SharedMessage>;

// The bytes message takes on the wire.
std::string line(const Message& message) {
    std::string bytes;
    Connection::append_line(message, &bytes);
    return bytes;
}

// A connected pair: the queue's consumer writes to `stream`, the test reads
// `peer`. The writing side's buffer is small, so that a burst fills it.
class DirectWriteTest : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const int small = 4096;
        ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        stream = std::make_unique<SocketStream>(fds[0]);
        peer = fds[1];
        queue = std::make_unique<MessageQueue>(nullptr, stream.get());
        queue->enable_direct_writes();
    }
    void TearDown() override {
        queue.reset();
        stream.reset();
        ::close(peer);
    }

    // Appends message and hands it over as a room's sweep does.
    bool deliver(const SharedMessage& message) {
        EXPECT_EQ(queue->append(message), EnqueueResult::QUEUED);
        return queue->post_or_write(*message, line(*message));
    }

    // What the consumer's session does with one turn's take.
    void write_taken(const std::string& tail, const Batch& batch) {
        std::string bytes = tail;
        for (const SharedMessage& message : batch) Connection::append_line(*message, &bytes);
        EXPECT_TRUE(stream->write_all(bytes.data(), bytes.size()));
        queue->finish_writes();
    }

    // Reads what peer has, waiting at most 5 s for it: 0 when nothing came
    // in time or the socket ended.
    ssize_t read_some(char* buffer, std::size_t size) {
        pollfd readable{peer, POLLIN, 0};
        if (::poll(&readable, 1, 5000) != 1) return 0;
        return ::read(peer, buffer, size);
    }

    // Reads from peer until size bytes have come, or nothing more does.
    std::string read_bytes(std::size_t size) {
        std::string bytes;
        char buffer[8192];
        while (bytes.size() < size) {
            const ssize_t n = read_some(buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    std::unique_ptr<SocketStream> stream;
    int peer = -1;
    std::unique_ptr<MessageQueue> queue;
};

// The socket fills while nobody reads: the line it took only in part is
// finished by the consumer, before the lines queued behind it, which the
// producers could no longer write themselves.
TEST_F(DirectWriteTest, ALineTheSocketTookInPartIsFinishedBeforeTheRest) {
    std::string expected;
    int written_whole = 0;
    bool cut_short = false;
    for (int n = 0; n < 10000 && !cut_short; ++n) {
        const auto message = std::make_shared<const Message>(
            "delivery", std::to_string(n) + ":" + std::string(500, 'x'));
        expected += line(*message);
        if (deliver(message)) {
            ++written_whole;
        } else {
            cut_short = true;
        }
    }
    ASSERT_TRUE(cut_short) << "the socket never filled";
    EXPECT_GE(written_whole, 1) << "an empty socket takes a whole line";
    EXPECT_EQ(queue->size(), 0u) << "what the socket took in part is no longer queued";
    for (int n = 0; n < 3; ++n) {
        const auto message =
            std::make_shared<const Message>("delivery", "behind " + std::to_string(n));
        expected += line(*message);
        EXPECT_FALSE(deliver(message)) << "a tail waits: nothing may overtake it";
    }
    EXPECT_EQ(queue->size(), 3u);

    std::string seen;
    std::thread reader([&] { seen = read_bytes(expected.size()); });
    Batch batch;
    std::string tail;
    EXPECT_EQ(queue->dequeue_batch(&batch, 256, 64 * 1024, nullptr, &tail), 4u)
        << "the tail and the three lines behind it";
    EXPECT_FALSE(tail.empty());
    write_taken(tail, batch);
    reader.join();
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(queue->pending_bytes(), 0u);
}

// Producers at once, a consumer that takes what they could not write, and a
// reader that pauses now and then so that the socket fills: each
// producer's lines arrive once each, whole and in its order.
TEST_F(DirectWriteTest, ProducersAndTheConsumerShareTheSocketInOrder) {
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 3000;
    std::atomic<int> written_whole{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (int n = 0; n < EACH; ++n) {
                const std::string padding(static_cast<std::size_t>(n % 7) * 40, 'x');
                const auto message = std::make_shared<const Message>(
                    std::string(1, static_cast<char>('a' + p)), std::to_string(n) + ":" + padding);
                if (deliver(message)) written_whole.fetch_add(1);
                // Bursts, in which the consumer takes most, between quiet
                // stretches, in which the producers write themselves.
                if (n % 200 < 100) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    std::atomic<bool> all_read{false};
    int next[PRODUCERS] = {};
    std::string failure;
    std::thread reader([&] {
        std::string pending;
        char buffer[4096];
        int lines = 0;
        while (lines < PRODUCERS * EACH && failure.empty()) {
            const ssize_t n = read_some(buffer, sizeof buffer);
            if (n <= 0) {
                failure = "nothing more came after " + std::to_string(lines) + " lines";
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos && failure.empty()) {
                const std::string got = pending.substr(0, end);
                pending.erase(0, end + 1);
                const int p = got[0] - 'a';
                const std::string number = got.substr(2, got.find(':', 2) - 2);
                if (p < 0 || p >= PRODUCERS || got[1] != ':' || number != std::to_string(next[p])) {
                    failure = "line " + std::to_string(lines) + " is " + got.substr(0, 20);
                }
                ++next[p < 0 || p >= PRODUCERS ? 0 : p];
                if (++lines % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        all_read = true;
    });
    Batch batch;
    std::string tail;
    for (int turn = 0; !all_read; ++turn) {
        batch.clear();
        tail.clear();
        if (queue->dequeue_batch(&batch, 7, 64 * 1024, nullptr, &tail) == 0) continue;
        // Now and then slow, between taking and writing: a producer's write
        // must not come in between.
        if (turn % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        write_taken(tail, batch);
    }
    for (std::thread& t : producers) t.join();
    reader.join();
    EXPECT_EQ(failure, "");
    for (int p = 0; p < PRODUCERS; ++p) EXPECT_EQ(next[p], EACH) << "producer " << p;
    EXPECT_GT(written_whole.load(), 0) << "no producer ever wrote a line itself";
    EXPECT_EQ(queue->size(), 0u);
    batch.clear();
    EXPECT_EQ(queue->dequeue_batch(&batch, 7, 64 * 1024, nullptr, &tail), 0u)
        << "a count outlived its message";
}

// A stream that encodes its bytes (TLS, WebSocket) is written by its owner
// alone: every hand-over is a post.
TEST(DirectWriteOffTest, AQueueWithoutAStreamOnlyPosts) {
    MessageQueue queue;
    queue.enable_direct_writes();
    const auto message = std::make_shared<const Message>("delivery", "hi");
    ASSERT_EQ(queue.append(message), EnqueueResult::QUEUED);
    EXPECT_FALSE(queue.post_or_write(*message, line(*message)));
    Batch batch;
    EXPECT_EQ(queue.dequeue_batch(&batch, 7, 64 * 1024), 1u);
    queue.finish_writes();
}

}  // namespace
