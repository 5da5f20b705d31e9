// A real redis-server for the cluster tests and the cluster soak: started on
// a free loopback port (free_port.h), counted as up once it listens there
// itself and answers PING, keeping nothing on disk, and stopped by its pid.
// Beside it, a small client that asks Redis one command and reads the reply,
// for what the tests ask of it (PUBSUB NUMSUB).
//
// Thread safety: none; a handle belongs to the thread that made it. The
// free functions may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace test_support {

// The redis-server program on PATH, or "" when there is none.
std::string redis_server_path();

struct RedisOptions {
    std::string password;  // empty: none is required
    // ACL users, each as the words of one "user" line of Redis's
    // configuration: name, then rules (">password", "&channel", "+command").
    std::vector<std::vector<std::string>> users;
    bool also_ipv6 = false;  // listen on ::1 too
    int port = 0;            // 0: a free port, another one when a race is lost
};

class RedisProcess {
  public:
    // Starts redis-server on 127.0.0.1 (and ::1 when asked). Throws
    // std::runtime_error when it does not come up on a free port; for a
    // fixed port, started() tells instead.
    explicit RedisProcess(const RedisOptions& options = {});

    // False only for a fixed port that could not be bound.
    bool started() const { return m_process != nullptr; }
    int port() const { return m_port; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    // True while it has been started and has not ended.
    bool running() { return m_process && m_process->running(); }

    // Stops it: SIGTERM, then SIGKILL unless it ended in time.
    void stop();
    // Stops it and starts it again on the same port; false when the port
    // could not be bound again.
    bool restart();

  private:
    bool start_on(int port);

    RedisOptions m_options;
    int m_port = -1;
    std::unique_ptr<ChildProcess> m_process;
};

// A reply of Redis: a simple or bulk string, an integer (as text), an error,
// or an array of such.
struct RespValue {
    char type = 0;  // '+', '-', ':', '$', '*', or 0 when nothing was read
    std::string text;
    std::vector<RespValue> elements;
};

// Sends one command to the Redis on 127.0.0.1:port (authenticating first
// with password, when not empty) and returns its reply; type 0 on failure.
RespValue redis_command(int port, const std::vector<std::string>& arguments,
                        const std::string& password = "");

// The number of subscribers of a channel, by PUBSUB NUMSUB; -1 on failure.
long channel_subscribers(int redis_port, const std::string& channel);

}  // namespace test_support
