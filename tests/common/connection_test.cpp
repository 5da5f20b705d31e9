#include "connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket_openers.h"
#include "test_support.h"

namespace {

// A socket listening on 127.0.0.1 at port, in *listener; false when the port
// was taken meanwhile.
bool listen_on(int port, int* listener) {
    std::vector<int> fds;
    std::vector<std::string> failures;
    if (!open_listenfds(std::to_string(port).c_str(), {"127.0.0.1"}, &fds, &failures)) return false;
    *listener = fds.at(0);
    return true;
}

// A connected socket pair: the Connection under test on one end, raw bytes
// written and read on the other.
class SocketPair {
  public:
    explicit SocketPair(std::size_t line_limit = SERVER_LINE_LIMIT) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        connection = std::make_unique<Connection>(fds[0], line_limit);
        m_peer = fds[1];
        test_support::set_receive_timeout(m_peer, std::chrono::milliseconds(5000));
    }
    ~SocketPair() { close_peer(); }

    void write(const std::string& bytes) {
        ASSERT_EQ(::write(m_peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string read_some() {
        char buf[65536];
        const ssize_t n = ::read(m_peer, buf, sizeof(buf));
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    void close_peer() {
        if (m_peer >= 0) ::close(m_peer);
        m_peer = -1;
    }
    int peer() const { return m_peer; }

    std::unique_ptr<Connection> connection;

  private:
    int m_peer = -1;
};

struct LineCase {
    const char* name;
    std::string bytes;  // one line as the peer sends it
    bool ok;
    std::string tag;
    std::string payload;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReceiveLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReceiveLineTest, ReadsOneLineByTheLineRules) {
    const LineCase& c = GetParam();
    SocketPair pair;
    pair.write(c.bytes);
    Message message("before", "untouched");
    const bool ok = pair.connection->receive(message);
    ASSERT_EQ(ok, c.ok);
    if (ok) {
        EXPECT_EQ(message.tag, c.tag);
        EXPECT_EQ(message.payload, c.payload);
    } else {
        EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_INVALID_FORMAT);
        EXPECT_EQ(message.tag, "before");
        EXPECT_EQ(message.payload, "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReceiveLineTest,
    ::testing::Values(
        LineCase{"Plain", "join:lobby\n", true, "join", "lobby"},
        LineCase{"CarriageReturn", "sendall:hi\r\n", true, "sendall", "hi"},
        LineCase{"TrailingBlanks", "sendall:hi   \n", true, "sendall", "hi"},
        LineCase{"EveryTrailingSpace", "sendall:hi \t\v\f\r\n", true, "sendall", "hi"},
        LineCase{"LeadingBlankOfPayloadKept", "sendall: hi\n", true, "sendall", " hi"},
        LineCase{"OnlyBlanksPayload", "sendall:   \n", true, "sendall", ""},
        LineCase{"EmptyPayload", "join:\n", true, "join", ""},
        LineCase{"EmptyTag", ":lobby\n", true, "", "lobby"},
        LineCase{"FurtherColonsInPayload", "sendall:a:b\n", true, "sendall", "a:b"},
        LineCase{"HighBytesInPayloadKept", "sendall:caf\xc3\xa9 \xa0\n", true, "sendall",
                 "caf\xc3\xa9 \xa0"},
        LineCase{"CutAtNul", std::string("sendall:a\0b:c\n", 14), true, "sendall", "a"},
        LineCase{"NulBeforeColon", std::string("join\0:x\n", 8), false, "", ""},
        LineCase{"NoColon", "join lobby\n", false, "", ""},
        LineCase{"CapitalTag", "Join:lobby\n", false, "", ""},
        LineCase{"UpperCaseTag", "JOIN:lobby\n", false, "", ""},
        LineCase{"LeadingBlank", " join:lobby\n", false, "", ""},
        LineCase{"DigitInTag", "join1:lobby\n", false, "", ""},
        LineCase{"HighByteInTag", "j\xc3\xa9:lobby\n", false, "", ""},
        LineCase{"EmptyLine", "\n", false, "", ""}, LineCase{"BlanksOnly", "   \n", false, "", ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ConnectionTest, DefaultConnectionIsClosedWithResultOk) {
    Connection connection;
    EXPECT_FALSE(connection.is_open());
    EXPECT_EQ(connection.descriptor(), -1);
    EXPECT_EQ(connection.last_result(), Connection::RESULT_OK);
    connection.close();  // harmless when closed
    EXPECT_FALSE(connection.is_open());
}

TEST(ConnectionTest, ReceiveGoesOnAfterAnIllFormedLine) {
    SocketPair pair;
    pair.write("\nnot a message\njoin:lobby\n");
    Message message;
    EXPECT_FALSE(pair.connection->receive(message));
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_INVALID_FORMAT);
    EXPECT_FALSE(pair.connection->receive(message));
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_INVALID_FORMAT);
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.tag, "join");
    EXPECT_EQ(message.payload, "lobby");
    EXPECT_TRUE(pair.connection->is_open());
}

TEST(ConnectionTest, LastLineWithoutNewlineThenEndOfStream) {
    SocketPair pair;
    pair.write("join:lobby");
    pair.close_peer();
    Message message;
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.tag, "join");
    EXPECT_EQ(message.payload, "lobby");
    EXPECT_FALSE(pair.connection->receive(message));
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_IO_FAILED);
    EXPECT_EQ(message.payload, "lobby") << "a failed receive leaves the message alone";
}

TEST(ConnectionTest, EndOfStreamBeforeAnyByteFails) {
    SocketPair pair;
    pair.close_peer();
    Message message;
    EXPECT_FALSE(pair.connection->receive(message));
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_IO_FAILED);
}

struct CutCase {
    const char* name;
    std::size_t limit;      // the connection's line limit, line feed included
    std::size_t body;       // bytes of "sendall:xxx..." before the line feed
    std::size_t first_len;  // payload length of the first message
    bool second_expected;   // whether a second (cut-off) piece arrives
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LineLimitTest : public ::testing::TestWithParam<CutCase> {};

// A long line arrives as pieces of at most limit bytes; the piece after the
// cut is a line of its own.
TEST_P(LineLimitTest, LongLinesAreCutAtTheLimit) {
    const CutCase& c = GetParam();
    SocketPair pair(c.limit);
    const std::string head = "sendall:";
    std::string body = head + std::string(c.body - head.size(), 'x');
    // Mark the tail so that the second piece is recognisable as a message.
    const std::string tail = "tail:end";
    pair.write(body + "\n" + tail + "\n");
    Message message;
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.payload.size(), c.first_len);
    if (c.second_expected) {
        // The rest of the long line: x's (no colon), or an empty line.
        EXPECT_FALSE(pair.connection->receive(message));
        EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_INVALID_FORMAT);
    }
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.tag, "tail");
    EXPECT_EQ(message.payload, "end");
}

