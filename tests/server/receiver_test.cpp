// The receiver handler: the one join and its replies, the deliveries after
// the welcome, and the release of receivers whose clients have gone.
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chathub_fixture.h"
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

// Where cores are scarce, the thread of each receiver, and no other, runs
// below the rest once it delivers; with cores to spare nothing is lowered.
// The server runs on the first one or four cores this test may use (a
// process started by a thread inherits that thread's cores).
TEST(ReceiverPriorityTest, OnScarceCoresTheReceiversThreadsAloneRunBelowTheRest) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    for (const int cores : {1, 4}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        if (static_cast<int>(cpus.size()) < cores) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int i = 0; i < cores; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        std::unique_ptr<ChathubProcess> server;
        try {
            server = std::make_unique<ChathubProcess>();
        } catch (...) {
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        ASSERT_TRUE(server);

        auto bob = receiver_in(server->port(), "bob", "lobby");
        auto carol = receiver_in(server->port(), "carol", "lobby");
        auto alice = sender_in(server->port(), "alice", "lobby");
        ASSERT_TRUE(bob && carol && alice);
        EXPECT_EQ(ask(*alice, "sendall", "hello"), "ok:message sent");
        // A delivery shows that its receiver's thread is past the change.
        EXPECT_EQ(next(*bob), "delivery:lobby:alice:hello");
        EXPECT_EQ(next(*carol), "delivery:lobby:alice:hello");

        const int lowered = WaitPolicy::consumer_nice_for_cores(cores);
        int at_lowered = 0;
        int at_zero = 0;
        for (const int nice : thread_nice_values(server->process().pid())) {
            if (nice == 0) ++at_zero;
            if (nice == lowered && lowered != 0) ++at_lowered;
        }
        EXPECT_EQ(at_lowered, lowered != 0 ? 2 : 0);
        // The main thread, the accepting thread and alice's at least.
        EXPECT_GE(at_zero, 3);
    }
}

}  // namespace
}  // namespace chathub_test
