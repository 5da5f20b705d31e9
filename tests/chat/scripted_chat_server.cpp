/*
 * Runs a small line-based TCP server on the loopback address, with one background thread that
 * polls the listening socket and the open connections in a single loop. Bytes collect per
 * connection until a line feed; each whole line is then recorded and given a canned reply. The
 * constructor listens before it starts the thread, and the destructor stops and joins the thread
 * before it closes the listening socket. The log and the cut request are shared with the test's
 * thread under one mutex, while the map of connections belongs to the loop alone.
 */
#include "scripted_chat_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "test_support.h"

namespace chat_tests {

namespace {

// How often the thread looks at the stop and cut requests.
constexpr int POLL_MS = 20;

struct Peer {
    std::string name;     // "s1", "r2"; empty until the login
    std::string pending;  // bytes after the last whole line
    std::string room;
};

// chathub's answer to line from peer, as in a room where peer is alone.
std::string answer(Peer& peer, const std::string& line) {
    // Only the first colon splits, so "sendall:hi:" has the payload "hi:", and a line without a
    // colon is all tag with an empty payload.
    const std::string::size_type colon = line.find(':');
    const std::string tag = line.substr(0, colon);
    const std::string payload = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (tag == "slogin" || tag == "rlogin") return "ok:logged in as " + payload + "\n";
    if (tag == "join") {
        peer.room = payload;
        return peer.name[0] == 'r' ? "ok:welcome\n" : "ok:joined room " + payload + "\n";
    }
    if (tag == "who") {
        return peer.room.empty() ? "err:not in a room\n" : "ok:" + peer.room + ": 1 here: alice\n";
    }
    if (tag == "leave") return "ok:left room " + peer.room + "\n";
    if (tag == "quit") return "ok:bye!\n";
    return "ok:message sent\n";
}

}  // namespace

ScriptedChatServer::ScriptedChatServer() {
    m_port = test_support::on_free_port([this](int port) {
        m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Tells on_free_port whether this port was taken. After a failure the descriptor is
        // closed, so a further attempt starts with a new socket.
        if (bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_listen_fd, 16) == 0) {
            return true;
        }
        close(m_listen_fd);
        m_listen_fd = -1;
        return false;
    });
    m_thread = std::thread(&ScriptedChatServer::run, this);
}

ScriptedChatServer::~ScriptedChatServer() {
    // An idle loop sees the flag once its poll times out, after about POLL_MS. The thread polls
    // m_listen_fd, so it has to end before the close.
    m_stopping = true;
    m_thread.join();
    close(m_listen_fd);
}

std::vector<std::string> ScriptedChatServer::log() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

void ScriptedChatServer::cut_receivers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cut = true;
}

void ScriptedChatServer::run() {
    std::map<int, Peer> peers;
    int senders = 0;
    int receivers = 0;
    const auto record = [this](const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(entry);
    };
    // Takes m_mutex through record, so it must not be called with the lock held. The entry is
    // written before the close, so a client that sees itself cut can already find it in log(). A
    // connection that never sent a whole line has no name and leaves no entry.
    const auto drop = [&](int fd, const char* why) {
        if (!peers[fd].name.empty()) record(peers[fd].name + " " + why);
        close(fd);
        peers.erase(fd);
    };
    while (!m_stopping) {
        bool cut = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::swap(cut, m_cut);
        }
        if (cut) {
            for (auto it = peers.begin(); it != peers.end();) {
                const bool receiver = !it->second.name.empty() && it->second.name[0] == 'r';
                // Steps past the entry first, because drop erases it and would invalidate an
                // iterator still pointing there.
                const int fd = (it++)->first;
                if (receiver) drop(fd, "cut");
            }
        }
        std::vector<pollfd> fds{{m_listen_fd, POLLIN, 0}};
        for (const auto& [fd, peer] : peers) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), POLL_MS) <= 0) continue;
        if (fds[0].revents != 0) {
            const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers[fd] = Peer{};
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // Hang-ups and errors set revents too, so they reach read, whose result of 0 or less
            // drops the connection.
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            char bytes[4096];
            const ssize_t count = read(fd, bytes, sizeof bytes);
            if (count <= 0) {
                drop(fd, "closed");
                continue;
            }
            Peer& peer = peers[fd];
            peer.pending.append(bytes, static_cast<std::size_t>(count));
            std::string::size_type end;
            // A read may end inside a line or hold several: "join:lob" and then "by\nwho:\n" give
            // "join:lobby" and "who:".
            while ((end = peer.pending.find('\n')) != std::string::npos) {
                const std::string line = peer.pending.substr(0, end);
                peer.pending.erase(0, end + 1);
                if (peer.name.empty()) {
                    peer.name = line.compare(0, 7, "rlogin:") == 0
                                    ? "r" + std::to_string(++receivers)
                                    : "s" + std::to_string(++senders);
                }
                record(peer.name + " " + line);
                const std::string reply = answer(peer, line);
                // Without MSG_NOSIGNAL, a peer that has already gone could end the whole test
                // process with SIGPIPE.
                if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
    }
    for (const auto& [fd, peer] : peers) close(fd);
}

std::vector<std::string> lines_of(const std::vector<std::string>& log, const std::string& who) {
    std::vector<std::string> lines;
    // Matches by prefix and returns entries whole. "s1" would also match those of "s10", so end a
    // connection's name with a blank.
    for (const std::string& entry : log) {
        if (entry.compare(0, who.size(), who) == 0) lines.push_back(entry);
    }
    return lines;
}

}  // namespace chat_tests
