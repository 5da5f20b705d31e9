// The sender handler's requests: every row of its dispatch table, the lines
// that are not requests, and the end of a sender connection.
#include <string>
#include <vector>

#include "chathub_fixture.h"

namespace chathub_test {
namespace {

// Drives a running server over sender connections and compares its replies with expected text.
// Most cases are data: a script is a list of lines played in order on one freshly logged-in
// connection, with one reply read per step. Steps build on the room state that earlier steps left,
// so their order matters. The tests after the table cover what it can't express: several requests
// written before any reply is read, and the server's thread count once a client has gone.
struct Step {
    std::string line;   // sent as is; empty: send nothing, read the next reply
    std::string reply;  // "tag:payload"
};

// One conversation, starting logged in but in no room. A script that ends with the connection
// closed must set closes, since otherwise the test goes on to send one more request.
struct Script {
    const char* name;
    std::vector<Step> steps;
    bool closes = false;  // the server closes the connection after the last step
};

// The senduser rows fix how colons are counted: one closing colon ends the text and adds no field.
// So "bob::" is a name and an empty text, "bob:hi:" is the text "hi", "bob:" has no text at all,
// and "bob:hi:there" has one field too many. In the row past the limit, 8 + 292 + 1 = 301 bytes go
// out as one line but draw two replies: the first piece is still a sendall, and the rest is no
// message. The step with an empty line reads that second reply, without which the leave after it
// would be compared with the wrong one.
const std::vector<Script> SCRIPTS = {
    {"requests before any join",
     {{"sendall:hi\n", "err:not in a room"},
      {"senduser:bob:hi\n", "err:not in a room"},
      {"senduser:::\n", "err:not in a room"},  // the payload is not looked at
      {"leave:bye\n", "err:not in a room"}}},
    {"join then leave",
     {{"join:lobby\n", "ok:joined room lobby"},
      {"leave:bye\n", "ok:left room lobby"},
      {"leave:bye\n", "err:not in a room"}}},
    {"leave takes any payload",
     {{"join:a\n", "ok:joined room a"},
      {"leave:\n", "ok:left room a"},
      {"join:a\n", "ok:joined room a"},
      {"leave:see: you\n", "ok:left room a"}}},
    {"a join moves to the new room without a leave reply",
     {{"join:A\n", "ok:joined room A"},
      {"join:B\n", "ok:joined room B"},
      {"leave:bye\n", "ok:left room B"},
      {"leave:bye\n", "err:not in a room"}}},
    {"joining the current room again",
     {{"join:A\n", "ok:joined room A"},
      {"join:A\n", "ok:joined room A"},
      {"leave:bye\n", "ok:left room A"}}},
    {"an invalid room name keeps the current room",
     {{"join:A\n", "ok:joined room A"},
      {"join:a b\n", "err:invalid room name"},
      {"join:a-b\n", "err:invalid room name"},
      {"join:a:b\n", "err:invalid room name"},
      {"join:a_b\n", "err:invalid room name"},
      {"join: lobby\n", "err:invalid room name"},
      {"join:caf\xc3\xa9\n", "err:invalid room name"},
      {"leave:bye\n", "ok:left room A"}}},
    {"an invalid room name joins nothing",
     {{"join:a b\n", "err:invalid room name"}, {"sendall:hi\n", "err:not in a room"}}},
    {"the room with the empty name",
     {{"join:\n", "ok:joined room "},
      {"sendall:hi\n", "ok:message sent"},
      {"leave:bye\n", "ok:left room "}}},
    {"trailing blanks are not part of the room name",
     {{"join:lobby  \t\r\n", "ok:joined room lobby"}, {"leave:bye\n", "ok:left room lobby"}}},
    {"sendall takes any text",
     {{"join:lobby\n", "ok:joined room lobby"},
      {"sendall:hello\n", "ok:message sent"},
      {"sendall:\n", "ok:message sent"},
      {"sendall:a:b:\n", "ok:message sent"},
      {"sendall:   \n", "ok:message sent"}}},
    {"senduser needs a valid name and one text without colons",
     {{"join:lobby\n", "ok:joined room lobby"},
      {"senduser:bob:hi\n", "ok:message sent"},
      {"senduser:nobody:hi\n", "ok:message sent"},
      {"senduser:bob::\n", "ok:message sent"},
      {"senduser:bob:hi:\n", "ok:message sent"},
      {"senduser::hi\n", "ok:message sent"},
      {"senduser:bob:hi:there\n", "err:invalid message format"},
      {"senduser:bob:\n", "err:invalid message format"},
      {"senduser:bob\n", "err:invalid message format"},
      {"senduser:\n", "err:invalid message format"},
      {"senduser:bo-b:hi\n", "err:invalid message format"},
      {"senduser:b b:hi\n", "err:invalid message format"}}},
    {"tags that name no request",
     {{"hello:x\n", "err:invalid message tag"},
      {"joins:lobby\n", "err:invalid message tag"},
      {":lobby\n", "err:invalid message tag"},
      {"slogin:alice\n", "err:invalid message tag"},
      {"rlogin:alice\n", "err:invalid message tag"},
      {"delivery:lobby:bob:hi\n", "err:invalid message tag"},
      {"ok:fine\n", "err:invalid message tag"}}},
    {"lines that are not messages get one reply each",
     {{"JOIN:lobby\n", "err:invalid message format"},
      {"join lobby\n", "err:invalid message format"},
      {"join1:lobby\n", "err:invalid message format"},
      {" join:lobby\n", "err:invalid message format"},
      {"\n", "err:invalid message format"},
      {"   \n", "err:invalid message format"},
      {"join:lobby\n", "ok:joined room lobby"}}},
    {"a line past the limit is read as two",
     {{"join:lobby\n", "ok:joined room lobby"},
      {"sendall:" + std::string(292, 'a') + "\n", "ok:message sent"},
      {"", "err:invalid message format"},
      {"leave:bye\n", "ok:left room lobby"}}},
    {"quit in a room", {{"join:lobby\n", "ok:joined room lobby"}, {"quit:bye\n", "ok:bye!"}}, true},
    {"quit takes any payload", {{"quit:\n", "ok:bye!"}}, true},
    {"quit with colons", {{"quit:a:b\n", "ok:bye!"}}, true},
};

class SenderCommandsTest : public ChathubTest {};

TEST_F(SenderCommandsTest, EveryRequestGetsItsReply) {
    for (const Script& script : SCRIPTS) {
        SCOPED_TRACE(script.name);
        // A new connection for each script keeps a room joined in one from carrying over into the
        // next.
        auto connection = logged_in(port(), "slogin", "alice");
        ASSERT_TRUE(connection);
        for (const Step& step : script.steps) {
            // PrintToString quotes the line and escapes its control characters, so a failure shows
            // trailing blanks, "\r" and "\n" that would otherwise be invisible.
            SCOPED_TRACE(testing::PrintToString(step.line));
            // Nothing is sent here because the reply is already owed for an earlier line.
            if (step.line.empty()) {
                EXPECT_EQ(next(*connection), step.reply);
            } else {
                EXPECT_EQ(ask_raw(*connection, step.line), step.reply);
            }
        }
        // The closing probe uses an unknown tag because its answer doesn't depend on being in a
        // room. A surplus reply left by an earlier step would be read in its place.
        if (script.closes) {
            EXPECT_TRUE(closed_by_peer(*connection));
        } else {
            // Still served: nothing was closed or left unanswered.
            EXPECT_EQ(ask(*connection, "hello", ""), "err:invalid message tag");
        }
    }
}

TEST_F(SenderCommandsTest, RequestsSentAtOnceAreAnsweredInOrder) {
    auto connection = logged_in(port(), "slogin", "alice");
    ASSERT_TRUE(connection);
    // Six lines go out in one write before any reply is read, so the server may find several
    // requests in one read and has to answer each in turn. The second leave fails because the
    // first has taken effect, and the malformed JOIN doesn't stop the quit behind it from being
    // handled.
    ASSERT_TRUE(connection->send_raw("join:a\nsendall:x\nleave:bye\nleave:bye\nJOIN:b\nquit:\n"));
    for (const char* reply : {"ok:joined room a", "ok:message sent", "ok:left room a",
                              "err:not in a room", "err:invalid message format", "ok:bye!"}) {
        EXPECT_EQ(next(*connection), reply);
    }
    EXPECT_TRUE(closed_by_peer(*connection));
}

TEST_F(SenderCommandsTest, SenderThatClosesIsReleased) {
    const pid_t pid = server().process().pid();
    // The baseline is taken before the connection exists, so the counts below differ from it by
    // this sender's thread alone.
    const long threads = settled_thread_count(pid);
    {
        auto connection = sender_in(port(), "alice", "lobby");
        ASSERT_TRUE(connection);
        // Seeing the extra thread first gives the final check its meaning: without it, a count
        // that never rose would pass as a release. Both checks wait up to 5 seconds, since threads
        // start and end some time after the client acts.
        EXPECT_TRUE(wait_for_status_value(pid, "Threads", threads + 1, milliseconds(5000)));
    }
    // Leaving the block destroyed the connection without the test sending a quit, so the server
    // has to notice the closed connection by itself.
    EXPECT_TRUE(wait_for_status_value(pid, "Threads", threads, milliseconds(5000)));
}

}  // namespace
}  // namespace chathub_test
