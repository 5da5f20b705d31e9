// One connection carrying the line protocol over a byte stream: send writes
// one Message as one line, receive reads one line back as one Message.
// Failures are reported by return value, with the reason kept in
// last_result().
//
// Thread safety: none. A connection is used by one thread at a time (in the
// server, by the worker of its client only). Its stream's abort() is the
// one call another thread may make (see stream()).
//
// Ownership: a connection owns its stream, and through it the socket, and
// destroys it in close() and in its destructor. Its read buffer is its own
// too, kept on the heap apart from it so that a connection that reads no
// more lines can give it back.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffered_reader.h"
#include "byte_stream.h"
#include "deadline.h"
#include "message.h"

// The longest line the server reads, line feed included: 254 bytes of tag,
// colon and payload. A longer line is cut here and its rest is read as the
// next line.
constexpr std::size_t SERVER_LINE_LIMIT = 255;

// The longest line a client reads, line feed included. A delivery the server
// builds from a room name, a user name and a text, each up to the server's
// limit, can be far longer than SERVER_LINE_LIMIT; cutting it would end the
// client on a message it cannot parse.
constexpr std::size_t CLIENT_LINE_LIMIT = 1024;

// True when every byte of tag is a lowercase ASCII letter; the empty tag
// passes.
bool is_valid_tag(const std::string& tag);

class Connection {
  public:
    enum Result {
        RESULT_OK = 0,
        RESULT_IO_FAILED = 1,       // end of stream, read error, or a line not written whole
        RESULT_INVALID_FORMAT = 2,  // a line without a colon, or with a tag outside a-z
        RESULT_TIMED_OUT = 3,       // no whole line before the receive deadline
    };

    // A closed connection for a client, reading lines of up to
    // CLIENT_LINE_LIMIT bytes once connected.
    Connection();
    // An open connection over stream reading lines of up to line_limit
    // bytes, line feed included. Its read buffer is made when first needed,
    // on the thread that reads.
    // REQUIRES: stream not null; 2 <= line_limit <= CLIENT_LINE_LIMIT.
    explicit Connection(std::unique_ptr<ByteStream> stream,
                        std::size_t line_limit = SERVER_LINE_LIMIT);
    // The same over fd, an open connected socket, as a plain SocketStream.
    explicit Connection(int fd, std::size_t line_limit = SERVER_LINE_LIMIT);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;

    // Makes the stream over a client's connected socket (which it owns from
    // then on); may throw std::bad_alloc.
    using StreamMaker = std::function<std::unique_ptr<ByteStream>(int fd)>;

    // Opens a TCP connection to host and port, with the plain kind of stream
    // or the one make_stream makes; afterwards is_open() tells whether it
    // worked, and failure_text() why not. Writes nothing; a stream that needs
    // a handshake gets it from handshake(). REQUIRES: !is_open().
    void connect(const std::string& host, int port, const StreamMaker& make_stream = nullptr);

    bool is_open() const { return m_stream != nullptr; }

    // The socket, for socket options; -1 while closed. Still owned here.
    int descriptor() const { return m_stream ? m_stream->descriptor() : -1; }

    // The stream, for a caller that must abort it from another thread (the
    // one call that may be made there); null while closed. Still owned
    // here, and valid until close() or the connection's end.
    ByteStream* stream() const { return m_stream.get(); }

    // Destroys the stream, closing its socket, if open; harmless on a closed
    // connection.
    void close();

    // Does what the stream needs before its first line (a TLS handshake),
    // no later than deadline. True when the connection is ready; false with
    // last_result() and failure_text() set otherwise (RESULT_TIMED_OUT when
    // the deadline passed first). REQUIRES: is_open().
    bool handshake(const Deadline& deadline);

    // Writes "tag:payload\n" in one write-all call. True when the whole line
    // was written. Nothing is escaped or checked.
    // REQUIRES: is_open().
    bool send(const Message& message);

    // Appends to bytes the one line that send writes for message.
    static void append_line(const Message& message, std::string* bytes);

    // Writes bytes as they stand, in one write-all call: for a caller that
    // has already joined several lines into one buffer.
    // REQUIRES: is_open().
    bool send_raw(const std::string& bytes);

    // Writes the lines of all messages in one write-all call: the same bytes
    // as one send each, at the cost of one. True when all were written.
    // REQUIRES: is_open(), every message not null.
    bool send_batch(const std::vector<SharedMessage>& messages);

    // Reads one line into message: cut at the line limit and at its first
    // NUL, trailing white space stripped, split at the first colon. On
    // failure message keeps what it held.
    // REQUIRES: is_open().
    bool receive(Message& message);

    // From now on receive waits for a line no later than deadline (and then
    // fails with RESULT_TIMED_OUT); Deadline::never(), the default, waits
    // for ever. REQUIRES: is_open().
    void set_receive_deadline(const Deadline& deadline);

    // Gives back the read buffer (about 8 KiB) of a connection that will
    // read no more lines, such as a receiver's once it has joined: thousands
    // of idle receivers would otherwise each keep a page of it. Bytes it
    // held unread are dropped, as service_input drops them; a later receive
    // or set_receive_deadline takes a new buffer. The stream gives back what
    // it keeps too. REQUIRES: is_open().
    void release_read_buffer();

    // Reads and drops, without blocking, whatever the peer has sent so far,
    // the bytes the read buffer holds included, letting the stream answer
    // what it must (see ByteStream::service_input). False when the peer has
    // ended the stream or the stream failed; true while the connection is
    // still usable. REQUIRES: is_open().
    bool service_input();

    Result last_result() const { return m_last_result; }

    // Why the last failed connect, send or receive failed, for a person: one
    // or more lines without a final line feed, each naming what failed, the
    // peer's address and port and the system's reason ("connect to
    // 127.0.0.1 port 4999: Connection refused", "Connection closed by
    // 127.0.0.1 port 4000"). Empty after a success and for a malformed line.
    std::string failure_text() const;

  private:
    // Record the outcome of one operation for last_result and failure_text.
    void fail(const char* call, int error);  // error 0: the peer ended the stream
    void reject_format();
    void succeed();
    // The read buffer, made when first needed. REQUIRES: is_open().
    rio_t* reader();

    std::unique_ptr<ByteStream> m_stream;  // null while closed
    std::size_t m_line_limit;
    std::unique_ptr<rio_t> m_reader;  // null until needed, and after release_read_buffer
    std::string m_batch;              // send_batch's lines, kept small between calls
    Result m_last_result;
    // What failure_text() tells: the call whose failure set m_last_result to
    // RESULT_IO_FAILED with its errno (0 for a read that met the end of the
    // stream), or the lines of a failed connect.
    const char* m_failed_call;  // null when none failed
    int m_failed_errno;
    // What only a client's connection keeps, made by connect(): a server
    // holds thousands of connections that never connect, and each would
    // carry the two strings for nothing.
    struct Connected {
        std::string failures;  // the lines of the last failed connect; empty after a success
        std::string peer;      // the server's address, known once connect succeeded
    };
    std::unique_ptr<Connected> m_connected;
};
