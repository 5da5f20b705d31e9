// The waits between the attempts of one thread to reconnect after a loss:
// short at first, doubling with each failed attempt up to a bound, and
// short again once a connection was made. Used by the cluster link's two
// threads (towards Redis) and by chathub-chat (towards its server).
//
// Thread safety: a value; it belongs to the thread that reconnects.
#pragma once

#include <chrono>

class ReconnectBackoff {
  public:
    // REQUIRES: 0 < first <= most.
    ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds most);

    // The wait before the next attempt, after a failed one.
    std::chrono::milliseconds next_wait();
    // A connection was made: the next loss starts short again.
    void reset();

  private:
    std::chrono::milliseconds m_first;
    std::chrono::milliseconds m_most;
    std::chrono::milliseconds m_wait;
};
