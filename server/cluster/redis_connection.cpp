/*
 * Wraps a hiredis context and copies each reply into a RedisReply, so callers never own hiredis
 * memory. Commands gather in the output buffer through append() and go out with flush() or
 * read_reply(). Replies come either one at a time from the blocking read_reply(), or from
 * read_available() followed by take_buffered_reply() until it returns 0. Without hiredis the same
 * methods exist, but those that can fail do so with a reason.
 */
#include "redis_connection.h"

#include <cerrno>

#if CHATHUB_HAVE_HIREDIS

#include <hiredis.h>
#include <sys/time.h>

namespace {

// Splits into whole seconds and the remainder in microseconds: 2500 gives 2 s and 500000 us.
timeval to_timeval(int milliseconds) {
    timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return tv;
}

// Clears what an earlier reply left in the target, so one RedisReply can be reused. A nil reply
// falls to the default case and ends with empty text and both flags false.
void flatten(const redisReply* from, RedisReply* to) {
    to->is_error = from->type == REDIS_REPLY_ERROR;
    to->is_array = from->type == REDIS_REPLY_ARRAY;
    to->text.clear();
    to->elements.clear();
    switch (from->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            to->text.assign(from->str, from->len);
            break;
        case REDIS_REPLY_INTEGER:
            to->text = std::to_string(from->integer);
            break;
        case REDIS_REPLY_ARRAY:
            for (std::size_t i = 0; i < from->elements; ++i) {
                const redisReply* element = from->element[i];
                if (element->type == REDIS_REPLY_INTEGER) {
                    to->elements.push_back(std::to_string(element->integer));
                } else if (element->str != nullptr) {
                    to->elements.emplace_back(element->str, element->len);
                } else {
                    // An element without a string, such as nil, still takes a place, so the
                    // positions of later elements match the reply.
                    to->elements.emplace_back();
                }
            }
            break;
        default:
            break;
    }
}

}  // namespace

bool RedisConnection::available() { return true; }

namespace {

// True when the context's last call ran out of its time-out: hiredis names
// that after errno (EAGAIN), which says nothing of a Redis that did not
// answer.
bool ran_out_of_time(const redisContext* context, int error_number) {
    return context->err == REDIS_ERR_IO && (error_number == EAGAIN || error_number == EWOULDBLOCK);
}

}  // namespace

RedisConnection::~RedisConnection() { close(); }

bool RedisConnection::open(const std::string& host, int port, const std::string& user,
                           const std::string& password, int io_timeout_ms, std::string* error) {
    m_context = redisConnectWithTimeout(host.c_str(), port, to_timeval(io_timeout_ms));
    if (m_context == nullptr) {
        *error = "out of memory";
        return false;
    }
    // hiredis reports a failed connect through a context with err set, which still has to be
    // freed; the reason is copied out first because errstr lives inside that context.
    if (m_context->err != 0) {
        *error = m_context->errstr;
        close();
        return false;
    }
    if (redisSetTimeout(m_context, to_timeval(io_timeout_ms)) != REDIS_OK) {
        *error = m_context->errstr;
        close();
        return false;
    }
    (void)redisEnableKeepAlive(m_context);
    // Sends one command and reads its answer; on a failure or a refusal
    // (Redis's text, prefixed with refused) closes the connection.
    const auto answered = [this, error](const std::vector<std::string>& command,
                                        const std::string& refused) {
        append(command);
        RedisReply reply;
        if (read_reply(&reply, error) && !reply.is_error) return true;
        // After a failed read the reply is still in its default state, so the reason from
        // read_reply() stands; only a refusal by Redis replaces it.
        if (reply.is_error) *error = refused + reply.text;
        close();
        return false;
    };
    // Redis's text ("WRONGPASS ...") names the failure, never the password.
    if (!password.empty()) {
        // With no user, AUTH takes the password alone, the form that authenticates the default
        // user.
        const std::vector<std::string> auth =
            user.empty() ? std::vector<std::string>{"AUTH", password}
                         : std::vector<std::string>{"AUTH", user, password};
        if (!answered(auth, "authentication failed: ")) return false;
    }
    // A Redis that wants a password accepts the connection but refuses every
    // command (NOAUTH); the link counts as open only once one is answered.
    return answered({"PING"}, "");
}

