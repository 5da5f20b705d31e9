// One thread's share of a workload: a set of client connections to the
// server under test, driven by one epoll loop over non-blocking sockets.
// A worker opens its connections (connect, a TLS handshake where the run
// uses TLS, then the protocol's handshake),
// then either publishes and checks deliveries (fan-out) or only watches them
// (idle). Every loop ends at a deadline.
//
// Thread safety: a worker is used by one thread at a time; the workers of a
// run share only the FanoutProgress passed to them, whose members are atomic.
// LoadGenerator starts each phase on every worker at once and joins them all
// before it reads any worker's results.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_protocol.h"
#include "latency_histogram.h"
#include "tls_client.h"
#include "websocket_client.h"

using Clock = std::chrono::steady_clock;

// What every worker of a run knows about it; read-only while phases run.
struct WorkloadShape {
    const BenchProtocol* protocol = nullptr;
    const TlsClient* tls = nullptr;  // not owned; null: plain TCP
    bool websocket = false;          // through the web port's WebSocket, one line a message
    // The servers, on 127.0.0.1: one, or several serving one chat (a
    // cluster). Receiver and sender id i connect to ports[i % size].
    std::vector<int> ports;
    std::string room;                   // the room's name, or the stem of the rooms' names
    int rooms = 1;                      // receiver and sender id i is in room i % rooms
    int receivers = 0;                  // in the whole run, over all rooms
    int senders = 0;                    // in the whole run, over all rooms
    int messages = 0;                   // K: most messages each sender publishes
    int bytes = 0;                      // B: length of each published text, at least its header
    Clock::time_point stop_publishing;  // no sender starts a message after this

    int room_of(int id) const { return id % rooms; }
    // room itself when there is one room, else room followed by the index.
    std::string room_name(int index) const;
    // Receivers in room index.
    int receivers_in(int index) const;
};

// Shared by the workers of one fan-out run.
struct FanoutProgress {
    explicit FanoutProgress(int rooms = 1);

    // Senders that have not finished (every message answered, or failed).
    std::atomic<int> senders_running{0};
    // Messages answered per room, summed by each sender as it finishes;
    // complete once senders_running is 0 (release on the decrement, acquire
    // on the read).
    std::vector<std::atomic<long long>> answered_in_room;
};

// Counts of verification faults found by the receivers of one worker.
struct DeliveryFaults {
    long long lost = 0;          // answered by the server, never delivered
    long long duplicated = 0;    // delivered more than once
    long long out_of_order = 0;  // delivered after a later one of its sender
    long long malformed = 0;     // text that no sender published

    long long total() const { return lost + duplicated + out_of_order + malformed; }
    void add(const DeliveryFaults& other);
};

class LoadWorker {
  public:
    LoadWorker(const WorkloadShape& shape, FanoutProgress* progress);
    ~LoadWorker();  // closes every connection still open

    LoadWorker(const LoadWorker&) = delete;
    LoadWorker& operator=(const LoadWorker&) = delete;

    // Adds a connection to open later; user names are "r<id>" and "s<id>".
    // REQUIRES: 0 <= id < shape.senders for a sender.
    void add_peer(Role role, int id);

    // Opens every connection of role not yet opened, at most window at a time,
    // until each is ready or has failed; those not ready at deadline fail.
    void open(Role role, int window, Clock::time_point deadline);

    // Every ready sender publishes until it has had shape.messages replies or
    // shape.stop_publishing has passed, waiting for each reply before the next
    // message; every ready receiver checks each delivery. Returns when this
    // worker's senders are finished and its receivers hold every answered
    // message, when drain has passed since the last sender of the run
    // finished, or at deadline.
    void fanout(Clock::time_point deadline, Clock::duration drain);

    // Watches the open connections until the time until: anything the server
    // sends or a connection that ends is a failure.
    void hold(Clock::time_point until);

    // Closes every connection with a reset, so that no port of this host
    // lingers in TIME_WAIT between runs.
    void close_all();

    // Results, valid once the phase has returned.
    int ready(Role role) const;
    int failed() const { return m_failed; }
    const std::vector<std::string>& errors() const { return m_errors; }
    Clock::time_point last_ready() const { return m_last_ready; }
    Clock::time_point last_progress() const { return m_last_progress; }
    long long deliveries() const { return m_deliveries; }
    const LatencyHistogram& latencies() const { return m_latencies; }
    // Of the deliveries from a sender on the receiver's own server, and from
    // one on another server (empty with one server).
    const LatencyHistogram& local_latencies() const { return m_local_latencies; }
    const LatencyHistogram& remote_latencies() const { return m_remote_latencies; }
    // Messages answered per sender id; ids this worker does not own are 0.
    std::vector<long long> answered() const;
    // Compares each receiver's deliveries with answered, the messages the
    // senders of the whole run had answered.
    DeliveryFaults faults(const std::vector<long long>& answered) const;