INSTANTIATE_TEST_SUITE_P(Limits, LineLimitTest,
                         ::testing::Values(
                             // 254 bytes and a line feed: exactly one whole line.
                             CutCase{"ServerWholeLine", SERVER_LINE_LIMIT, 254, 254 - 8, false},
                             // 255 bytes before the line feed: those 255, then an empty line.
                             CutCase{"ServerExactlyAtLimit", SERVER_LINE_LIMIT, 255, 255 - 8, true},
                             // 300 bytes: the first 255, then the other 45 and the line feed.
                             CutCase{"ServerThreeHundred", SERVER_LINE_LIMIT, 300, 255 - 8, true},
                             CutCase{"ClientWholeLine", CLIENT_LINE_LIMIT, 1023, 1023 - 8, false},
                             CutCase{"ClientLongDelivery", CLIENT_LINE_LIMIT, 753, 753 - 8, false},
                             CutCase{"ClientCut", CLIENT_LINE_LIMIT, 1500, 1024 - 8, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ConnectionTest, ThreeHundredByteLineGivesTheFortyFiveByteRest) {
    SocketPair pair;
    std::string line = "sendall:" + std::string(247, 'a') + "join:" + std::string(40, 'b');
    ASSERT_EQ(line.size(), 300u);
    pair.write(line + "\n");
    Message message;
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.tag, "sendall");
    EXPECT_EQ(message.payload, std::string(247, 'a'));
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.tag, "join");
    EXPECT_EQ(message.payload, std::string(40, 'b'));
}

