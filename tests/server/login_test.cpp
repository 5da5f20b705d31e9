// The login exchange: one reply to the first line of every connection, and
// the handler it leads to.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "chathub_fixture.h"

namespace chathub_test {
namespace {

// The state a login leaves the connection in. The test tells the three apart from outside, by how
// the server answers one more message.
enum class Then { SENDER, RECEIVER, CLOSED };

// The line goes out raw, so each case carries its own line ending and can be malformed in ways a
// built Message might not allow.
struct LoginCase {
    std::string line;   // the first line, as sent
    std::string reply;  // "tag:payload"
    Then then;
};

// Trailing blanks and a carriage return are dropped before the name is judged. Refusals come in
// two kinds: a line with no colon or with capitals in its tag has an invalid format, while a
// well-formed line with an unknown or empty tag, or a bad name, is no valid login.
const std::vector<LoginCase> LOGIN_CASES = {
    {"slogin:alice\n", "ok:logged in as alice", Then::SENDER},
    {"rlogin:bob\r\n", "ok:logged in as bob", Then::RECEIVER},
    {"rlogin:Bob42\n", "ok:logged in as Bob42", Then::RECEIVER},
    {"slogin:alice   \n", "ok:logged in as alice", Then::SENDER},
    // One trailing colon adds no field; the name keeps it.
    {"slogin:alice:\n", "ok:logged in as alice:", Then::SENDER},
    {"rlogin:alice:\n", "ok:logged in as alice:", Then::RECEIVER},
    {"slogin:alice::\n", "err:did not receive valid login message", Then::CLOSED},
    {"slogin:a:b\n", "err:did not receive valid login message", Then::CLOSED},
    {"rlogin::alice\n", "err:did not receive valid login message", Then::CLOSED},
    {"slogin:\n", "err:did not receive valid login message", Then::CLOSED},
    {"slogin:al ice\n", "err:did not receive valid login message", Then::CLOSED},
    {"slogin:al-ice\n", "err:did not receive valid login message", Then::CLOSED},
    {"slogin:al_ice\n", "err:did not receive valid login message", Then::CLOSED},
    {"rlogin:caf\xc3\xa9\n", "err:did not receive valid login message", Then::CLOSED},
    {"join:alice\n", "err:did not receive valid login message", Then::CLOSED},
    {"login:alice\n", "err:did not receive valid login message", Then::CLOSED},
    {":alice\n", "err:did not receive valid login message", Then::CLOSED},
    {"slogin alice\n", "err:invalid message format", Then::CLOSED},
    {"SLOGIN:alice\n", "err:invalid message format", Then::CLOSED},
    {"Rlogin:alice\n", "err:invalid message format", Then::CLOSED},
    {"\n", "err:invalid message format", Then::CLOSED},
};

class LoginTest : public ChathubTest {};

TEST_F(LoginTest, EveryFirstLineGetsItsReplyAndLeadsToItsHandler) {
    for (const LoginCase& c : LOGIN_CASES) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        // Each case needs a fresh connection, as a connection gets only one login.
        auto connection = test_support::connect_to(port());
        ASSERT_TRUE(connection);
        EXPECT_EQ(ask_raw(*connection, c.line), c.reply);
        switch (c.then) {
            // A sender in no room is told so; a receiver would answer this leave with
            // "err:expected join message, received leave".
            case Then::SENDER:
                EXPECT_EQ(ask(*connection, "leave", "bye"), "err:not in a room");
                break;
            // The welcome marks a receiver: a sender's join is answered "ok:joined room lobby"
            // instead.
            case Then::RECEIVER:
                EXPECT_EQ(ask(*connection, "join", "lobby"), "ok:welcome");
                break;
            case Then::CLOSED:
                // One attempt per connection: a second login is never read.
                connection->send(Message("slogin", "alice"));
                EXPECT_TRUE(closed_by_peer(*connection));
                break;
        }
    }
}

TEST_F(LoginTest, PeerThatClosesBeforeItsLoginGetsNoReply) {
    auto connection = test_support::connect_to(port());
    ASSERT_TRUE(connection);
    // Only the writing side is shut: the server reads end of file, while this side can still read
    // and so see the close.
    ASSERT_EQ(::shutdown(connection->descriptor(), SHUT_WR), 0);
    EXPECT_TRUE(closed_by_peer(*connection));
}

// All three connections stay open together, so the name is in use, by a sender and then by both
// kinds, when the later logins arrive.
TEST_F(LoginTest, NamesAreNotReserved) {
    auto first = logged_in(port(), "slogin", "alice");
    auto second = logged_in(port(), "slogin", "alice");
    auto third = logged_in(port(), "rlogin", "alice");
    EXPECT_TRUE(first && second && third);
}

}  // namespace
}  // namespace chathub_test
