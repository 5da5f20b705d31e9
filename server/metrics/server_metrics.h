// What the server counts about itself for its operator, kept for the whole
// process: connections by state, admissions and refusals, requests by tag,
// deliveries and their bytes, cut-offs, the latency of a sample of
// deliveries, and the cluster link's and TLS's own events. The metrics
// endpoint (metrics_endpoint.h) reads it; the code that sees each event
// counts it here, at the cost of one relaxed atomic add where it happens.
//
// What changes once per line or per delivery (requests, deliveries, the
// latency sample) is striped (striped_counters.h), since the threads of
// every connection count it at once; what changes once per connection or
// rarer is one atomic each, apart from the striped ones.
//
// No counter is keyed by anything that grows with the users or the rooms:
// every label takes one of a fixed few values, the enums below.
//
// Thread safety: every method may be called from any thread, at any time,
// also before main and after the server's end (the counters are statics).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "seconds_histogram.h"
#include "striped_counters.h"

// The state of a connection the server holds, chathub_connections{state}.
enum class ConnectionState {
    LOGGING_IN,  // from its admission to the reply to its login
    SENDER,      // logged in with "slogin", until its session ends
    RECEIVER,    // logged in with "rlogin", until its session ends
};
constexpr std::size_t CONNECTION_STATES = 3;

// Why a connection was turned away, chathub_connections_refused_total{reason}.
enum class Refusal {
    MAX_CONNECTIONS,              // the server held --max-connections
    MAX_CONNECTIONS_PER_ADDRESS,  // its address held --max-connections-per-address
    THREAD_CREATION,              // no thread (or no memory) for its worker
};
constexpr std::size_t REFUSALS = 3;

// What a line a client sent was, chathub_requests_total{tag}: one of the
// tags a client may send, another tag, or no message at all.
enum class RequestKind {
    SLOGIN,
    RLOGIN,
    JOIN,
    LEAVE,
    SENDALL,
    SENDUSER,
    WHO,
    QUIT,
    UNKNOWN,    // a well-formed line whose tag no request has
    MALFORMED,  // a line that is no message (answered "invalid message format")
};
constexpr std::size_t REQUEST_KINDS = 10;

// What cut a receiver off, chathub_receivers_cut_off_total{reason}.
enum class CutOffReason {
    OWN_BOUND,    // its queue passed MAX_PENDING_DELIVERY_BYTES
    BUDGET,       // the server-wide delivery budget picked its queue
    ROOM_BEHIND,  // its room fell behind the lines of other servers for good
};
constexpr std::size_t CUT_OFF_REASONS = 3;

// The lines of a room whose deliveries are timed for
// chathub_delivery_latency_seconds: its first line and every this many
// after it. Timing one line costs a clock read and its receivers one each;
// one in 16 keeps that far below the cost of the lines' writes, and a room
// of one line a minute still gets its first one timed.
constexpr unsigned DELIVERY_LATENCY_SAMPLE_EVERY = 16;

// The label values of each enum, in its order, as the endpoint shows them.
const char* label_value(ConnectionState state);
const char* label_value(Refusal reason);
const char* label_value(RequestKind kind);
const char* label_value(CutOffReason reason);

// The kind of a request with tag.
RequestKind request_kind(const std::string& tag);

class ServerMetrics {
  public:
    // The one set of the process.
    static ServerMetrics& instance();

    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    void connection_entered(ConnectionState state) { add(&m_connections[index(state)], 1); }
    void connection_left(ConnectionState state) { add(&m_connections[index(state)], -1); }
    std::int64_t connections(ConnectionState state) const {
        return m_connections[index(state)].load(std::memory_order_relaxed);
    }

    void connection_accepted() { add(&m_accepted, 1); }
    std::uint64_t connections_accepted() const { return load(m_accepted); }
    void connection_refused(Refusal reason) { add(&m_refused[index(reason)], 1); }
    std::uint64_t connections_refused(Refusal reason) const {
        return load(m_refused[index(reason)]);
    }
    void login_timed_out() { add(&m_login_timeouts, 1); }
    std::uint64_t login_timeouts() const { return load(m_login_timeouts); }

    void request_received(RequestKind kind) { m_requests.add(index(kind)); }
    std::uint64_t requests(RequestKind kind) const { return m_requests.value(index(kind)); }

