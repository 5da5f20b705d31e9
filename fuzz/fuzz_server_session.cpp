// Drives the server's request handling as a whole: one live Server runs in
// this process (started once, so that the fuzzer sees the coverage of the
// server's code), and every input becomes one client connection that logs in
// and sends raw request lines. The replies are checked byte for byte against
// a model of the session written here: the server cuts what it reads into
// lines of at most 255 bytes (line_model.h), answers the login, every line of
// a sender and the one join of a receiver with exactly one "ok" or "err"
// reply, and closes the connection where the session ends. A missing reply is
// caught by a receive time-out, a crash or a sanitizer report by the fuzzer.
//
// Input layout:
//   byte 0   the login: 0 and 1 "slogin", 2 "rlogin", 3 none (the stream's
//            first line is the login, as the server reads it)
//   byte 1   the user name, from LOGIN_NAMES
//   the rest the raw bytes sent after the login, up to MAX_STREAM bytes and
//            MAX_LINES lines as the server cuts them
//
// The whole stream is written at once and then the sending side is shut, so
// that a last line without a line feed is read at the end of the stream (a
// welcomed receiver keeps its sending side where it can, see below). A
// session that the server ends (a refused login or join, "quit") is sent only
// up to its last line, so that the server never closes with unread bytes,
// which would reset the connection and could drop the replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "free_port.h"
#include "line_model.h"
#include "proc_stats.h"
#include "server.h"

