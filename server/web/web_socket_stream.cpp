#include "web_socket_stream.h"

#include <poll.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "stack_pages.h"
#include "utf8_text.h"

namespace websocket = boost::beast::websocket;

namespace {

// How long the closing handshake may wait for the peer's close frame, and
// the rest of a frame whose first bytes service_input found, may take.
constexpr std::chrono::milliseconds CLOSE_WAIT{1000};
constexpr std::chrono::milliseconds FRAME_REST_WAIT{5000};

// The bytes each read_some of a message takes: more than a whole line.
constexpr std::size_t READ_CHUNK = 512;

// The buffer of held writes kept between batches: enough for the usual
// few lines.
constexpr std::size_t HELD_WRITE_BYTES = 4 * 1024;

bool readable_now(int fd) {
    pollfd polled{fd, POLLIN, 0};
    return poll(&polled, 1, 0) > 0;
}

int errno_of(const boost::beast::error_code& ec) {
    if (ec.category() == boost::system::system_category() && ec.value() != 0) return ec.value();
    return EPROTO;
}

}  // namespace

StreamLayer::executor_type StreamLayer::get_executor() {
    // One for the process, never run: Beast's stream only makes a timer on
    // it. Made on first use, which C++ makes thread safe.
    static boost::asio::io_context idle_context(1);
    return idle_context.get_executor();
}

std::size_t StreamLayer::read_into(char* buffer, std::size_t size, boost::beast::error_code& ec) {
    ec = {};
    if (!m_pending.empty()) {
        const std::size_t count = std::min(size, m_pending.size());
        std::memcpy(buffer, m_pending.data(), count);
        m_pending.erase(0, count);
        if (m_pending.empty()) std::string().swap(m_pending);
        return count;
    }
    Deadline deadline = m_deadline;
    if (m_nonblocking) {
        // What the socket holds comes at once; what the stream below holds
        // decoded already (a TLS record) comes with a deadline that has
        // passed, which still takes it; else there is nothing yet.
        deadline = readable_now(m_stream->descriptor()) ? Deadline::after(FRAME_REST_WAIT)
                                                        : Deadline::after(std::chrono::seconds(0));
    }
    const ssize_t count = m_stream->read(buffer, size, deadline);
    if (count > 0) return static_cast<std::size_t>(count);
    if (count == 0) {
        ec = boost::asio::error::eof;
        return 0;
    }
    if (errno == ETIMEDOUT) throw ReadWouldWait();
    ec = boost::beast::error_code(errno, boost::system::system_category());
    return 0;
}

bool StreamLayer::write_from(const char* data, std::size_t size, boost::beast::error_code& ec) {
    if (m_holding) {
        m_held.append(data, size);
        return true;
    }
    if (m_stream->write_all(data, size)) return true;
    ec = boost::beast::error_code(errno, boost::system::system_category());
    return false;
}

bool StreamLayer::flush_writes(boost::beast::error_code& ec) {
    m_holding = false;
    ec = {};
    const bool written = m_stream->write_all(m_held.data(), m_held.size());
    if (!written) ec = boost::beast::error_code(errno, boost::system::system_category());
    // A burst leaves a large buffer behind; an idle stream keeps none.
    if (m_held.capacity() > HELD_WRITE_BYTES) {
        std::string().swap(m_held);
    } else {
        m_held.clear();
    }
    return written;
}

void teardown(boost::beast::role_type, StreamLayer&, boost::beast::error_code& ec) { ec = {}; }

WebSocketStream::WebSocketStream(std::unique_ptr<ByteStream> stream, std::size_t line_limit)
    : ByteStream(stream->descriptor(), Layered{}),
      m_stream(std::move(stream)),
      m_beast(m_stream.get()) {
    m_beast.read_message_max(line_limit - 1);
    // Each line goes out as one frame, unmasked, straight from its bytes:
    // Beast then keeps no write buffer.
    m_beast.auto_fragment(false);
    m_beast.text(true);
}

WebSocketStream::~WebSocketStream() {
    if (!m_beast.is_open() || m_broken) return;
    layer().set_nonblocking(false);
    layer().set_deadline(Deadline::after(CLOSE_WAIT));
    try {
        boost::beast::error_code ec;
        m_beast.close(websocket::close_code::normal, ec);
    } catch (const ReadWouldWait&) {
        // The peer did not answer in time: the socket closes all the same.
    }
}