void RedisConnection::note_failure(std::string* error) {
    // Saved before anything else runs, since later calls may change errno and a time-out would
    // then pass for a broken connection.
    const int error_number = errno;
    m_timed_out = ran_out_of_time(m_context, error_number);
    *error = m_timed_out ? "timed out" : m_context->errstr;
}

void RedisConnection::close() {
    if (m_context != nullptr) redisFree(m_context);
    // Nulling the pointer makes a second close() harmless, as when the destructor runs after a
    // failed open().
    m_context = nullptr;
}

int RedisConnection::descriptor() const { return m_context->fd; }

// Passes pointers with explicit lengths, so an argument may hold spaces or NUL bytes. The pointers
// borrow from arguments and need to last only for the call, because hiredis formats the command
// into its own buffer.
void RedisConnection::append(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    redisAppendCommandArgv(m_context, static_cast<int>(argv.size()), argv.data(), lengths.data());
}

bool RedisConnection::flush(std::string* error) {
    int done = 0;
    // One write may take only part of the buffer; done becomes 1 once nothing is left to send.
    while (done == 0) {
        if (redisBufferWrite(m_context, &done) != REDIS_OK) {
            note_failure(error);
            return false;
        }
    }
    return true;
}

bool RedisConnection::read_reply(RedisReply* reply, std::string* error) {
    void* raw = nullptr;
    // redisGetReply first hands out a reply that is already buffered, and only when there is none
    // writes the queued commands and blocks on the socket. Replies therefore come in the order of
    // their commands, one per call.
    if (redisGetReply(m_context, &raw) != REDIS_OK || raw == nullptr) {
        note_failure(error);
        return false;
    }
    flatten(static_cast<redisReply*>(raw), reply);
    freeReplyObject(raw);
    return true;
}

bool RedisConnection::read_available(std::string* error) {
    // Only moves bytes from the socket into the hiredis reader. One read may bring half a reply or
    // several, so the caller drains them with take_buffered_reply().
    if (redisBufferRead(m_context) != REDIS_OK) {
        note_failure(error);
        return false;
    }
    return true;
}

int RedisConnection::take_buffered_reply(RedisReply* reply, std::string* error) {
    void* raw = nullptr;
    // Parses only what is already in memory and never touches the socket, so errno means nothing
    // here and the reason comes straight from the context.
    if (redisGetReplyFromReader(m_context, &raw) != REDIS_OK) {
        *error = m_context->errstr;
        return -1;
    }
    if (raw == nullptr) return 0;
    flatten(static_cast<redisReply*>(raw), reply);
    freeReplyObject(raw);
    return 1;
}

#else  // built without hiredis: the link cannot be opened, and says why

bool RedisConnection::available() { return false; }

RedisConnection::~RedisConnection() = default;

bool RedisConnection::open(const std::string&, int, const std::string&, const std::string&, int,
                           std::string* error) {
    *error = "this chathub was built without hiredis";
    return false;
}

void RedisConnection::close() {}
int RedisConnection::descriptor() const { return -1; }
void RedisConnection::append(const std::vector<std::string>&) {}

bool RedisConnection::flush(std::string* error) {
    *error = "not open";
    return false;
}

// Borrows flush() for its "not open" failure; the reply is left untouched.
bool RedisConnection::read_reply(RedisReply*, std::string* error) { return flush(error); }
bool RedisConnection::read_available(std::string* error) { return flush(error); }

int RedisConnection::take_buffered_reply(RedisReply*, std::string* error) {
    *error = "not open";
    return -1;
}

#endif