    // count deliveries of bytes in all were written to a receiver's socket.
    void delivered(std::size_t count, std::size_t bytes) {
        m_deliveries.add(0, count);
        m_deliveries.add(1, bytes);
    }
    std::uint64_t deliveries() const { return m_deliveries.value(0); }
    std::uint64_t delivery_bytes() const { return m_deliveries.value(1); }

    void receiver_cut_off(CutOffReason reason) { add(&m_cut_offs[index(reason)], 1); }
    std::uint64_t receivers_cut_off(CutOffReason reason) const {
        return load(m_cut_offs[index(reason)]);
    }

    // From a sampled line's arrival to the write of its delivery to one
    // receiver's socket.
    SecondsHistogram& delivery_latency() { return m_delivery_latency; }
    const SecondsHistogram& delivery_latency() const { return m_delivery_latency; }

    // The cluster link's: whether it is up, the lines it published and
    // received, the times it was lost after being up, and the lines of no
    // chathub's shape it dropped.
    void set_cluster_link_up(bool up) { m_cluster_link_up.store(up, std::memory_order_relaxed); }
    bool cluster_link_up() const { return m_cluster_link_up.load(std::memory_order_relaxed); }
    void cluster_line_published() { add(&m_cluster_published, 1); }
    std::uint64_t cluster_published() const { return load(m_cluster_published); }
    void cluster_line_received() { add(&m_cluster_received, 1); }
    std::uint64_t cluster_received() const { return load(m_cluster_received); }
    void cluster_link_lost() { add(&m_cluster_losses, 1); }
    std::uint64_t cluster_losses() const { return load(m_cluster_losses); }
    void cluster_line_dropped() { add(&m_cluster_dropped, 1); }
    std::uint64_t cluster_dropped() const { return load(m_cluster_dropped); }

    // TLS's: handshakes that failed or timed out, and logins refused for a
    // name that is not their certificate's.
    void tls_handshake_failed() { add(&m_tls_handshake_failures, 1); }
    std::uint64_t tls_handshake_failures() const { return load(m_tls_handshake_failures); }
    void certificate_login_refused() { add(&m_certificate_refusals, 1); }
    std::uint64_t certificate_login_refusals() const { return load(m_certificate_refusals); }

    // A listener of another kind counts here the same way: an HTTP port its
    // responses by status, as an enum of the few codes it sends (so that
    // no client's request makes a new series), each a Counter below, and
    // metrics_page.h names where its family is written.

  private:
    ServerMetrics() = default;

    // One counter changed by one connection at a time, or rarer, on a line
    // of its own.
    struct alignas(CACHE_LINE_BYTES) Counter : std::atomic<std::int64_t> {
        Counter() : std::atomic<std::int64_t>(0) {}
    };

    template <typename Enum>
    static constexpr std::size_t index(Enum value) {
        return static_cast<std::size_t>(value);
    }
    static void add(Counter* counter, std::int64_t amount) {
        counter->fetch_add(amount, std::memory_order_relaxed);
    }
    static std::uint64_t load(const Counter& counter) {
        return static_cast<std::uint64_t>(counter.load(std::memory_order_relaxed));
    }

    Counter m_connections[CONNECTION_STATES];
    Counter m_accepted;
    Counter m_refused[REFUSALS];
    Counter m_login_timeouts;
    StripedCounters<REQUEST_KINDS> m_requests;
    StripedCounters<2> m_deliveries;  // count, bytes
    Counter m_cut_offs[CUT_OFF_REASONS];
    SecondsHistogram m_delivery_latency;
    std::atomic<bool> m_cluster_link_up{false};
    Counter m_cluster_published;
    Counter m_cluster_received;
    Counter m_cluster_losses;
    Counter m_cluster_dropped;
    Counter m_tls_handshake_failures;
    Counter m_certificate_refusals;
};

// A connection's place in chathub_connections{state}: entered at
// construction, moved with its connection's state, left at the end.
// Not thread safe: it belongs to the connection's worker.
class ConnectionStateHold {
  public:
    explicit ConnectionStateHold(ConnectionState state) : m_state(state) {
        ServerMetrics::instance().connection_entered(state);
    }
    ~ConnectionStateHold() { ServerMetrics::instance().connection_left(m_state); }
    ConnectionStateHold(const ConnectionStateHold&) = delete;
    ConnectionStateHold& operator=(const ConnectionStateHold&) = delete;

    void move_to(ConnectionState state) {
        ServerMetrics::instance().connection_entered(state);
        ServerMetrics::instance().connection_left(m_state);
        m_state = state;
    }

  private:
    ConnectionState m_state;
};