namespace {

using line_model::printable;

// Per-input bounds, so that one input costs a few milliseconds.
constexpr std::size_t MAX_STREAM = 4096;
constexpr std::size_t MAX_LINES = 64;

// Longest wait for a reply. Far above any real reply time even under the
// sanitizers; a server that has not answered by then is hanging. Below the
// fuzzer's own -timeout, so that the hang is reported with this context.
constexpr int REPLY_TIMEOUT_SECONDS = 5;

// Valid names of every kind: plain, letter case, digits, one character, and
// the form with one trailing colon that the login accepts.
const char* const LOGIN_NAMES[] = {"alice", "bob", "Alice", "a1", "x", "alice:", "bob:", "Z9"};
constexpr std::size_t LOGIN_NAME_COUNT = sizeof(LOGIN_NAMES) / sizeof(LOGIN_NAMES[0]);

int g_port = -1;

// Longest wait at exit for the server's workers to end. A receiver whose
// client has gone ends at its next idle check, within about a second.
constexpr int EXIT_WAIT_SECONDS = 5;

// The threads of this process before the first input, when the server has
// started no worker yet; -1 until then.
long g_tasks_before_any_worker = -1;

// Runs at exit, before the sanitizer's leak check (registered after it), and
// waits until the workers of the last sessions have ended. Every session's
// connection is closed by then, so a worker still running is one on its way
// out, and what it holds is no leak; once all have ended, whatever the check
// finds unreachable is one.
void wait_for_workers_to_end() {
    // Past the wait, the leak check runs all the same and names what a
    // worker still held.
    test_support::wait_for_proc_stats(
        getpid(),
        [](const test_support::ProcStats& stats) {
            return stats.threads <= g_tasks_before_any_worker;
        },
        std::chrono::seconds(EXIT_WAIT_SECONDS));
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_server_session: %s\n", what.c_str());
    std::abort();
}

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_name(const std::string& text) {
    for (const char c : text) {
        if (!is_name_byte(c)) return false;
    }
    return true;
}

// Fields of a payload: cut at every colon, an empty payload has none and a
// colon at the very end adds no empty field.
std::size_t field_count(const std::string& payload, std::string* first) {
    if (payload.empty()) return 0;
    std::size_t colons = 0;
    for (const char c : payload) colons += c == ':';
    *first = payload.substr(0, payload.find(':'));
    return colons + 1 - (payload.back() == ':' ? 1 : 0);
}

// Who else is in a room depends on the sessions of earlier inputs, whose
// ends the server learns of by itself, so the model writes a placeholder
// line for each "who" reply in a room: WHO_MARK, the room, WHO_MARK and the
// asker's name. The server never writes this byte in a reply.
constexpr char WHO_MARK = '\x01';

// True for a name a login gives: one valid name, or one with a colon at
// its end.
bool is_login_name(const std::string& name) {
    if (name.empty()) return false;
    return is_name(name.back() == ':' ? name.substr(0, name.size() - 1) : name);
}

// A count of one or more, in at most 9 digits without leading zeros.
bool read_count(const std::string& text, unsigned long* count) {
    if (text.empty() || text.size() > 9 || text[0] == '0' ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *count = std::stoul(text);
    return true;
}

// True when line is a reply to "who" in room that asker may get: "ok:ROOM:
// N here: " and names sorted byte by byte, each once, each one a login
// gives, then "+K more" for those left out (N in all), the asker's own
// among them when none is, in one line a client reads whole.
bool fits_who_reply(const std::string& line, const std::string& room, const std::string& asker) {
    const std::string prefix = "ok:" + room + ": ";
    const std::string here = " here: ";
    if (line.size() + 1 > 1023 || line.compare(0, prefix.size(), prefix) != 0) return false;
    const std::size_t count_end = line.find(' ', prefix.size());
    unsigned long count = 0;
    if (count_end == std::string::npos ||
        !read_count(line.substr(prefix.size(), count_end - prefix.size()), &count) ||
        line.compare(count_end, here.size(), here) != 0) {
        return false;
    }
    std::vector<std::string> words;
    std::size_t start = count_end + here.size();
    for (;;) {
        const std::size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    unsigned long left_out = 0;
    if (words.size() >= 2 && words.back() == "more" && words[words.size() - 2][0] == '+') {
        if (!read_count(words[words.size() - 2].substr(1), &left_out)) return false;
        words.resize(words.size() - 2);
    }
    bool asker_listed = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!is_login_name(words[i]) || (i > 0 && !(words[i - 1] < words[i]))) return false;
        asker_listed = asker_listed || words[i] == asker;
    }
    return words.size() + left_out == count && (left_out > 0 || asker_listed);
}

// received, with every reply that fits the placeholder in its place in
// expected replaced by that placeholder, so that the two compare equal
// where the server answered as the model allows.
std::string with_who_replies_matched(const std::string& received, const std::string& expected) {
    std::string matched;
    std::size_t got = 0;
    std::size_t want = 0;
    while (got < received.size()) {
        const std::size_t got_end = received.find('\n', got);
        const std::size_t want_end = expected.find('\n', want);
        if (got_end == std::string::npos || want_end == std::string::npos) break;
        const std::string line = received.substr(got, got_end - got);
        const std::string placeholder = expected.substr(want, want_end - want);
        const std::size_t second_mark = placeholder.find(WHO_MARK, 1);
        if (!placeholder.empty() && placeholder[0] == WHO_MARK &&
            second_mark != std::string::npos &&
            fits_who_reply(line, placeholder.substr(1, second_mark - 1),
                           placeholder.substr(second_mark + 1))) {
            matched += placeholder;
        } else {
            matched += line;
        }
        matched += '\n';
        got = got_end + 1;
        want = want_end + 1;
    }
    return matched + received.substr(got);
}

// The server's side of one connection, line by line.
class SessionModel {
  public:
    enum State { AWAITING_LOGIN, SENDER, AWAITING_JOIN, DELIVERING, ENDED };

    explicit SessionModel(State start) : m_state(start) {}

    State state() const { return m_state; }

