// The seam under Connection: what every kind of stream must do for the line
// reader and the sessions, shown on the plain kind and on a kind that holds
// decoded bytes of its own, as an encoding layer does.
#include "byte_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "buffered_reader.h"
#include "connection.h"
#include "deadline.h"
#include "sigpipe_block.h"
#include "socket_stream.h"

namespace {

using std::chrono::milliseconds;

// Two connected sockets: a stream under test over the first, raw bytes on
// the second.
struct StreamPair {
    StreamPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        stream = std::make_unique<SocketStream>(fds[0]);
        peer = fds[1];
    }
    ~StreamPair() {
        if (peer >= 0) close(peer);
    }
    void write(const std::string& bytes) const {
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::unique_ptr<SocketStream> stream;
    int peer = -1;
};

// A kind that, like an encoding layer, holds bytes it has already decoded:
// they must be read before anything waits on the socket, which here never
// becomes readable at all.
class HeldBytesStream final : public ByteStream {
  public:
    HeldBytesStream(int fd, std::string held) : ByteStream(fd), m_held(std::move(held)) {}
    ssize_t read(char* buffer, std::size_t size, const Deadline& deadline) override {
        if (!m_held.empty()) {
            const std::size_t n = std::min(size, m_held.size());
            std::memcpy(buffer, m_held.data(), n);
            m_held.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        ++waits_on_socket;
        return SocketStream(dup(descriptor())).read(buffer, size, deadline);
    }
    bool write_all(const char*, std::size_t) override { return true; }
    bool service_input(std::size_t) override { return true; }
    int waits_on_socket = 0;

  private:
    std::string m_held;
};

TEST(BufferedReaderTest, CutsLinesAndHandsOutALastLineWithoutItsLineFeed) {
    StreamPair pair;
    pair.write("one\ntwo");
    shutdown(pair.peer, SHUT_WR);
    rio_t reader;
    rio_readinitb(&reader, pair.stream.get());
    char line[16];
    EXPECT_EQ(rio_readlineb(&reader, line, sizeof(line)), 4);
    EXPECT_STREQ(line, "one\n");
    EXPECT_EQ(rio_readlineb(&reader, line, sizeof(line)), 3);  // last line, no line feed
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(rio_readlineb(&reader, line, sizeof(line)), 0);
}

TEST(BufferedReaderTest, StopsAtMaxlenLessOne) {
    StreamPair pair;
    pair.write("abcdefgh\n");
    rio_t reader;
    rio_readinitb(&reader, pair.stream.get());
    char line[8];
    EXPECT_EQ(rio_readlineb(&reader, line, 5), 4);
    EXPECT_STREQ(line, "abcd");
    EXPECT_EQ(rio_readlineb(&reader, line, 8), 5);
    EXPECT_STREQ(line, "efgh\n");
}

TEST(ByteStreamTest, BytesTheStreamHoldsAreReadBeforeAnyWaitOnTheSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto held = std::make_unique<HeldBytesStream>(fds[0], "slogin:alice\njoin:lobby\n");
    HeldBytesStream* const stream = held.get();
    Connection connection(std::move(held));
    connection.set_receive_deadline(Deadline::after(milliseconds(200)));
    Message message;
    ASSERT_TRUE(connection.receive(message));
    EXPECT_EQ(message.payload, "alice");
    ASSERT_TRUE(connection.receive(message));
    EXPECT_EQ(message.payload, "lobby");
    EXPECT_EQ(stream->waits_on_socket, 0);
    // Once they are used up, the deadline holds on the socket.
    EXPECT_FALSE(connection.receive(message));
    EXPECT_EQ(connection.last_result(), Connection::RESULT_TIMED_OUT);
    EXPECT_EQ(stream->waits_on_socket, 1);
    close(fds[1]);
}

TEST(ByteStreamTest, ReadPastItsDeadlineFailsWithTimedOut) {
    StreamPair pair;
    char buffer[8];
    errno = 0;
    EXPECT_EQ(pair.stream->read(buffer, sizeof(buffer), Deadline::after(milliseconds(50))), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    pair.write("x");
    EXPECT_EQ(pair.stream->read(buffer, sizeof(buffer), Deadline::after(milliseconds(5000))), 1);
}

// The cut-off of a stalled receiver: another thread aborts the stream while
// its own thread is blocked in a write to a peer that reads nothing. The
// write fails at once, and so does every later read and write.
TEST(ByteStreamTest, AbortFromAnotherThreadEndsABlockedWrite) {
    StreamPair pair;
    std::atomic<bool> returned{false};
    bool wrote = true;
    std::thread writer([&] {
        const std::string big(8 * 1024 * 1024, 'x');  // far more than the socket buffers hold
        wrote = pair.stream->write_all(big.data(), big.size());
        returned = true;
    });
    // Wait until the writer is blocked: the socket's buffers are full.
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_FALSE(returned) << "the write did not block: the test shows nothing";
    pair.stream->abort();
    writer.join();
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(pair.stream->write_all("y", 1));
    char buffer[8];
    EXPECT_LE(pair.stream->read(buffer, sizeof(buffer), Deadline::never()), 0);
}

// The test process keeps SIGPIPE's default action: a write that raised it
// unblocked would end the test binary here.
TEST(SigpipeBlockTest, AWriteToAClosedPipeFailsAndLeavesNoSignalBehind) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    {
        SigpipeBlock block;
        errno = 0;
        EXPECT_EQ(::write(fds[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        SigpipeBlock nested;
        EXPECT_EQ(::write(fds[1], "x", 1), -1);
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the thread's mask is as it was";
    close(fds[1]);
}

}  // namespace
