// The thread of one half of the cluster link (the publisher's or the
// subscriber's): started once by the link's owner, and joined by it at most
// once, whether or not it could be started.
//
// Thread safety: none; start and join are called by the link's owner only.
#pragma once

#include <pthread.h>

class LinkThread {
  public:
    LinkThread() = default;
    LinkThread(const LinkThread&) = delete;
    LinkThread& operator=(const LinkThread&) = delete;
    LinkThread(LinkThread&&) = delete;
    LinkThread& operator=(LinkThread&&) = delete;

    // Runs body(argument) on a new thread; 0, or pthread_create's error.
    int start(void* (*body)(void*), void* argument) {
        const int started = pthread_create(&m_thread, nullptr, body, argument);
        m_started = started == 0;
        return started;
    }

    // Waits for the thread to end; nothing when it is not running.
    void join() {
        if (!m_started) return;
        pthread_join(m_thread, nullptr);
        m_started = false;
    }

  private:
    pthread_t m_thread;
    bool m_started = false;  // started and not yet joined
};
