// Holds one POSIX mutex for the length of a scope, so that every way out of
// the scope unlocks it. Used for the registry's and every room's mutex:
//
//   ScopedLock lock(&m_mutex);
//
// Thread safety: one ScopedLock belongs to the thread that made it.
#pragma once

#include <pthread.h>

class ScopedLock {
  public:
    // Locks *mutex; it stays locked until this object dies.
    explicit ScopedLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    ~ScopedLock() { pthread_mutex_unlock(m_mutex); }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    pthread_mutex_t* const m_mutex;  // not owned: the mutex outlives the lock
};
