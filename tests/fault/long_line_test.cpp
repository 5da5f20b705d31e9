// A client that writes a mebibyte without a line feed: the server reads it
// as a run of 255-byte lines, answers every one of them in order, carries
// out those that are requests, and serves everyone else meanwhile.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"

namespace fault_test {
namespace {

constexpr std::size_t MEBIBYTE = 1024 * 1024;

// The mebibyte, cut where the server will cut it. Most pieces are whole
// "sendall" requests of exactly the limit; every seventh holds no colon and
// is no message at all. The last, shorter piece is read only when the stream
// ends.
struct LongLine {
    std::vector<std::string> pieces;
    std::string bytes;
};

LongLine make_long_line() {
    LongLine line;
    for (int i = 0; line.bytes.size() < MEBIBYTE; ++i) {
        std::string piece = i % 7 == 6 ? "" : "sendall:~" + std::to_string(i) + "~";
        piece.resize(SERVER_LINE_LIMIT, 'x');
        piece.resize(std::min(piece.size(), MEBIBYTE - line.bytes.size()));
        line.bytes += piece;
        line.pieces.push_back(piece);
    }
    return line;
}

bool is_send(const std::string& piece) { return piece.rfind("sendall:", 0) == 0; }

TEST_F(FaultTest, MebibyteWithoutALineFeedIsAnsweredPieceByPiece) {
    const LongLine line = make_long_line();
    ASSERT_EQ(line.bytes.size(), MEBIBYTE);
    ASSERT_EQ(line.pieces.back().size(), MEBIBYTE % SERVER_LINE_LIMIT);

    auto reader = receiver_in("reader", "big");
    auto other_reader = receiver_in("otherreader", "calm");
    auto other = sender_in("other", "calm");
    auto flooder = sender_in("flooder", "big");
    ASSERT_TRUE(reader && other_reader && other && flooder);

    // The flooder's replies are read below while this thread writes, as a
    // client in step would; the server must not wait for a line feed.
    const int fd = flooder->descriptor();
    std::thread writer([fd, &line] {
        std::size_t sent = 0;
        while (sent < line.bytes.size()) {
            const ssize_t n =
                send(fd, line.bytes.data() + sent, line.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    // A failed assertion returns early: unblock the writer and wait for it.
    const ThreadStopper stopper(&writer, {fd});

    // Meanwhile another room chats as usual.
    for (int i = 0; i < 50; ++i) {
        const auto reply =
            test_support::request(*other, Message("sendall", "calm" + std::to_string(i)));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->tag + ":" + reply->payload, "ok:message sent");
        ASSERT_EQ(next_line(*other_reader), "delivery:calm:other:calm" + std::to_string(i));
    }

    // One reply per whole piece, in order; the short last piece waits for
    // more bytes or the end of the stream.
    for (std::size_t i = 0; i + 1 < line.pieces.size(); ++i) {
        const std::string expected =
            is_send(line.pieces[i]) ? "ok:message sent" : "err:invalid message format";
        ASSERT_EQ(next_line(*flooder), expected) << "piece " << i;
    }
    writer.join();
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    ASSERT_EQ(next_line(*flooder), "ok:message sent") << "the last piece, at the end of the stream";
    ASSERT_EQ(next_line(*flooder), "<none>");
    EXPECT_EQ(flooder->last_result(), Connection::RESULT_IO_FAILED);

    for (const std::string& piece : line.pieces) {
        if (!is_send(piece)) continue;
        ASSERT_EQ(next_line(*reader), "delivery:big:flooder:" + piece.substr(8));
    }
    // Nothing more, and the server still answers.
    test_support::set_receive_timeout(reader->descriptor(), milliseconds(300));
    EXPECT_EQ(next_line(*reader), "<none>");
    const auto reply = test_support::request(*other, Message("sendall", "after"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload, "message sent");
    EXPECT_EQ(next_line(*other_reader), "delivery:calm:other:after");
}

}  // namespace
}  // namespace fault_test