    // The reply bytes to one line as the server cut it; empty for none.
    std::string on_line(const std::string& line) {
        const line_model::Judged m = line_model::judge(line);
        const bool ok = m.result == Connection::RESULT_OK;
        switch (m_state) {
            case AWAITING_LOGIN: {
                if (!ok) return end("err:invalid message format\n");
                std::string name;
                if ((m.tag != "slogin" && m.tag != "rlogin") ||
                    field_count(m.payload, &name) != 1 || !is_name(name)) {
                    return end("err:did not receive valid login message\n");
                }
                m_state = m.tag == "slogin" ? SENDER : AWAITING_JOIN;
                m_name = m.payload;
                return "ok:logged in as " + m.payload + "\n";
            }
            case AWAITING_JOIN:
                if (!ok) return end("err:invalid message format\n");
                if (m.tag != "join")
                    return end("err:expected join message, received " + m.tag + "\n");
                if (!is_name(m.payload)) return end("err:invalid room name\n");
                m_state = DELIVERING;
                return "ok:welcome\n";
            case SENDER:
                return on_request(m);
            case DELIVERING:
            case ENDED:
                return "";
        }
        return "";
    }

  private:
    std::string end(const std::string& reply) {
        m_state = ENDED;
        return reply;
    }

    std::string on_request(const line_model::Judged& m) {
        if (m.result != Connection::RESULT_OK) return "err:invalid message format\n";
        if (m.tag == "join") {
            if (!is_name(m.payload)) return "err:invalid room name\n";
            m_in_room = true;
            m_room = m.payload;
            return "ok:joined room " + m.payload + "\n";
        }
        if (m.tag == "leave") {
            if (!m_in_room) return "err:not in a room\n";
            m_in_room = false;
            return "ok:left room " + m_room + "\n";
        }
        if (m.tag == "sendall") return m_in_room ? "ok:message sent\n" : "err:not in a room\n";
        if (m.tag == "senduser") {
            if (!m_in_room) return "err:not in a room\n";
            std::string recipient;
            if (field_count(m.payload, &recipient) != 2 || !is_name(recipient)) {
                return "err:invalid message format\n";
            }
            return "ok:message sent\n";
        }
        if (m.tag == "who") {
            if (!m_in_room) return "err:not in a room\n";
            return std::string(1, WHO_MARK) + m_room + WHO_MARK + m_name + "\n";
        }
        if (m.tag == "quit") return end("ok:bye!\n");
        return "err:invalid message tag\n";
    }

