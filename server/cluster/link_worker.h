// One thread of the cluster link with a Redis connection of its own, as the
// publisher and the roster each are: connected once before the thread runs
// (so that a reachable Redis serves the first clients already), then
// reconnected by the thread itself; woken through m_ready, and told to stop
// through m_stopping. What the thread does is the derived class's run().
//
// Thread safety: request_stop is called from any thread; open_first,
// start_thread and join by the link's owner (open_first before
// start_thread, join once after request_stop). m_mutex guards m_stopping
// and m_up, and what the derived class names; m_connection is the thread's
// alone once it runs (open_first's before). m_mutex is never held during
// Redis I/O; the lock order is in link_health.h.
#pragma once

#include <pthread.h>

#include <string>

#include "cluster_config.h"
#include "link_thread.h"
#include "monotonic_condition.h"
#include "redis_connection.h"

class LinkWorker {
  public:
    LinkWorker(const LinkWorker&) = delete;
    LinkWorker& operator=(const LinkWorker&) = delete;
    LinkWorker(LinkWorker&&) = delete;
    LinkWorker& operator=(LinkWorker&&) = delete;

    // Connects once, before the thread runs, and takes the outcome as this
    // part's state without reporting it (the link reports the first outcome
    // of all its parts as one). False with a reason in *error.
    bool open_first(std::string* error);
    // Starts the thread; 0, or pthread_create's error.
    int start_thread();
    // Makes the thread end soon; any thread, any number of times.
    void request_stop();
    // Waits for the thread to end. REQUIRES: request_stop called.
    void join();

  protected:
    // config is not owned: the link holds it and outlives the worker.
    explicit LinkWorker(const ClusterConfig& config);
    // REQUIRES: the thread has ended. The derived class stops and joins it
    // in its own destructor, since run() uses the derived class's members.
    virtual ~LinkWorker();

    // The thread's body: returns once it has seen m_stopping.
    virtual void run() = 0;

    const ClusterConfig& m_config;
    RedisConnection m_connection;  // the thread's alone (open_first's before it)
    pthread_mutex_t m_mutex;
    MonotonicCondition m_ready;  // with m_mutex: work for the thread, or stopping
    bool m_stopping = false;
    bool m_up = false;  // connected

  private:
    static void* thread_main(void* self);

    LinkThread m_thread;
};
