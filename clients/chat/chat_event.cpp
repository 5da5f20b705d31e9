/*
 * Pairs a locked deque with a non-blocking pipe, so that a poll on the pipe notices events from
 * other threads.
 */
#include "chat_event.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "scoped_lock.h"

EventQueue::EventQueue() {
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
}

EventQueue::~EventQueue() {
    close(m_pipe[0]);
    close(m_pipe[1]);
}

void EventQueue::post(ChatEvent event) {
    {
        ScopedLock lock(&m_mutex);
        m_events.push_back(std::move(event));
    }
    // A full pipe already wakes the reader; the byte is only a wake-up.
    const char byte = 1;
    const ssize_t written = write(m_pipe[1], &byte, 1);
    static_cast<void>(written);
}

std::deque<ChatEvent> EventQueue::take_all() {
    char drained[256];
    // The pipe is drained before the queue is taken: a post in between costs at most a spare
    // wake-up, while the other order could swallow the wake-up of an event still queued.
    while (read(m_pipe[0], drained, sizeof drained) > 0) {
    }
    std::deque<ChatEvent> taken;
    ScopedLock lock(&m_mutex);
    taken.swap(m_events);
    return taken;
}
