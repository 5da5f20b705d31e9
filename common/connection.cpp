#include "connection.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "socket_openers.h"
#include "socket_stream.h"

namespace {

// Upper bound of the bytes service_input() drops in one call, so a peer that
// never stops sending cannot keep the caller in it.
constexpr std::size_t DISCARD_LIMIT = 64 * 1024;

// The buffer send_batch keeps between calls: enough for the usual few lines;
// a larger one, left by a burst, is freed after the write.
constexpr std::size_t RETAINED_BATCH_BYTES = 4 * 1024;

}  // namespace

bool is_valid_tag(const std::string& tag) {
    for (const char c : tag) {
        if (c < 'a' || c > 'z') return false;
    }
    return true;
}

Connection::Connection()
    : m_line_limit(CLIENT_LINE_LIMIT),
      m_last_result(RESULT_OK),
      m_failed_call(nullptr),
      m_failed_errno(0) {}

Connection::Connection(std::unique_ptr<ByteStream> stream, std::size_t line_limit)
    : m_stream(std::move(stream)),
      m_line_limit(line_limit),
      m_last_result(RESULT_OK),
      m_failed_call(nullptr),
      m_failed_errno(0) {
    assert(m_stream != nullptr);
    assert(line_limit >= 2 && line_limit <= CLIENT_LINE_LIMIT);
}

Connection::Connection(int fd, std::size_t line_limit)
    : Connection(std::make_unique<SocketStream>(fd), line_limit) {}

Connection::~Connection() { close(); }

void Connection::connect(const std::string& host, int port, const StreamMaker& make_stream) {
    assert(!is_open());
    const std::string port_text = std::to_string(port);
    std::vector<std::string> failures;
    const int fd = open_clientfd(host.c_str(), port_text.c_str(), &failures);
    if (!m_connected) m_connected = std::make_unique<Connected>();
    m_connected->failures.clear();
    m_failed_call = nullptr;
    if (fd >= 0) {
        m_stream = make_stream ? make_stream(fd) : std::make_unique<SocketStream>(fd);
        m_reader.reset();
        m_connected->peer = m_stream->peer_name();
        return;
    }
    std::string& why = m_connected->failures;
    for (const std::string& line : failures) {
        if (!why.empty()) why += '\n';
        why += line;
    }
    if (why.empty()) why = "no address to connect to for " + host + " port " + port_text;
}

void Connection::close() {
    // The reader points to the stream: it goes first.
    m_reader.reset();
    m_stream.reset();
}

rio_t* Connection::reader() {
    assert(is_open());
    if (!m_reader) {
        // Not value-initialized: zeroing the 8 KiB buffer would cost a
        // memset and page faults, and make every byte of it resident however
        // few a connection reads.
        m_reader.reset(new rio_t);
        rio_readinitb(m_reader.get(), m_stream.get());
    }
    return m_reader.get();
}

bool Connection::handshake(const Deadline& deadline) {
    assert(is_open());
    if (m_stream->handshake(deadline)) {
        succeed();
        return true;
    }
    const int error = errno;
    fail("handshake with", error);
    if (error == ETIMEDOUT) m_last_result = RESULT_TIMED_OUT;
    return false;
}

void Connection::append_line(const Message& message, std::string* bytes) {
    bytes->reserve(bytes->size() + line_size(message));
    *bytes += message.tag;
    *bytes += ':';
    *bytes += message.payload;
    *bytes += '\n';
}

bool Connection::send(const Message& message) {
    assert(is_open());
    std::string line;
    append_line(message, &line);
    return send_raw(line);
}

bool Connection::send_raw(const std::string& bytes) {
    assert(is_open());
    if (!m_stream->write_all(bytes.data(), bytes.size())) {
        fail("write to", errno);
        return false;
    }
    succeed();
    return true;
}

bool Connection::send_batch(const std::vector<SharedMessage>& messages) {
    assert(is_open());
    m_batch.clear();
    for (const SharedMessage& message : messages) {
        assert(message != nullptr);
        append_line(*message, &m_batch);
    }
    const bool sent = send_raw(m_batch);
    // A burst leaves a large buffer behind; an idle reader keeps none.
    if (m_batch.capacity() > RETAINED_BATCH_BYTES) std::string().swap(m_batch);
    return sent;
}

bool Connection::receive(Message& message) {
    assert(is_open());
    char line[CLIENT_LINE_LIMIT + 1];
    rio_t* const rp = reader();
    const ssize_t count = rio_readlineb(rp, line, m_line_limit + 1);
    if (count <= 0) {
        const int error = count == 0 ? 0 : errno;
        fail("read from", error);
        // A deadline that passed is told apart from the end of the stream.
        if (error == ETIMEDOUT && !rp->rio_deadline.is_never()) m_last_result = RESULT_TIMED_OUT;
        return false;
    }
    std::string text(line, strnlen(line, static_cast<std::size_t>(count)));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos) {
        reject_format();
        return false;
    }
    std::string tag = text.substr(0, colon);
    if (!is_valid_tag(tag)) {
        reject_format();
        return false;
    }
    message.tag = std::move(tag);
    message.payload = text.substr(colon + 1);
    succeed();
    return true;
}

void Connection::set_receive_deadline(const Deadline& deadline) {
    assert(is_open());
    rio_setdeadline(reader(), deadline);
}

void Connection::release_read_buffer() {
    assert(is_open());
    m_reader.reset();
    m_stream->release_buffers();
}

bool Connection::service_input() {
    assert(is_open());
    if (m_reader) rio_dropb(m_reader.get());
    return m_stream->service_input(DISCARD_LIMIT);
}

void Connection::fail(const char* call, int error) {
    m_last_result = RESULT_IO_FAILED;
    m_failed_call = call;
    m_failed_errno = error;
    if (m_connected) m_connected->failures.clear();
}

void Connection::reject_format() {
    m_last_result = RESULT_INVALID_FORMAT;
    m_failed_call = nullptr;
    if (m_connected) m_connected->failures.clear();
}

void Connection::succeed() {
    m_last_result = RESULT_OK;
    m_failed_call = nullptr;
    if (m_connected) m_connected->failures.clear();
}

std::string Connection::failure_text() const {
    if (m_connected && !m_connected->failures.empty()) return m_connected->failures;
    if (m_failed_call == nullptr || !is_open()) return std::string();
    // A server's peer is looked up only now, so that a connection that never
    // fails never pays for it.
    const std::string peer =
        m_connected && !m_connected->peer.empty() ? m_connected->peer : m_stream->peer_name();
    if (m_failed_errno == 0) return "Connection closed by " + peer;
    const std::string reason = m_stream->failure_reason();
    return std::string(m_failed_call) + " " + peer + ": " +
           (reason.empty() ? std::strerror(m_failed_errno) : reason);
}
