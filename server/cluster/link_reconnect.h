// How each half of the cluster link (the publisher and the subscriber, each
// with a Redis connection of its own) reaches Redis: with one time-out for
// every Redis I/O, and, after a connection is lost or refused, again and
// again with a back-off between the attempts.
//
// Thread safety: open_link_connection as RedisConnection (one thread per
// connection); a ReconnectBackoff belongs to the thread that reconnects.
#pragma once

#include <string>

#include "cluster_config.h"
#include "reconnect_backoff.h"
#include "redis_connection.h"

// Opens connection to the Redis of config, as RedisConnection::open does,
// with the link's I/O time-out. REQUIRES: connection not open.
bool open_link_connection(RedisConnection* connection, const ClusterConfig& config,
                          std::string* error);

// The back-off of one half of the link between its attempts to reach Redis.
ReconnectBackoff link_reconnect_backoff();
