// Holds one POSIX mutex for the length of a scope, so that every way out of
// the scope unlocks it. Used for the registry's and every room's mutex:
//
//   ScopedLock lock(&m_mutex);
//
// In a build with assertions on, each thread also keeps the chain of the
// ScopedLocks it holds, innermost first, so that a function whose contract
// says "REQUIRES: m_mutex held" can assert it (held_by_this_thread). The
// chain runs through the lock objects themselves and costs no allocation.
//
// Thread safety: one ScopedLock belongs to the thread that made it, and
// scopes end in the reverse order of their start; the chain is thread-local.
#pragma once

#include <pthread.h>

#include <cassert>

class ScopedLock {
  public:
    // Locks *mutex; it stays locked until this object dies.
    explicit ScopedLock(pthread_mutex_t* mutex) : m_mutex(mutex) {
        pthread_mutex_lock(m_mutex);
#ifndef NDEBUG
        m_outer = t_innermost;
        t_innermost = this;
#endif
    }

    ~ScopedLock() {
#ifndef NDEBUG
        assert(t_innermost == this);
        t_innermost = m_outer;
#endif
        pthread_mutex_unlock(m_mutex);
    }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

#ifndef NDEBUG
    // True when the calling thread holds mutex through a ScopedLock. Exists
    // only with assertions on, for assert().
    static bool held_by_this_thread(const pthread_mutex_t* mutex) {
        for (const ScopedLock* lock = t_innermost; lock != nullptr; lock = lock->m_outer) {
            if (lock->m_mutex == mutex) return true;
        }
        return false;
    }
#endif

  private:
    pthread_mutex_t* const m_mutex;  // not owned: the mutex outlives the lock
#ifndef NDEBUG
    const ScopedLock* m_outer;  // the lock this thread held before this one, or null
    static inline thread_local const ScopedLock* t_innermost = nullptr;
#endif
};
