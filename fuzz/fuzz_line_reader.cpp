// Feeds arbitrary bytes, in chunks that the input chooses, through a pipe into
// a Connection and checks every receive against the model of line_model.h,
// which is written apart from the reader: a line ends after its first line
// feed or after `limit` bytes, whichever comes first, and a last line without
// a line feed counts at the end of the stream; the line is cut at its first
// NUL and stripped of trailing white space; it needs a colon, and the tag in
// front of it holds a-z only. A failed receive leaves the message as it was.
//
// Input layout:
//   byte 0   bits 0-1: line limit (0 the server's default constructor,
//            1 SERVER_LINE_LIMIT, 2 CLIENT_LINE_LIMIT, 3 a small limit);
//            bits 2-4: the largest chunk
//   byte 1   the small limit, 2 + byte % 30
//   byte 2-3 seed of the chunk sizes
//   the rest the bytes of the stream
//
// Writes and reads are interleaved on one thread: after each chunk the
// harness receives exactly the lines that the model says are complete. The
// read end is non-blocking, so a reader that wants more bytes than a complete
// line needs fails the check at once instead of hanging the fuzzer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connection.h"
#include "line_model.h"

namespace {

constexpr std::size_t HEADER_SIZE = 4;

// Stream bytes taken from one input. The pipe holds at most one line limit
// plus one chunk at any time, so with this cap (and the pipe enlarged to
// PIPE_CAPACITY) no write can block.
constexpr std::size_t MAX_STREAM = 32 * 1024;
constexpr int PIPE_CAPACITY = 256 * 1024;

// Largest chunk per class: single bytes, short pieces, around the server's
// limit, around the client's limit, around the reader's 8192-byte buffer,
// and the whole stream at once.
constexpr std::size_t MAX_CHUNK[8] = {1, 3, 16, 300, 1100, 8191, 8193, MAX_STREAM};

using line_model::judge;
using line_model::next_line_length;
using line_model::printable;
using Expected = line_model::Judged;

[[noreturn]] void fail(std::size_t line_number, const std::string& what) {
    std::fprintf(stderr, "fuzz_line_reader: line %zu: %s\n", line_number, what.c_str());
    std::abort();
}

void expect_receive(Connection& connection, Message& message, const Expected& want,
                    std::size_t line_number) {
    const Message before = message;
    const bool ok = connection.receive(message);
    if (want.result == Connection::RESULT_OK) {
        if (!ok) {
            fail(line_number, "receive failed with result " +
                                  std::to_string(connection.last_result()) + ", expected tag \"" +
                                  printable(want.tag) + "\" payload \"" + printable(want.payload) +
                                  "\"");
        }
        if (message.tag != want.tag || message.payload != want.payload) {
            fail(line_number, "received tag \"" + printable(message.tag) + "\" payload \"" +
                                  printable(message.payload) + "\", expected tag \"" +
                                  printable(want.tag) + "\" payload \"" + printable(want.payload) +
                                  "\"");
        }
        return;
    }
    if (ok) {
        fail(line_number, "receive succeeded with tag \"" + printable(message.tag) +
                              "\" payload \"" + printable(message.payload) +
                              "\", expected result " + std::to_string(want.result));
    }
    if (connection.last_result() != want.result) {
        fail(line_number, "last_result " + std::to_string(connection.last_result()) +
                              ", expected " + std::to_string(want.result));
    }
    if (message.tag != before.tag || message.payload != before.payload) {
        fail(line_number, "failed receive changed the message to tag \"" + printable(message.tag) +
                              "\" payload \"" + printable(message.payload) + "\"");
    }
}

void write_all(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "fuzz_line_reader: harness write failed: %s\n",
                         std::strerror(errno));
            std::abort();
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < HEADER_SIZE) return 0;
    const unsigned limit_kind = data[0] & 3u;
    const std::size_t max_chunk = MAX_CHUNK[(data[0] >> 2) & 7u];
    std::size_t limit = SERVER_LINE_LIMIT;
    if (limit_kind == 2) limit = CLIENT_LINE_LIMIT;
    if (limit_kind == 3) limit = 2 + data[1] % 30;
    std::uint32_t rng = (static_cast<std::uint32_t>(data[2]) << 8 | data[3]) * 2654435761u + 1;

    std::size_t stream_size = size - HEADER_SIZE;
    if (stream_size > MAX_STREAM) stream_size = MAX_STREAM;
    const std::string stream(reinterpret_cast<const char*>(data + HEADER_SIZE), stream_size);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "fuzz_line_reader: pipe2: %s\n", std::strerror(errno));
        std::abort();
    }
    (void)fcntl(fds[1], F_SETPIPE_SZ, PIPE_CAPACITY);
    const int write_fd = fds[1];

    {
        Connection connection = limit_kind == 0 ? Connection(fds[0]) : Connection(fds[0], limit);
        Message message("sentinel", "untouched");
        std::size_t written = 0;   // stream bytes in the pipe or the reader
        std::size_t consumed = 0;  // stream bytes handed out as lines
        std::size_t line_number = 0;

        auto receive_complete_lines = [&](bool at_eof) {
            for (;;) {
                const std::size_t length =
                    next_line_length(stream, consumed, written, limit, at_eof);
                if (length == 0) return;
                const Expected want = judge(stream.substr(consumed, length));
                consumed += length;
                expect_receive(connection, message, want, ++line_number);
            }
        };

        while (written < stream.size()) {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            std::size_t chunk = 1 + rng % max_chunk;
            if (chunk > stream.size() - written) chunk = stream.size() - written;
            write_all(write_fd, stream.data() + written, chunk);
            written += chunk;
            receive_complete_lines(false);
        }
        close(write_fd);
        receive_complete_lines(true);
        // The end of the stream, and it stays the end.
        for (int i = 0; i < 2; ++i) {
            expect_receive(connection, message, {Connection::RESULT_IO_FAILED, "", ""},
                           ++line_number);
        }
    }
    return 0;
}