bool WebSocketStream::read_message(const Deadline& deadline) {
    layer().set_deadline(deadline);
    char chunk[READ_CHUNK];
    for (;;) {
        boost::beast::error_code ec;
        std::size_t count = 0;
        try {
            count = m_beast.read_some(boost::asio::buffer(chunk), ec);
        } catch (const ReadWouldWait&) {
            errno = ETIMEDOUT;
            return false;
        }
        if (ec == websocket::error::closed) {
            errno = 0;
            return false;
        }
        if (ec) {
            note_failure(ec);
            return false;
        }
        if (m_beast.got_binary()) {
            refuse(websocket::close_code::unknown_data, "binary messages are not served");
            return false;
        }
        m_message.append(chunk, count);
        if (m_beast.is_message_done()) break;
    }
    if (m_message.find('\n') != std::string::npos) {
        refuse(websocket::close_code::policy_error, "one line per message");
        return false;
    }
    m_input_held = true;
    m_line.swap(m_message);
    m_line += '\n';
    m_message.clear();
    m_taken = 0;
    return true;
}

ssize_t WebSocketStream::read(char* buffer, std::size_t size, const Deadline& deadline) {
    m_failure.clear();
    if (m_taken == m_line.size() && !read_message(deadline)) return errno == 0 ? 0 : -1;
    const std::size_t count = std::min(size, m_line.size() - m_taken);
    std::memcpy(buffer, m_line.data() + m_taken, count);
    m_taken += count;
    return static_cast<ssize_t>(count);
}

bool WebSocketStream::write_all(const char* data, std::size_t size) {
    m_failure.clear();
    layer().hold_writes();
    boost::beast::error_code ec;
    const char* const end = data + size;
    while (data < end) {
        const char* line_end = static_cast<const char*>(std::memchr(data, '\n', end - data));
        if (line_end == nullptr) line_end = end;
        const std::size_t length = static_cast<std::size_t>(line_end - data);
        // A line relayed from a TCP client may hold any bytes; a text
        // message holds UTF-8 only.
        if (is_valid_utf8(data, length)) {
            m_beast.write(boost::asio::buffer(data, length), ec);
        } else {
            const std::string valid = to_valid_utf8(data, length);
            m_beast.write(boost::asio::buffer(valid), ec);
        }
        if (ec) break;
        data = line_end + 1;
    }
    boost::beast::error_code write_ec;
    if (!layer().flush_writes(write_ec) && !ec) ec = write_ec;
    if (ec) {
        note_failure(ec);
        return false;
    }
    return true;
}

bool WebSocketStream::service_input(std::size_t limit) {
    m_failure.clear();
    if (!m_beast.is_open()) return false;
    // The usual case of an idle receiver, once a second for hours: nothing
    // came, and a look at the socket says so without Beast's read, whose
    // frame is deeper than anything else the thread does by then.
    if (!m_input_held && !readable_now(descriptor())) return true;
    layer().set_nonblocking(true);
    char chunk[READ_CHUNK];
    std::size_t dropped = 0;
    bool usable = true;
    // Pings are answered and a close frame ends the stream inside Beast's
    // read; a message's bytes are dropped, as the plain kind drops them.
    while (usable && dropped < limit) {
        boost::beast::error_code ec;
        try {
            dropped += m_beast.read_some(boost::asio::buffer(chunk), ec);
        } catch (const ReadWouldWait&) {
            // Beast asked for more than there is: it holds no whole frame,
            // and the stream below nothing decoded.
            m_input_held = false;
            break;
        }
        if (ec) {
            usable = false;
            if (ec != websocket::error::closed) note_failure(ec);
        } else if (m_beast.got_binary()) {
            refuse(websocket::close_code::unknown_data, "binary messages are not served");
            usable = false;
        }
    }
    layer().set_nonblocking(false);
    if (!usable) return false;
    free_message_buffers();
    // Beast's read runs deeper than the rest of an idle receiver's loop;
    // it is needed again only when something comes.
    if (!m_input_held) release_unused_stack_pages();
    return true;
}

std::string WebSocketStream::failure_reason() const {
    return m_failure.empty() ? m_stream->failure_reason() : m_failure;
}

void WebSocketStream::free_message_buffers() {
    std::string().swap(m_message);
    if (m_taken == m_line.size()) {
        std::string().swap(m_line);
        m_taken = 0;
    }
    layer().release_buffers();
}

void WebSocketStream::release_buffers() {
    free_message_buffers();
    m_stream->release_buffers();
    // The HTTP exchange and the upgrade ran deeper on this connection's
    // thread than anything of a plain connection; an idle receiver should
    // not keep their pages.
    release_unused_stack_pages();
}

void WebSocketStream::refuse(websocket::close_code code, const char* reason) {
    boost::beast::error_code ignored;
    layer().set_deadline(Deadline::after(CLOSE_WAIT));
    try {
        m_beast.close(websocket::close_reason(code, reason), ignored);
    } catch (const ReadWouldWait&) {
    }
    m_failure = reason;
    errno = EPROTO;
}

void WebSocketStream::note_failure(const boost::beast::error_code& ec) {
    const int error = errno_of(ec);
    m_broken = true;
    m_failure = ec.category() == boost::system::system_category() ? std::string() : ec.message();
    errno = error;
}