TEST(ConnectionTest, LinesSplitAcrossManyWritesAndPastTheBuffer) {
    SocketPair pair;
    // Byte-at-a-time delivery of one line.
    const std::string line = "join:lobby\n";
    for (char c : line) pair.write(std::string(1, c));
    Message message;
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.payload, "lobby");
    // Many lines in one write, more than the reader's buffer holds.
    std::string burst;
    const int count = 2000;
    for (int i = 0; i < count; ++i) burst += "sendall:" + std::to_string(i) + "\n";
    ASSERT_GT(burst.size(), RIO_BUFSIZE);
    std::thread writer([&] { pair.write(burst); });
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(pair.connection->receive(message)) << i;
        ASSERT_EQ(message.payload, std::to_string(i));
    }
    writer.join();
}

TEST(ConnectionTest, SendWritesExactlyTagColonPayloadNewline) {
    SocketPair pair;
    ASSERT_TRUE(pair.connection->send(Message()));
    EXPECT_EQ(pair.read_some(), ":\n");
    // Nothing is escaped: what the caller passes is what goes out.
    ASSERT_TRUE(pair.connection->send(Message("delivery", "lobby:alice:a:b")));
    EXPECT_EQ(pair.read_some(), "delivery:lobby:alice:a:b\n");
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_OK);
}

TEST(ConnectionTest, SendToAVanishedPeerFailsWithoutSignal) {
    // The test process keeps SIGPIPE's default action: a write that raised it
    // would end the test binary here.
    SocketPair pair;
    pair.close_peer();
    EXPECT_FALSE(pair.connection->send(Message("sendall", "hello")));
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_IO_FAILED);
    EXPECT_TRUE(pair.connection->is_open());
}

TEST(ConnectionTest, SendFailureThenSuccessResetsTheResult) {
    SocketPair pair;
    const int fd = pair.connection->descriptor();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Fill the socket until a write cannot go on.
    const Message big("sendall", std::string(60000, 'x'));
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) failed = !pair.connection->send(big);
    ASSERT_TRUE(failed);
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_IO_FAILED);
    // Drain the peer, then a small send goes through.
    fcntl(pair.peer(), F_SETFL, fcntl(pair.peer(), F_GETFL) | O_NONBLOCK);
    while (!pair.read_some().empty()) {
    }
    EXPECT_TRUE(pair.connection->send(Message("ok", "x")));
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_OK);
}

TEST(ConnectionTest, CloseClosesTheSocketOnceAndOnlyOnce) {
    SocketPair pair;
    pair.connection->close();
    EXPECT_FALSE(pair.connection->is_open());
    EXPECT_EQ(pair.read_some(), "") << "the peer sees the end of the stream";
    pair.connection->close();
    EXPECT_FALSE(pair.connection->is_open());
}

TEST(ConnectionTest, DestructorClosesTheSocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    { Connection connection(fds[0]); }
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0);
    close(fds[1]);
}

// The same with the read buffer given back first (as a receiver's session
// does after its join), with bytes still in it: dropping works without the
// buffer, and a later receive reads the lines sent after.
class DiscardInputTest : public ::testing::TestWithParam<bool> {};

TEST_P(DiscardInputTest, DropsBytesAndSeesTheEnd) {
    const bool release = GetParam();
    SocketPair pair;
    pair.write("rlogin:bob\njoin:lobby\nanything at all");
    Message message;
    ASSERT_TRUE(pair.connection->receive(message));
    if (release) pair.connection->release_read_buffer();
    EXPECT_TRUE(pair.connection->service_input());
    pair.write(std::string(20000, 'x') + "\n");  // more than either buffer holds
    EXPECT_TRUE(pair.connection->service_input());
    EXPECT_TRUE(pair.connection->service_input());
    pair.write("sendall:after\n");
    ASSERT_TRUE(pair.connection->receive(message)) << "only what came before is dropped";
    EXPECT_EQ(message.payload, "after");
    if (release) pair.connection->release_read_buffer();
    EXPECT_TRUE(pair.connection->service_input()) << "nothing pending is no failure";
    pair.close_peer();
    EXPECT_FALSE(pair.connection->service_input());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutReadBuffer, DiscardInputTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "BufferReleased" : "BufferKept";
                         });

