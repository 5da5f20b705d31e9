#include "connection.h"

#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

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
    : m_fd(-1),
      m_line_limit(CLIENT_LINE_LIMIT),
      m_last_result(RESULT_OK),
      m_failed_call(nullptr),
      m_failed_errno(0) {}

Connection::Connection(int fd) : Connection(fd, SERVER_LINE_LIMIT) {}

Connection::Connection(int fd, std::size_t line_limit)
    : m_fd(fd),
      m_line_limit(line_limit),
      m_last_result(RESULT_OK),
      m_failed_call(nullptr),
      m_failed_errno(0) {
    assert(line_limit >= 2 && line_limit <= CLIENT_LINE_LIMIT);
    (void)reader();  // made here, by the thread that accepted the socket
}

Connection::~Connection() { close(); }

void Connection::connect(const std::string& host, int port) {
    assert(!is_open());
    const std::string port_text = std::to_string(port);
    std::vector<std::string> failures;
    m_fd = open_clientfd(host.c_str(), port_text.c_str(), &failures);
    m_connect_failures.clear();
    m_failed_call = nullptr;
    if (m_fd >= 0) {
        m_reader.reset();
        (void)reader();
        m_peer = describe_peer(m_fd);
        return;
    }
    for (const std::string& line : failures) {
        if (!m_connect_failures.empty()) m_connect_failures += '\n';
        m_connect_failures += line;
    }
    if (m_connect_failures.empty()) {
        m_connect_failures = "no address to connect to for " + host + " port " + port_text;
    }
}

void Connection::close() {
    if (!is_open()) return;
    (void)::close(m_fd);
    m_fd = -1;
    m_reader.reset();
}

rio_t* Connection::reader() {
    assert(is_open());
    if (!m_reader) {
        // Not value-initialized: zeroing the 8 KiB buffer would cost the
        // accepting thread a memset and page faults, and make every byte of
        // it resident however few a connection reads.
        m_reader.reset(new rio_t);
        rio_readinitb(m_reader.get(), m_fd);
    }
    return m_reader.get();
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
    const ssize_t written = rio_writen(m_fd, bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size())) {
        fail("write to", errno);
        return false;
    }
    succeed();
    return true;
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
        if (error == ETIMEDOUT && rp->rio_has_deadline) m_last_result = RESULT_TIMED_OUT;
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

void Connection::set_receive_deadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    assert(is_open());
    rio_setdeadline(reader(), deadline);
}

void Connection::fail(const char* call, int error) {
    m_last_result = RESULT_IO_FAILED;
    m_failed_call = call;
    m_failed_errno = error;
    m_connect_failures.clear();
}

void Connection::reject_format() {
    m_last_result = RESULT_INVALID_FORMAT;
    m_failed_call = nullptr;
    m_connect_failures.clear();
}

void Connection::succeed() {
    m_last_result = RESULT_OK;
    m_failed_call = nullptr;
    m_connect_failures.clear();
}

std::string Connection::failure_text() const {
    if (!m_connect_failures.empty()) return m_connect_failures;
    if (m_failed_call == nullptr || !is_open()) return std::string();
    // A server's peer is looked up only now, so that a connection that never
    // fails never pays for it.
    const std::string peer = m_peer.empty() ? describe_peer(m_fd) : m_peer;
    if (m_failed_errno == 0) return "Connection closed by " + peer;
    return std::string(m_failed_call) + " " + peer + ": " + std::strerror(m_failed_errno);
}

bool Connection::send_batch(const std::vector<SharedMessage>& messages) {
    assert(is_open());
    m_batch.clear();
    for (const SharedMessage& message : messages) append_line(*message, &m_batch);
    const bool sent = send_raw(m_batch);
    // A burst leaves a large buffer behind; an idle reader keeps none.
    if (m_batch.capacity() > RETAINED_BATCH_BYTES) std::string().swap(m_batch);
    return sent;
}

bool Connection::service_input() {
    assert(is_open());
    if (m_reader) return rio_discardb(m_reader.get(), DISCARD_LIMIT);
    // Without a read buffer the bytes pass through a small array: one that
    // stays within the stack pages the thread has already touched.
    char scratch[512];
    return discard_pending(m_fd, scratch, sizeof(scratch), DISCARD_LIMIT);
}
