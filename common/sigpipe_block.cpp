/*
 * Blocks SIGPIPE in the calling thread and notes whether one is already pending; the destructor
 * consumes one that has appeared since, then restores the saved mask.
 */
#include "sigpipe_block.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

SigpipeBlock::SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &m_previous_mask);
    sigset_t pending;
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    if (!m_was_pending) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            // Raised by a write of this scope: taken back, so that
            // unblocking does not deliver it.
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec now{0, 0};
            // The zero timeout makes this a poll: with nothing left to take it fails with EAGAIN,
            // which ends the loop.
            while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    // Restoring the saved mask, not unblocking, keeps an enclosing block in force.
    pthread_sigmask(SIG_SETMASK, &m_previous_mask, nullptr);
}
