#include "link_reconnect.h"

#include <chrono>

namespace {

// A Redis on the same network answers in well under a millisecond; no answer
// for two seconds means it hangs or the path to it is gone. A sender waits
// at most about that long for its reply while the link fails.
constexpr int REDIS_IO_TIMEOUT_MS = 2000;

// Reconnecting starts soon after a loss (a restarted Redis is usually back
// within a second) and backs off to one try every two seconds, so that a
// Redis that stays away costs one failed connect per thread and interval,
// and one that comes back is used again within a few seconds.
constexpr std::chrono::milliseconds RECONNECT_FIRST{100};
constexpr std::chrono::milliseconds RECONNECT_MAX{2000};

}  // namespace

bool open_link_connection(RedisConnection* connection, const ClusterConfig& config,
                          std::string* error) {
    return connection->open(config.host, config.port, config.user, config.password,
                            REDIS_IO_TIMEOUT_MS, error);
}

ReconnectBackoff link_reconnect_backoff() {
    return ReconnectBackoff(RECONNECT_FIRST, RECONNECT_MAX);
}
