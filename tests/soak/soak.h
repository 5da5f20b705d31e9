// The soak run: one thread that drives every client connection through
// epoll, generates their bytes, checks every reply and delivery against the
// session model, and judges the server between rounds. Its methods live in
// one file per section: failures (soak.cpp), request texts
// (soak_texts.cpp), sends and receivers (soak_sends.cpp), client life
// (soak_clients.cpp), bytes on the wire (soak_bytes.cpp), and rounds
// (soak_rounds.cpp).
//
// A share of the clients speak TLS to the server's TLS port (soak_tls.h),
// through the same loop and held to the same checks; they share the rooms
// and names of the plain ones, so a line crosses from one kind to the other
// as often as it stays within one.
//
// A cluster run spreads the clients over several servers joined through one
// Redis. A line reaches its own server's members as on one server; the
// other servers' members get it through Redis later, in its sender's order
// but in no order with their own server's lines. So a delivery that came
// through Redis proves only that the earlier lines of its road (published by
// a server other than the receiver's, answered before it was sent) came
// before it, and a line the reply calls unpublished (the link was down) may
// reach the other servers or not. Every other check is the same.
//
// Thread safety: none; a Soak belongs to the thread that runs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proc_stats.h"
#include "redis_process.h"
#include "soak_records.h"
#include "soak_server.h"

namespace soak {

class Soak {
  public:
    // servers: one, or CLUSTER_SERVERS joined through redis (not null then).
    Soak(const Settings& settings, std::vector<SoakServer>& servers,
         test_support::RedisProcess* redis)
        : m_settings(settings), m_servers(servers), m_redis(redis), m_rng(settings.seed) {}

    int run();

  private:
    double scaled(double seconds) const { return seconds * m_settings.timeout_scale; }
    static Clock::duration secs(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }
    uint64_t tick() { return ++m_now_event; }

    // Randomness.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    double uniform_real(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(m_rng);
    }
    bool chance(double p) { return uniform_real(0, 1) < p; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[uniform(0, static_cast<int>(N) - 1)];
    }

    // Failures.
    void fail(Client* c, const std::string& what);
    std::string describe(const Client& r, const Send& s) const;

    // Rounds.
    void loop_once();
    bool run_round(Clock::time_point round_end);
    void reset_round();
    bool wait_for_baseline(const char* when);
    void sample_server();
    bool server_check();

    // Clients.
    // A client of the given server, or of one picked at random (-1).
    Client* spawn(Role role, int server = -1, Transport transport = Transport::ANY);
    void spawn_receiver(Client* c);
    void spawn_sender(Client* c);
    void spawn_drive_by(Client* c);
    void spawn_probe(Client* c);
    void step(Client* c);
    void step_sender(Client* c);
    void step_receiver(Client* c);
    void begin_ending(Client* c);
    void finish_close(Client* c, bool reset);
    void half_close(Client* c);
    // Shuts our side of c's stream: a TLS client's close_notify first,
    // where the socket takes it now.
    void shut_write(Client* c);
    void schedule(Client* c, Clock::time_point when);
    void update_interest(Client* c);

    // Bytes.
    void emit(Client* c, const std::string& bytes);
    void on_writable(Client* c);
    // Takes a TLS client's handshake on; true once it is done.
    bool advance_handshake(Client* c);
    // Like send(2) and recv(2) on c's socket, through TLS for a TLS client.
    ssize_t send_bytes(Client* c, const char* data, std::size_t size);
    ssize_t receive_bytes(Client* c, char* buffer, std::size_t size);
    void mark_written(Client* c);
    void tail_on_close(Client* c, bool definite);
    void on_readable(Client* c, std::size_t limit);
    void on_line(Client* c, const std::string& line);
    void on_reply(Client* c, const std::string& line);
    void on_delivery(Client* c, const std::string& line);
    void on_peer_end(Client* c, const char* how);

    // Sends and receivers.
    int register_send(Client* c, const Outcome& outcome);
    void issue(int send_id, uint64_t when);
    int room_index(const std::string& name);
    static bool addressed(const Send& s, const Client& r) {
        if (s.kind == SendKind::ALL) return s.sender_name != r.model.name();
        return s.target == r.model.name();
    }
    // True when s must reach r if addressed to it: it comes from r's own
    // server, or it was published.
    static bool bound_for(const Send& s, const Client& r) {
        return s.server == r.server || !s.unpublished;
    }
    long room_lag(int room) const;
    // Judges r's deliveries: every send that must have reached r by now
    // came. drained: every delivery on its way has come (the room is
    // quiet); otherwise only what r's own reads prove is judged.
    void check_receiver(Client* r, bool drained, const char* when);
    void leave_room_list(Client* c);

    // Request texts.
    std::string marked_text(bool allow_colons, int max_body);
    std::string eol();
    std::string sender_batch(Client* c, int count);
    std::string random_request(Client* c);
    std::string junk_line();
    std::string overlong_line(Client* c);
    std::string partial_line(Client* c);

    const Settings& m_settings;
    std::vector<SoakServer>& m_servers;
    test_support::RedisProcess* m_redis;  // not owned; null unless a cluster run
    std::mt19937_64 m_rng;
    Stats m_stats;
    int m_failures = 0;
    uint64_t m_now_event = 0;
    uint64_t m_next_marker = 1;

    std::unique_ptr<TlsClientSide> m_tls;  // null when the run has no TLS share
    // TLS clients whose decoded bytes wait inside OpenSSL, where epoll
    // cannot see them: read again at the next turn of the loop.
    std::vector<int> m_tls_backlog;

    int m_epoll = -1;
    std::vector<std::unique_ptr<Client>> m_clients;  // this round's, by id
    int m_live = 0;
    bool m_spawning = true;
    using Timer = std::pair<Clock::time_point, int>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_timers;
    std::vector<Clock::time_point> m_wake;  // by client id: the one wake that counts

    std::vector<Send> m_sends;
    std::unordered_map<uint64_t, int> m_by_marker;
    std::map<std::string, int> m_room_ids;
    std::vector<std::string> m_room_names;
    std::vector<std::vector<int>> m_room_sends;      // by room, in t_issue order
    std::vector<std::vector<int>> m_room_receivers;  // by room, joined and open

    std::vector<test_support::ProcStats> m_baseline;  // by server
    std::vector<std::vector<long>> m_quiet_rss;       // by server
    Clock::time_point m_last_sample;
    Clock::time_point m_next_probe;
};

// Shows bytes with the unprintable ones escaped, cut to a readable length.
std::string shown(const std::string& bytes);
// "12.5 s".
std::string seconds_text(double seconds);

}  // namespace soak