    State m_state;
    bool m_in_room = false;
    std::string m_room;
    std::string m_name;  // the login's
};

void* run_server(void* server) { static_cast<Server*>(server)->serve_forever(); }

int connect_to_server() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(g_port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // The fuzzer's own timer signal may interrupt the call; the
        // connection then goes on in the background.
        if (errno != EINTR) fail(std::string("connect to the server: ") + std::strerror(errno));
        pollfd writable{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&writable, 1, REPLY_TIMEOUT_SECONDS * 1000);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof(error);
        if (ready != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            fail("connect to the server did not complete: " +
                 std::string(std::strerror(ready == 1 ? error : ETIMEDOUT)));
        }
    }
    const timeval timeout{REPLY_TIMEOUT_SECONDS, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::string("send to the server: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

// The first reply line at which got and want part, for the diagnostic.
std::string first_difference(const std::string& got, const std::string& want) {
    std::size_t line_start = 0;
    std::size_t reply = 1;
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) break;
        if (got[i] == '\n') {
            line_start = i + 1;
            ++reply;
        }
    }
    const std::size_t got_end = got.find('\n', line_start);
    const std::size_t want_end = want.find('\n', line_start);
    return "reply " + std::to_string(reply) + ": got \"" +
           printable(got.substr(line_start,
                                got_end == std::string::npos ? got_end : got_end - line_start)) +
           "\", expected \"" +
           printable(want.substr(
               line_start, want_end == std::string::npos ? want_end : want_end - line_start)) +
           "\"";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As in the server's main: a write to a vanished peer must fail, not end
    // the process.
    signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Never deleted: its detached workers may outlive any point of exit.
    Server* server = nullptr;
    try {
        g_port = test_support::on_free_port([&server](int port) {
            server = new Server(port);
            if (server->start_listening()) return true;
            delete server;
            server = nullptr;
            return false;
        });
    } catch (const std::exception& e) {
        fail(e.what());
    }
    if (server == nullptr) fail("the server could not listen on any free port");
    // The server's threads (the accepting one and every worker it starts,
    // which inherit its mask) never take the fuzzer's timer signal, so that
    // the server sees no interrupted calls that it would not see on its own.
    sigset_t timer_signal;
    sigemptyset(&timer_signal);
    sigaddset(&timer_signal, SIGALRM);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &timer_signal, &old_mask);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_server, server) != 0) fail("no server thread");
    pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_tasks_before_any_worker < 0) {
        g_tasks_before_any_worker = test_support::task_count(getpid());
        std::atexit(wait_for_workers_to_end);
    }
    if (size < 2) return 0;
    const unsigned login_kind = data[0] & 3u;
    const std::string name = LOGIN_NAMES[data[1] % LOGIN_NAME_COUNT];
    std::size_t stream_size = size - 2;
    if (stream_size > MAX_STREAM) stream_size = MAX_STREAM;
    const std::string stream(reinterpret_cast<const char*>(data + 2), stream_size);

    // What to send and what must come back.
    std::string outgoing;
    std::string expected;
    SessionModel model(SessionModel::AWAITING_LOGIN);
    if (login_kind != 3) {
        const std::string login = (login_kind == 2 ? "rlogin:" : "slogin:") + name + "\n";
        outgoing += login;
        expected += model.on_line(login);
    }
    std::size_t consumed = 0;
    bool join_needs_end = false;  // the welcomed join is a last line without a line feed
    for (std::size_t lines = 0; lines < MAX_LINES && model.state() != SessionModel::ENDED;
         ++lines) {
        const std::size_t length =
            line_model::next_line_length(stream, consumed, stream.size(), SERVER_LINE_LIMIT, true);
        if (length == 0) break;
        const bool whole = line_model::next_line_length(stream, consumed, stream.size(),
                                                        SERVER_LINE_LIMIT, false) != 0;
        const SessionModel::State before = model.state();
        const std::string line = stream.substr(consumed, length);
        consumed += length;
        outgoing += line;
        expected += model.on_line(line);
        if (before != SessionModel::DELIVERING && model.state() == SessionModel::DELIVERING) {
            join_needs_end = !whole;
        }
    }
    const bool server_closes = model.state() != SessionModel::DELIVERING;
    // A welcomed receiver is left its sending side unless the server needs
    // the end of the stream to read the join: so the server cannot notice
    // the end and close the connection while the harness is still checking.
    const bool shut_sending = server_closes || join_needs_end;

    const int fd = connect_to_server();
    send_all(fd, outgoing);
    if (shut_sending) shutdown(fd, SHUT_WR);

    const bool has_who_reply = expected.find(WHO_MARK) != std::string::npos;
    std::string received;
    char buffer[4096];
    for (;;) {
        // A receiver that was welcomed stays connected: read only what is due.
        if (!server_closes && received.size() >= expected.size()) break;
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
            std::string what = std::strerror(errno);
            if (timed_out) {
                what = received.size() < expected.size()
                           ? "no reply within the time-out"
                           : "the server did not close the connection within the time-out";
            }
            fail(what + " after " + std::to_string(received.size()) + " of " +
                 std::to_string(expected.size()) + " reply bytes; " +
                 first_difference(received, expected) + "; sent \"" + printable(outgoing) + "\"");
        }
        if (n == 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        // A reply in place of a placeholder is judged once it is whole.
        if (!has_who_reply &&
            received.compare(0, std::string::npos, expected, 0, received.size()) != 0) {
            break;
        }
    }
    if (!shut_sending && received == expected) {
        // Nothing more may follow the welcome of a receiver in a quiet room.
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) {
            fail("the server closed a welcomed receiver; sent \"" + printable(outgoing) + "\"");
        }
    }
    close(fd);
    const std::string judged = with_who_replies_matched(received, expected);
    if (judged != expected) {
        fail("replies differ: " + first_difference(judged, expected) + "; sent \"" +
             printable(outgoing) + "\"; got \"" + printable(received) + "\"");
    }
    return 0;
}
