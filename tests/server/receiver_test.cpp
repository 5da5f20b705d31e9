// The receiver handler: the one join and its replies, the deliveries after
// the welcome, and the release of receivers whose clients have gone.
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
#include "core_groups.h"
#include "wait_policy.h"

namespace chathub_test {
namespace {

struct JoinCase {
    std::string line;   // the first line after the login, as sent
    std::string reply;  // "tag:payload"
};

const std::vector<JoinCase> JOIN_CASES = {
    {"join:lobby\n", "ok:welcome"},
    {"join:Lobby9\r\n", "ok:welcome"},
    {"join:lobby   \n", "ok:welcome"},
    {"join:\n", "ok:welcome"},
    {"leave:bye\n", "err:expected join message, received leave"},
    {"sendall:hi\n", "err:expected join message, received sendall"},
    {"rlogin:bob\n", "err:expected join message, received rlogin"},
    {":lobby\n", "err:expected join message, received "},
    {"join:a b\n", "err:invalid room name"},
    {"join:a:b\n", "err:invalid room name"},
    {"join:a-b\n", "err:invalid room name"},
    {"join: lobby\n", "err:invalid room name"},
    {"join lobby\n", "err:invalid message format"},
    {"Join:lobby\n", "err:invalid message format"},
    {"join1:lobby\n", "err:invalid message format"},
    {"\n", "err:invalid message format"},
};

class ReceiverTest : public ChathubTest {};

TEST_F(ReceiverTest, TheJoinGetsItsReplyAndARefusalClosesTheConnection) {
    for (const JoinCase& c : JOIN_CASES) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        auto connection = logged_in(port(), "rlogin", "bob");
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask_raw(*connection, c.line), c.reply);
        if (c.reply != "ok:welcome") {
            // No second try: a join sent now is never read.
            connection->send(Message("join", "lobby"));
            EXPECT_TRUE(closed_by_peer(*connection));
        }
    }
}

TEST_F(ReceiverTest, ReceiverThatClosesBeforeItsJoinGetsNoReply) {
    auto connection = logged_in(port(), "rlogin", "bob");
    ASSERT_TRUE(connection);
    ASSERT_EQ(::shutdown(connection->descriptor(), SHUT_WR), 0);
    EXPECT_TRUE(closed_by_peer(*connection));
}

TEST_F(ReceiverTest, ChatInTheRoomArrivesAsDeliveries) {
    auto bob = receiver_in(port(), "bob", "lobby");
    auto alice = sender_in(port(), "alice", "lobby");
    ASSERT_TRUE(bob && alice);
    EXPECT_EQ(ask(*alice, "sendall", "hello"), "ok:message sent");
    EXPECT_EQ(ask(*alice, "senduser", "bob:psst"), "ok:message sent");
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:hello");
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:psst");
}

