// Keeps SIGPIPE from ending the process for the writes made in one scope,
// for a stream whose writes a library makes with write(2) (which cannot be
// given MSG_NOSIGNAL): a write to a peer that has gone then fails with EPIPE
// like any other failed write, and the signal it raised is taken back
// before the scope ends, so the thread's signal state is as it was.
//
//   { SigpipeBlock block; SSL_write(...); }
//
// Thread safety: a block belongs to the thread that made it; blocks on one
// thread nest.
#pragma once

#include <signal.h>

class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();

    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t m_previous_mask;  // the thread's mask before the block
    bool m_was_pending;        // a SIGPIPE already pending then is not ours to take
};