// A receive deadline bounds a whole line: bytes that keep coming, one at a
// time, do not put it off. Before it, lines are read as ever, and without
// one a receive waits as long as it takes.
TEST(ConnectionTest, ReceiveDeadlineBoundsAWholeLineHoweverItsBytesDrip) {
    using Clock = std::chrono::steady_clock;
    SocketPair pair;
    pair.write("slogin:alice\n");
    const auto start = Clock::now();
    pair.connection->set_receive_deadline(Deadline::at(start + std::chrono::milliseconds(500)));
    Message message;
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.payload, "alice");

    std::thread drip([&pair] {
        for (int i = 0; i < 30; ++i) {
            if (::write(pair.peer(), "x", 1) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_FALSE(pair.connection->receive(message));
    const auto waited = Clock::now() - start;
    drip.join();
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_TIMED_OUT);
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::milliseconds(1400));  // the drip went on for 1.5 s
    EXPECT_EQ(message.payload, "alice");

    // Without the deadline: the rest of the dripped line, then the next one.
    pair.connection->set_receive_deadline(Deadline::never());
    pair.write("\nquit:bye\n");
    EXPECT_FALSE(pair.connection->receive(message));
    EXPECT_EQ(pair.connection->last_result(), Connection::RESULT_INVALID_FORMAT);
    ASSERT_TRUE(pair.connection->receive(message));
    EXPECT_EQ(message.tag, "quit");
}

TEST(ConnectTest, ConnectsOverLoopbackAndCarriesLinesBothWays) {
    int listener = -1;
    const int port =
        test_support::on_free_port([&](int free) { return listen_on(free, &listener); });
    Connection client;
    client.connect("127.0.0.1", port);
    ASSERT_TRUE(client.is_open());
    Connection server(accept(listener, nullptr, nullptr));
    ASSERT_TRUE(client.send(Message("slogin", "alice")));
    Message message;
    ASSERT_TRUE(server.receive(message));
    EXPECT_EQ(message.tag, "slogin");
    ASSERT_TRUE(server.send(Message("ok", "logged in as alice")));
    ASSERT_TRUE(client.receive(message));
    EXPECT_EQ(message.payload, "logged in as alice");
    close(listener);
}

// A failed connect writes nothing itself: it keeps why, for the client to
// tell the person, one line per failed call, naming the address and port.
TEST(ConnectTest, FailureLeavesItClosedAndSilentAndSaysWhy) {
    const int port = test_support::pick_free_port();
    ASSERT_GT(port, 0);
    struct Case {
        std::string host;
        int port;
        std::string why_start;
    };
    const Case cases[] = {
        {"127.0.0.1", port,
         "connect to 127.0.0.1 port " + std::to_string(port) + ": " + std::strerror(ECONNREFUSED)},
        {"no-such-host.invalid", 4000, "getaddrinfo failed (no-such-host.invalid:4000): "},
        {"127.0.0.1", -1, "getaddrinfo failed (127.0.0.1:-1): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.port));
        testing::internal::CaptureStderr();
        Connection client;
        client.connect(c.host, c.port);
        EXPECT_FALSE(client.is_open());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const std::string why = client.failure_text();
        EXPECT_EQ(why.rfind(c.why_start, 0), 0u) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
}

// After a failed receive or send the connection says what happened: the
// peer closed it, or the call that failed with the system's reason.
TEST(ConnectTest, FailedExchangeSaysWhetherThePeerClosedOrWhatFailed) {
    int listener = -1;
    int port = 0;
    test_support::on_free_port([&](int free) {
        port = free;
        return listen_on(free, &listener);
    });
    const std::string peer = "127.0.0.1 port " + std::to_string(port);

    Connection client;
    client.connect("127.0.0.1", port);
    ASSERT_TRUE(client.is_open());
    EXPECT_EQ(client.failure_text(), "");
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);  // the server goes away
    Message message;
    EXPECT_FALSE(client.receive(message));
    EXPECT_EQ(client.last_result(), Connection::RESULT_IO_FAILED);
    EXPECT_EQ(client.failure_text(), "Connection closed by " + peer);

    // Writing to a peer that has closed fails soon: the first write draws a
    // reset, a later one fails with the system's reason.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !client.send(Message("sendall", "x"));
    ASSERT_TRUE(failed);
    const std::string why = client.failure_text();
    EXPECT_EQ(why.rfind("write to " + peer + ": ", 0), 0u) << why;
    close(listener);
}

}  // namespace