// A receiver idle for a few seconds, which meanwhile sends lines of its own
// (another join among them), is still served, for its first room only.
TEST_F(ReceiverTest, QuietReceiverStaysServedAndWhatItSendsIsIgnored) {
    auto bob = receiver_in(port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    std::string noise = "join:other\nsendall:hi\nJUNK\n";
    noise += std::string(100 * 1024, 'x') + "\n";  // more than one idle turn drains
    ASSERT_TRUE(bob->send_raw(noise));
    std::this_thread::sleep_for(milliseconds(2500));

    auto alice = sender_in(port(), "alice", "other");
    ASSERT_TRUE(alice);
    EXPECT_EQ(ask(*alice, "sendall", "wrong room"), "ok:message sent");
    EXPECT_EQ(ask(*alice, "join", "lobby"), "ok:joined room lobby");
    EXPECT_EQ(ask(*alice, "sendall", "right room"), "ok:message sent");
    // Deliveries from one sender keep their order, so the first one shows
    // that nothing else was queued for bob, and that bob got no reply.
    EXPECT_EQ(next(*bob), "delivery:lobby:alice:right room");
}

// Each connection has a thread of its own in the server, so the thread count
// shows whether the server has let go of a receiver whose client is gone.
TEST_F(ReceiverTest, ReceiversWhoseClientsCloseInAQuietRoomAreReleased) {
    constexpr int RECEIVERS = 4;
    const pid_t pid = server().process().pid();
    const long threads = settled_thread_count(pid);
    {
        std::vector<std::unique_ptr<Connection>> receivers;
        for (int i = 0; i < RECEIVERS; ++i) {
            receivers.push_back(receiver_in(port(), "bob" + std::to_string(i), "quiet"));
            ASSERT_TRUE(receivers.back());
        }
        ASSERT_TRUE(wait_for_status_value(pid, "Threads", threads + RECEIVERS, milliseconds(5000)));
    }
    // Nobody writes to the room, so no failed write can tell the server.
    EXPECT_TRUE(wait_for_status_value(pid, "Threads", threads, milliseconds(5000)))
        << proc_status_value(pid, "Threads") << " threads, " << threads << " before";
}

// The niceness of every thread of process pid (the nineteenth field of each
// task's stat; the command name before it may hold blanks, so fields are
// counted from its closing parenthesis).
std::vector<int> thread_nice_values(pid_t pid) {
    std::vector<int> values;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    DIR* list = opendir(tasks.c_str());
    if (list == nullptr) return values;
    while (const dirent* task = readdir(list)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream stat(tasks + task->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // the thread has ended meanwhile
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i < 19 && fields >> field; ++i) {
        }
        int nice = 0;
        if (fields >> nice) values.push_back(nice);
    }
    closedir(list);
    return values;
}

// The threads of process pid at niceness nice.
int threads_at_nice(pid_t pid, int nice) {
    const std::vector<int> values = thread_nice_values(pid);
    return static_cast<int>(std::count(values.begin(), values.end(), nice));
}

// On one core, every receiver of a room that has grown large (more than
// LARGE_ROOM_MEMBERS_PER_CORE members a core of its group) comes to run
// below the rest, those that joined it early too; the receiver of a small
// room and every other thread do not. The server runs on one core this
// test may use (a process started by a thread inherits that thread's
// cores).
TEST(ReceiverPriorityTest, OnOneCoreTheReceiversOfALargeRoomAloneRunBelowTheRest) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &one);
        break;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::unique_ptr<ChathubProcess> server;
    try {
        server = std::make_unique<ChathubProcess>();
    } catch (...) {
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    ASSERT_TRUE(server);
    const pid_t pid = server->process().pid();
    const int lowered = WaitPolicy::consumer_nice_for_cores(1);
    ASSERT_NE(lowered, 0);

    std::vector<std::unique_ptr<Connection>> clients;
    clients.push_back(receiver_in(server->port(), "bob", "small"));
    clients.push_back(sender_in(server->port(), "alice", "small"));
    ASSERT_TRUE(clients[0] && clients[1]);
    EXPECT_EQ(ask(*clients[1], "sendall", "hello"), "ok:message sent");
    EXPECT_EQ(next(*clients[0]), "delivery:small:alice:hello");

    const int big = static_cast<int>(CoreGroups::LARGE_ROOM_MEMBERS_PER_CORE) + 8;
    for (int i = 0; i < big; ++i) {
        clients.push_back(receiver_in(server->port(), "r" + std::to_string(i), "big"));
        ASSERT_TRUE(clients.back()) << "receiver " << i;
    }
    // Each lowers its own thread at its next turn: the late ones at once,
    // the early ones when their one-second wait ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads_at_nice(pid, lowered) < big && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(threads_at_nice(pid, lowered), big);
    // bob, alice, the main and the accepting thread.
    EXPECT_GE(threads_at_nice(pid, 0), 4);
}

}  // namespace
}  // namespace chathub_test
