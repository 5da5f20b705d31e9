// One TCP connection to a Redis server, in the few operations the cluster
// link needs: open (and authenticate), queue commands, write them, and read
// replies either blocking or from what one read brought. The only code of the
// server that speaks to hiredis; a build without hiredis has this class too,
// but open() then always fails.
//
// Thread safety: none. A RedisConnection is used by one thread at a time
// (ClusterLink gives each of its two threads a connection of its own).
#pragma once

#include <string>
#include <vector>

struct redisContext;

// A reply, flattened to what the link reads: a status, error, bulk string or
// integer comes as text; an array as the texts of its elements (nested arrays
// do not occur in the replies the link asks for).
struct RedisReply {
    bool is_error = false;
    bool is_array = false;
    std::string text;
    std::vector<std::string> elements;
};

class RedisConnection {
  public:
    RedisConnection() = default;
    ~RedisConnection();  // closes

    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;
    RedisConnection(RedisConnection&&) = delete;
    RedisConnection& operator=(RedisConnection&&) = delete;

    // True when this build can speak to Redis (it was built with hiredis).
    static bool available();

    // Connects to host:port, waiting at most io_timeout_ms, sets that
    // time-out on every later read and write, sends AUTH with user (unless
    // it is empty) and password unless the password is empty, and a PING
    // that Redis must answer. False with a reason in *error (never the
    // password); the connection is closed then. REQUIRES: not open.
    bool open(const std::string& host, int port, const std::string& user,
              const std::string& password, int io_timeout_ms, std::string* error);
    void close();
    bool is_open() const { return m_context != nullptr; }
    int descriptor() const;

    // Queues one command (binary-safe arguments) in the output buffer.
    // REQUIRES: open.
    void append(const std::vector<std::string>& arguments);

    // Writes the output buffer out. False with a reason on failure.
    bool flush(std::string* error);

    // Writes what is queued, then waits for the next reply. False with a
    // reason when the connection failed or the wait timed out.
    bool read_reply(RedisReply* reply, std::string* error);

    // True when the last failed call failed because Redis did not answer
    // within the time-out (rather than because the connection broke).
    bool timed_out() const { return m_timed_out; }

    // One read of what the socket has (call when it is readable). False with
    // a reason when the connection failed or was closed by the peer.
    bool read_available(std::string* error);

    // Takes the next complete reply out of what has been read: 1 when one
    // was taken, 0 when none is complete yet, -1 on a protocol error.
    int take_buffered_reply(RedisReply* reply, std::string* error);

  private:
    // Records why the context's last call failed, in *error and
    // m_timed_out. REQUIRES: right after that call, errno untouched since.
    void note_failure(std::string* error);

    redisContext* m_context = nullptr;  // owned; null while closed
    bool m_timed_out = false;
};