  private:
    enum class State {
        IDLE,
        CONNECTING,
        TLS_HANDSHAKE,
        WEBSOCKET_UPGRADE,
        HANDSHAKE,
        READY,
        AWAITING_REPLY,
        FINISHED,
        FAILED
    };

    // What one read or write on a connection came to.
    enum class Io { MOVED, WAIT_READ, WAIT_WRITE, CLOSED, FAILED };

    struct Peer {
        Role role = Role::RECEIVER;
        int id = 0;
        int room_index = 0;
        std::string room;
        int fd = -1;
        std::unique_ptr<TlsSession> tls;            // over fd, where the run uses TLS
        std::unique_ptr<WebSocketInput> websocket;  // where the run uses WebSocket
        State state = State::IDLE;
        std::uint32_t events = 0;                  // registered with epoll
        std::size_t step = 0;                      // handshake step awaiting its reply
        std::string in;                            // received bytes not yet a whole frame
        std::string out;                           // bytes not yet accepted by the socket
        long long answered = 0;                    // sender: messages whose reply came
        long long delivered = 0;                   // receiver: deliveries taken
        std::vector<std::uint32_t> next_sequence;  // receiver: per sender
        // Receiver: (sender, sequence) of messages skipped by a later one and
        // not delivered since; normally empty.
        std::set<std::pair<std::uint32_t, std::uint32_t>> skipped;
        DeliveryFaults faults;  // receiver
    };

    bool in_progress(const Peer& peer) const;
    void start_connect(Peer& peer);
    void finish_connect(Peer& peer);
    void continue_tls(Peer& peer);
    void start_protocol(Peer& peer);
    void start_login(Peer& peer);
    // Turns the WebSocket bytes count in m_scratch into lines in m_lines,
    // or takes them as the answer to the upgrade; false when there is
    // nothing for the line protocol (yet), or the peer failed.
    bool take_websocket_input(Peer& peer, std::size_t count);
    // Like recv(2) and send(2) on the peer's socket, through its TLS session
    // where it has one: the bytes moved, and in *io why no more moved. On
    // Io::FAILED, *error says why.
    std::size_t receive(Peer& peer, char* buffer, std::size_t size, Io* io, std::string* error);
    std::size_t transmit(Peer& peer, const char* data, std::size_t size, Io* io,
                         std::string* error);
    void close_connection(Peer& peer);
    void send_bytes(Peer& peer, const std::string& bytes);
    void flush(Peer& peer);
    void watch(Peer& peer, std::uint32_t events);
    void read_ready(Peer& peer);
    void take_frames(Peer& peer, const char* data, std::size_t n, Clock::time_point now,
                     std::size_t* used);
    void handle_frame(Peer& peer, const Frame& frame, Clock::time_point now);
    void check_delivery(Peer& peer, std::string_view sender, std::string_view text,
                        Clock::time_point now);
    void publish_next(Peer& peer);
    void sender_finished(Peer& peer);
    void fail(Peer& peer, const std::string& reason);
    void poll_once(Clock::time_point deadline);

    const WorkloadShape& m_shape;
    FanoutProgress* m_progress;            // not owned: outlives the run's workers
    std::vector<sockaddr_in> m_addresses;  // one per server, as ports
    int m_epoll = -1;
    std::vector<Peer> m_peers;
    std::vector<char> m_scratch;
    std::string m_lines;  // a WebSocket read's lines, reused
    // Peers whose TLS session holds input that no epoll event will report:
    // read before the next wait, which then does not block.
    std::vector<std::size_t> m_backlog;
    std::string m_text;           // the text being published, reused
    std::string m_publish_reply;  // what answers every published message

    // Per-phase bookkeeping.
    int m_opening = 0;       // connections between connect and ready
    int m_senders_busy = 0;  // this worker's senders still publishing
    bool m_holding = false;  // any frame is a failure

    int m_failed = 0;
    std::vector<std::string> m_errors;  // the first few failures, for people
    Clock::time_point m_last_ready{};
    Clock::time_point m_last_progress{};
    long long m_deliveries = 0;                // by receivers that have not failed
    std::vector<long long> m_receivers_ready;  // per room: expected to get everything
    LatencyHistogram m_latencies;
    LatencyHistogram m_local_latencies;
    LatencyHistogram m_remote_latencies;
};
