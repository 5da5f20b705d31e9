// The WebSocket kind of ByteStream: the line protocol over RFC 6455, one
// text message for each line (without its line feed) in both directions,
// framed by Boost.Beast over the plain or the TLS kind of stream, which
// this one owns and which owns the socket.
//
// Beast's blocking calls are made on the connection's own thread through
// StreamLayer, which reads and writes the stream below: its deadline
// bounds every read, and a wait that reaches it (or, in service_input,
// finds nothing yet) leaves Beast by an exception at a point where Beast's
// state is whole, so that the WebSocket stays usable: a login deadline can
// still be told as a line, and an idle receiver's stream is looked at once
// a second without ever blocking.
//
// Thread safety: as ByteStream says; abort() alone may be called from
// another thread (it shuts the shared socket down, which ends any wait of
// the stream below).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

#include "byte_stream.h"

// The stream below, as the next layer Beast's blocking calls expect.
class StreamLayer {
  public:
    using executor_type = boost::asio::io_context::executor_type;

    explicit StreamLayer(ByteStream* stream) : m_stream(stream) {}

    // Beast's stream keeps a timer for its asynchronous calls, made on this
    // executor; nothing here ever runs one.
    executor_type get_executor();

    // Every read from now on waits no later than deadline.
    void set_deadline(const Deadline& deadline) { m_deadline = deadline; }
    // From now on reads take only what has come already.
    void set_nonblocking(bool nonblocking) { m_nonblocking = nonblocking; }

    // Bytes read past an HTTP request, handed out before the stream's.
    void push_back(const char* data, std::size_t size) { m_pending.append(data, size); }
    void release_buffers() {
        std::string().swap(m_pending);
        std::string().swap(m_held);
    }

    // From hold_writes() on, what is written is kept, until flush_writes()
    // writes it all in one write of the stream below: the frames of a
    // batch of lines cost one system call, as their lines do on a plain
    // connection. False with ec set when that write failed.
    void hold_writes() { m_holding = true; }
    bool flush_writes(boost::beast::error_code& ec);

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer buffer = *it;
            if (buffer.size() > 0)
                return read_into(static_cast<char*>(buffer.data()), buffer.size(), ec);
        }
        ec = {};
        return 0;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::beast::error_code ec;
        const std::size_t count = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return count;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
        std::size_t written = 0;
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer buffer = *it;
            if (!write_from(static_cast<const char*>(buffer.data()), buffer.size(), ec)) break;
            written += buffer.size();
        }
        return written;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::beast::error_code ec;
        const std::size_t count = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return count;
    }

  private:
    std::size_t read_into(char* buffer, std::size_t size, boost::beast::error_code& ec);
    bool write_from(const char* data, std::size_t size, boost::beast::error_code& ec);

    ByteStream* const m_stream;  // not owned: the WebSocketStream's
    Deadline m_deadline;
    bool m_nonblocking = false;
    bool m_holding = false;
    std::string m_pending;
    std::string m_held;  // writes held back, while m_holding
};

// What StreamLayer throws where a read would have to wait past its deadline
// or, when non-blocking, at all. Thrown only before a read has taken any
// byte, which is what keeps Beast's state whole.
struct ReadWouldWait {};

// Beast's ending of a WebSocket: the stream below is closed by its owner.
void teardown(boost::beast::role_type role, StreamLayer& layer, boost::beast::error_code& ec);

class WebSocketStream final : public ByteStream {
  public:
    using Beast = boost::beast::websocket::stream<StreamLayer, false>;

    // Owns stream (handshake done) from here on; a text message longer than
    // line_limit - 1 bytes, a line without its line feed, ends the
    // connection with close code 1009.
    WebSocketStream(std::unique_ptr<ByteStream> stream, std::size_t line_limit);
    // A WebSocket still open is closed with 1000 and its peer's close
    // awaited, briefly.
    ~WebSocketStream() override;

    // The HTTP exchange before the upgrade reads and writes this.
    StreamLayer& layer() { return m_beast.next_layer(); }
    Beast& beast() { return m_beast; }

    ssize_t read(char* buffer, std::size_t size, const Deadline& deadline) override;
    bool write_all(const char* data, std::size_t size) override;
    bool service_input(std::size_t limit) override;
    std::string failure_reason() const override;
    std::string certified_name() const override { return m_stream->certified_name(); }
    void release_buffers() override;

  private:
    // Reads the next message whole into m_line (its line feed added). True
    // when one came; false with errno set (0 for a closed WebSocket).
    bool read_message(const Deadline& deadline);
    // Ends the WebSocket with code; errno EPROTO after.
    void refuse(boost::beast::websocket::close_code code, const char* reason);
    // Frees the message being read and the lines read, if all were taken.
    void free_message_buffers();
    // Records the failure ec names; errno set from it.
    void note_failure(const boost::beast::error_code& ec);

    const std::unique_ptr<ByteStream> m_stream;  // below this one; owns the socket
    Beast m_beast;
    std::string m_message;    // a message being read
    std::string m_line;       // the last message as a line, not yet all read
    std::size_t m_taken = 0;  // the bytes of m_line read so far
    std::string m_failure;
    // A read or a write failed: the WebSocket is given up without its
    // closing handshake, which a peer that stopped reading would make wait.
    bool m_broken = false;
    // Beast may hold whole frames that no poll of the socket shows: since
    // the last read of a message, until service_input has taken all.
    bool m_input_held = true;
};
