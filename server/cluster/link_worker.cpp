/*
 * Runs a derived class's run() on a thread of its own, after a first connection attempt made on
 * the caller's thread.
 */
#include "link_worker.h"

#include "link_reconnect.h"
#include "scoped_lock.h"

LinkWorker::LinkWorker(const ClusterConfig& config) : m_config(config) {
    pthread_mutex_init(&m_mutex, nullptr);
}

LinkWorker::~LinkWorker() { pthread_mutex_destroy(&m_mutex); }

bool LinkWorker::open_first(std::string* error) {
    const bool open = open_link_connection(&m_connection, m_config, error);
    ScopedLock lock(&m_mutex);
    m_up = open;
    return open;
}

int LinkWorker::start_thread() { return m_thread.start(thread_main, this); }

void LinkWorker::request_stop() {
    // Setting the flag under m_mutex keeps a thread that tests it before waiting on m_ready from
    // missing the broadcast.
    ScopedLock lock(&m_mutex);
    m_stopping = true;
    m_ready.broadcast();
}

void LinkWorker::join() { m_thread.join(); }

void* LinkWorker::thread_main(void* self) {
    static_cast<LinkWorker*>(self)->run();
    return nullptr;
}
