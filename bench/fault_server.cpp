// chat_fault_server: a scripted stand-in for chathub that speaks just enough
// of the line protocol for a fan-out, and breaks one delivery on purpose, so
// that a test can show chat_load noticing each kind of fault.
//
// Usage: chat_fault_server MODE, with MODE one of none, drop, duplicate,
// swap, garble. It listens on a free port of 127.0.0.1, prints the port on
// standard output, and serves until it is killed. The fault hits the
// FAULTY_MESSAGE-th published message as delivered to the FAULTY_RECEIVER-th
// receiver that joined; every other delivery is correct.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Counted from 1, as m_published is raised before it is compared.
constexpr int FAULTY_MESSAGE = 7;
// An index into m_receivers, counted from 0, so 3 is the fourth receiver to join. With fewer
// receivers no fault occurs.
constexpr std::size_t FAULTY_RECEIVER = 3;

// parse_mode casts an index into its table of names to this type, so both have to keep the same
// order.
enum class Mode { NONE, DROP, DUPLICATE, SWAP, GARBLE };

// One connection. Bytes that do not yet form a whole line wait in the field in; an fd of -1 marks
// an entry that main drops at the end of the round. main fills the fields by position, so their
// order matters.
struct Client {
    int fd = -1;
    std::string in;
    std::string name;
    std::string room;
    bool receiver = false;
    bool joined = false;
};

// Like write(2) but makes sure all bytes are written; the test's volumes are
// small enough that blocking here is harmless.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
        // server; the rest of the bytes is then dropped.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Holds what the connections share: the list of receivers, the count of published messages and the
// delivery that SWAP holds back. main passes in whole lines, one at a time from a single thread,
// so apart from the planned fault each receiver gets messages in the order they were published.
class FaultServer {
  public:
    explicit FaultServer(Mode mode) : m_mode(mode) {}

    // The line comes without its line feed. When it has no colon, substr makes all of it the tag
    // and the payload is empty.
    void handle_line(Client& client, const std::string& line) {
        const std::size_t colon = line.find(':');
        const std::string tag = line.substr(0, colon);
        const std::string payload = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (tag == "rlogin" || tag == "slogin") {
            client.name = payload;
            client.receiver = tag == "rlogin";
            write_all(client.fd, "ok:logged in as " + payload + "\n");
        } else if (tag == "join") {
            client.room = payload;
            client.joined = true;
            // The place in this list is settled by the order of joining and decides which receiver
            // gets the fault.
            if (client.receiver) m_receivers.push_back(client.fd);
            write_all(client.fd,
                      client.receiver ? "ok:welcome\n" : "ok:joined room " + payload + "\n");
        } else if (tag == "sendall") {
            // Receivers are written to before the sender gets its reply, so a sender that has read
            // "ok:message sent" knows the deliveries have been dealt with, save one held by SWAP.
            deliver("delivery:" + client.room + ":" + client.name + ":" + payload + "\n");
            write_all(client.fd, "ok:message sent\n");
        } else {
            write_all(client.fd, "err:invalid message tag\n");
        }
    }

    // Overwrites the entry rather than erasing it, which would shift later receivers and change
    // who sits at FAULTY_RECEIVER. It has to run before the next accept4, which may return the
    // same descriptor number.
    void forget(int fd) {
        for (std::size_t i = 0; i < m_receivers.size(); ++i) {
            if (m_receivers[i] == fd) m_receivers[i] = -1;
        }
    }

  private:
    void deliver(const std::string& line) {
        ++m_published;
        for (std::size_t i = 0; i < m_receivers.size(); ++i) {
            const int fd = m_receivers[i];
            if (fd < 0) continue;
            const bool faulty = i == FAULTY_RECEIVER;
            if (faulty && m_published == FAULTY_MESSAGE) {
                // Here break goes on to the normal write below, while continue skips it for this
                // receiver. So DUPLICATE writes once here and once below, and DROP writes nothing.
                switch (m_mode) {
                    case Mode::NONE:
                        break;
                    case Mode::DROP:
                        continue;
                    case Mode::DUPLICATE:
                        write_all(fd, line);
                        break;
                    case Mode::SWAP:
                        // Kept until message 8 has been written to this receiver, which therefore
                        // sees 6, 8, 7, 9.
                        m_held = line;
                        continue;
                    case Mode::GARBLE: {
                        std::string garbled = line;
                        // The last character is the line feed, so size() - 2 is the end of the
                        // text. The line keeps its length and its ending, and still parses as one
                        // delivery.
                        garbled[garbled.size() - 2] = 'y';
                        write_all(fd, garbled);
                        continue;
                    }
                }
            }
            write_all(fd, line);
            // Only SWAP fills m_held, so the other modes never get past this test.
            if (faulty && m_published == FAULTY_MESSAGE + 1 && !m_held.empty()) {
                write_all(fd, m_held);
                m_held.clear();
            }
        }
    }

    Mode m_mode;
    int m_published = 0;
    std::vector<int> m_receivers;  // in the order they joined; -1 once gone
    std::string m_held;            // the delivery that swap sends late
};

bool parse_mode(const std::string& text, Mode* mode) {
    const char* const names[] = {"none", "drop", "duplicate", "swap", "garble"};
    for (int i = 0; i < 5; ++i) {
        if (text == names[i]) {
            *mode = static_cast<Mode>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Mode mode = Mode::NONE;
    if (argc != 2 || !parse_mode(argv[1], &mode)) {
        std::fputs("usage: chat_fault_server none|drop|duplicate|swap|garble\n", stderr);
        return 2;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The braces leave sin_port at 0, which lets bind choose a free port; getsockname then reads
    // the choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "chat_fault_server: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    FaultServer server(mode);
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt in each round: entry 0 is the listener and entry i belongs to clients[i - 1].
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Client& client : clients) fds.push_back({client.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Added at the end, after fds was built, so the indices below still match and the new
            // client is first polled in the next round.
            if (fd >= 0) clients.push_back(Client{fd, "", "", "", false, false});
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Client& client = clients[i - 1];
            char buffer[4096];
            const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
            // 0 is a closed peer and less than 0 an error; both end the connection. The entry
            // stays until the round is over, as removing it now would shift clients against fds.
            if (n <= 0) {
                server.forget(client.fd);
                close(client.fd);
                client.fd = -1;
                continue;
            }
            client.in.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            // One recv may bring several lines or part of one; an unfinished line stays in
            // client.in.
            while ((newline = client.in.find('\n')) != std::string::npos) {
                const std::string line = client.in.substr(0, newline);
                client.in.erase(0, newline + 1);
                server.handle_line(client, line);
            }
        }
        std::vector<Client> open;
        for (Client& client : clients) {
            if (client.fd >= 0) open.push_back(std::move(client));
        }
        clients.swap(open);
    }
}
