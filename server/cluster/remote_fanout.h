// The local fan-out of the lines other servers send through Redis: the
// subscriber reads each line and posts it here, and a few threads of this
// fan-out queue it for the room's local members. A room busy beyond what one
// thread can fan out so holds up only itself, while the subscriber goes on
// reading every room's lines (so Redis never has to buffer them for this
// server) and the other threads serve the other rooms.
//
// A room's lines wait in a backlog of their own, handed out in the order
// posted, to one thread at a time: each sender's lines still reach every
// receiver in order. A backlog holds at most a bound of bytes; a room whose
// lines come faster than its members here can be served is behind for good,
// so when its backlog would pass the bound the backlog is dropped and the
// room's local receivers are cut off (as a receiver that falls behind is),
// rather than losing lines that a receiver would never know were missing.
//
// Thread safety: post and request_stop from any thread; start and join by
// the owner only. m_mutex guards m_rooms, m_ready and m_stopping; it is
// never held while a line is delivered, a room cut off or a report written.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster_wire.h"
#include "link_thread.h"
#include "monotonic_condition.h"

class RemoteFanout {
  public:
    // Queues one line for the room's local members; must not block long.
    using Delivery = std::function<void(const ClusterLine&)>;
    // Cuts off every local receiver of the room: it fell behind for good.
    using CutOff = std::function<void(const std::string& room)>;

    // What one room's backlog may hold, in bytes of its lines.
    static constexpr std::size_t MAX_ROOM_BACKLOG_BYTES = 8 * 1024 * 1024;

    // threads: how many rooms are served at once, at least 1. label starts
    // each line written on standard error ("Cluster link to HOST:PORT").
    RemoteFanout(Delivery deliver, CutOff cut_off, std::size_t threads, std::string label,
                 std::size_t max_room_backlog_bytes = MAX_ROOM_BACKLOG_BYTES);
    // Stops and joins the threads; lines still waiting are dropped.
    ~RemoteFanout();

    RemoteFanout(const RemoteFanout&) = delete;
    RemoteFanout& operator=(const RemoteFanout&) = delete;
    RemoteFanout(RemoteFanout&&) = delete;
    RemoteFanout& operator=(RemoteFanout&&) = delete;

    // The threads for this host: enough that a busy room leaves others a
    // thread, few enough to leave the cores to the connections' threads.
    static std::size_t threads_for_host();

    // Starts the threads; 0, or the first pthread_create error (the threads
    // started are stopped again then). Call once.
    int start();

    // Hands line (its room set) to the room's backlog. Never waits for a
    // delivery. When the backlog is full, drops it and cuts the room off.
    void post(ClusterLine line);

    // Makes the threads end soon; any thread, any number of times.
    void request_stop();
    // Waits for the threads to end. REQUIRES: request_stop called.
    void join();

  private:
    struct Backlog {
        std::deque<ClusterLine> lines;
        std::size_t bytes = 0;
        bool queued_or_served = false;  // in m_ready, or held by a thread
    };

    static void* thread_main(void* self);
    void run();

    const Delivery m_deliver;
    const CutOff m_cut_off;
    const std::size_t m_thread_count;
    const std::string m_label;
    const std::size_t m_max_backlog_bytes;
    pthread_mutex_t m_mutex;
    MonotonicCondition m_ready_changed;      // with m_mutex: m_ready grew, or stopping
    std::map<std::string, Backlog> m_rooms;  // rooms with lines waiting or being served
    std::deque<std::string> m_ready;         // rooms with lines, none held by a thread
    bool m_stopping = false;
    std::vector<std::unique_ptr<LinkThread>> m_threads;
};
