// The real sender and receiver programs against the real chathub: chat from
// one person's keyboard to another's screen, the server's refusals on
// standard error, and the ends of both programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "client_process.h"
#include "test_support.h"

namespace client_tests {
namespace {

using std::chrono::milliseconds;
using test_support::ChathubProcess;
using test_support::ChildProcess;

constexpr milliseconds WAIT{10000};

class ClientEndToEndTest : public ::testing::Test {
  protected:
    // A receiver in room, listening by the time this returns.
    std::unique_ptr<ChildProcess> receiver(const std::string& name, const std::string& room) {
        auto process = start(receiver_args(hub.port(), name, room));
        EXPECT_TRUE(wait_until_listening(hub.port(), *process, room));
        return process;
    }

    ChathubProcess hub;
};

TEST_F(ClientEndToEndTest, WhatAliceTypesAppearsOnBobsReceiver) {
    auto bob = receiver("bob", "lobby");
    const Outcome alice = run_to_end(sender_args(hub.port(), "alice"),
                                     "/join lobby\nhello\n  meet at 10:30  \nhi:\n/quit\n");
    EXPECT_EQ(alice.status, 0);
    EXPECT_EQ(alice.err, "");
    EXPECT_EQ(alice.out, prompts(5));  // the server's replies are never shown
    const std::string shown = "alice: hello\nalice: meet at 10:30\nalice: hi:\n";
    ASSERT_TRUE(bob->wait_for_stdout(shown, WAIT)) << bob->stdout_text();
    EXPECT_EQ(without_probe(bob->stdout_text()), shown);
    EXPECT_EQ(bob->stderr_text(), "");
    EXPECT_TRUE(bob->running());
}

TEST_F(ClientEndToEndTest, TwoPeopleEachWithReceiverAndSender) {
    auto alice_reads = receiver("alice", "lobby");
    auto bob_reads = receiver("bob", "lobby");
    const Outcome alice = run_to_end(sender_args(hub.port(), "alice"), "/join lobby\nhi bob\n");
    const Outcome bob = run_to_end(sender_args(hub.port(), "bob"), "/join lobby\nhi alice\n");
    EXPECT_EQ(alice.status, 0);
    EXPECT_EQ(bob.status, 0);
    EXPECT_TRUE(bob_reads->wait_for_stdout("alice: hi bob\n", WAIT));
    EXPECT_TRUE(alice_reads->wait_for_stdout("bob: hi alice\n", WAIT));
    // Nobody is shown their own line: the server links a person's two
    // programs by the name.
    EXPECT_EQ(without_probe(alice_reads->stdout_text()), "bob: hi alice\n");
    EXPECT_EQ(without_probe(bob_reads->stdout_text()), "alice: hi bob\n");
}

TEST_F(ClientEndToEndTest, ErrRepliesGoToStandardErrorAndTheSenderGoesOn) {
    const Outcome alice =
        run_to_end(sender_args(hub.port(), "alice"),
                   "hello\n/leave\n/join bad-room\n/join lobby\n/leave\n/leave\nhello\n");
    EXPECT_EQ(alice.err,
              "not in a room\nnot in a room\ninvalid room name\nnot in a room\nnot in a room\n");
    EXPECT_EQ(alice.out, prompts(8));
    EXPECT_EQ(alice.status, 0);  // the end of input without "/quit"
}

TEST_F(ClientEndToEndTest, WhoShowsTheRoomAndAPrivateTextWithAColonStaysHere) {
    // bob reads the room through a plain connection, joined once its reply
    // has come, so that nobody else is in the room.
    auto bob = test_support::login(hub.port(), "rlogin", "bob");
    ASSERT_TRUE(bob);
    const auto joined = test_support::request(*bob, Message("join", "lobby"));
    ASSERT_TRUE(joined && joined->tag == "ok");
    const Outcome alice =
        run_to_end(sender_args(hub.port(), "alice"),
                   "/who\n/join lobby\n/who\n/msg bob meet at 10:30\n/msg bob at ten\n/quit\n");
    EXPECT_EQ(alice.out, "> > > lobby: 2 here: alice bob\n> > > ");
    EXPECT_EQ(alice.err, "not in a room\nA private text cannot hold a colon\n");
    EXPECT_EQ(alice.status, 0);
    Message delivered;
    ASSERT_TRUE(bob->receive(delivered));
    EXPECT_EQ(delivered.payload, "lobby:alice:at ten");  // and nothing of the refused line
}

TEST_F(ClientEndToEndTest, TooLongLineIsNeverCutIntoRequests) {
    auto bob = receiver("bob", "lobby");
    // Cut by the server after 254 bytes, this line's tail would be obeyed as
    // a "quit" and the sender would read each later reply one behind.
    const std::string long_line = std::string(247, 'x') + "quit:bye";
    const Outcome alice = run_to_end(sender_args(hub.port(), "alice"),
                                     "/join lobby\n" + long_line + "\nafter\n/leave\n/leave\n");
    EXPECT_EQ(alice.err, "Message too long\nnot in a room\n");
    EXPECT_EQ(alice.status, 0);
    ASSERT_TRUE(bob->wait_for_stdout("alice: after\n", WAIT));
    EXPECT_EQ(without_probe(bob->stdout_text()), "alice: after\n");
}

TEST_F(ClientEndToEndTest, RefusedLoginAndJoinEndWithTheServersText) {
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    };
    const std::vector<Case> cases{
        {sender_args(hub.port(), "bad name"), "did not receive valid login message\n"},
        {sender_args(hub.port(), "a:b"), "did not receive valid login message\n"},
        {receiver_args(hub.port(), "bad name", "lobby"), "did not receive valid login message\n"},
        {receiver_args(hub.port(), "bob", "bad-room"), "invalid room name\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run_to_end(c.argv, "hello\n");
        EXPECT_EQ(outcome.status, 1) << c.argv[3];
        EXPECT_EQ(outcome.err, c.err) << c.argv[3];
        EXPECT_EQ(outcome.out, "") << c.argv[3];
    }
}

TEST_F(ClientEndToEndTest, ReceiverEndsWhenTheServerGoes) {
    auto bob = receiver("bob", "lobby");
    hub.process().kill_now(SIGKILL);
    const Outcome outcome = finish(*bob);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Could not receive message\n");
    EXPECT_EQ(outcome.reasons,
              "Connection closed by 127.0.0.1 port " + std::to_string(hub.port()) + "\n");
}

TEST_F(ClientEndToEndTest, SenderEndsWhenTheServerGoes) {
    auto alice = start(sender_args(hub.port(), "alice"));
    ASSERT_TRUE(alice->wait_for_stdout("> ", WAIT));  // logged in
    hub.process().kill_now(SIGKILL);
    ASSERT_TRUE(hub.process().wait_exit(WAIT));
    alice->write_stdin("hello\n");
    const Outcome outcome = finish(*alice);
    EXPECT_EQ(outcome.status, 1);
    // Which of the two is seen depends on whether the reset of the closed
    // connection arrives before the write or after it.
    EXPECT_TRUE(outcome.err == "Could not receive message\n" ||
                outcome.err == "Could not send message\n")
        << outcome.err;
    // ...and the line before it says which: closed, reset, or a failed write.
    const std::string peer = "127.0.0.1 port " + std::to_string(hub.port());
    EXPECT_TRUE(outcome.reasons == "Connection closed by " + peer + "\n" ||
                outcome.reasons.rfind("read from " + peer + ": ", 0) == 0 ||
                outcome.reasons.rfind("write to " + peer + ": ", 0) == 0)
        << outcome.reasons;
}

}  // namespace
}  // namespace client_tests
