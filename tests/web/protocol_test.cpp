// The line protocol over the web port's WebSocket, spoken by clients of
// other makes: Debian's python3-websockets for what a browser's WebSocket
// does, and frames built on a raw socket for what a conforming client never
// sends. The cases follow the categories of the usual WebSocket conformance
// suite, which cannot run here: framing and fragments, reserved bits and
// opcodes, control frames, UTF-8 in text and in close reasons, close codes
// and the closing handshake.
#include <string>
#include <vector>

#include "web_fixture.h"

namespace web_tests {
namespace {

using test_support::ChildProcess;
using Lines = std::vector<std::string>;

class ProtocolTest : public WebTest {
  protected:
    // web_client.py raw against the suite's server.
    Lines raw(const Lines& steps) {
        Lines arguments{"raw", "127.0.0.1", std::to_string(server().web_port())};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return run_client(arguments);
    }
};

// Lines of one web client, a TCP sender and a TCP receiver meet in one
// room, both ways; a burst of lines written to the web receiver at once
// still arrives one message each, and bytes that are no UTF-8 in a TCP
// client's line reach it as U+FFFD.
TEST_F(ProtocolTest, WebSocketAndTcpClientsChatInOneRoom) {
    auto bob = chathub_test::receiver_in(server().port(), "bob", "lobby");
    ASSERT_TRUE(bob);
    EXPECT_EQ(run_client({"ws", ws_url(), "send:slogin:webal", "recv", "send:join:lobby", "recv",
                          "send:sendall:héllo from the web", "recv"}),
              (Lines{"< ok:logged in as webal", "< ok:joined room lobby", "< ok:message sent"}));
    EXPECT_EQ(chathub_test::next(*bob), "delivery:lobby:webal:héllo from the web");

    ChildProcess carol({"/usr/bin/python3", WEB_CLIENT_SCRIPT, "ws", ws_url(), "send:rlogin:carol",
                        "recv", "send:join:lobby", "recv", "recv", "recv", "recv", "recv"});
    carol.close_stdin();
    ASSERT_TRUE(carol.wait_for_stdout("< ok:welcome", test_support::RECEIVE_TIMEOUT))
        << carol.stderr_text();
    auto dave = chathub_test::sender_in(server().port(), "dave", "lobby");
    ASSERT_TRUE(dave);
    // Three lines in one write reach the receiver's queue together and go
    // out in one batch.
    EXPECT_EQ(chathub_test::ask_raw(*dave, "sendall:one\nsendall:two\nsendall:three\n"),
              "ok:message sent");
    EXPECT_EQ(chathub_test::next(*dave), "ok:message sent");
    EXPECT_EQ(chathub_test::next(*dave), "ok:message sent");
    EXPECT_EQ(chathub_test::ask(*dave, "sendall", "bad \xff byte"), "ok:message sent");
    ASSERT_TRUE(carol.wait_exit(test_support::RECEIVE_TIMEOUT).has_value());
    EXPECT_EQ(carol.stdout_text(),
              "< ok:logged in as carol\n< ok:welcome\n< delivery:lobby:dave:one\n"
              "< delivery:lobby:dave:two\n< delivery:lobby:dave:three\n"
              "< delivery:lobby:dave:bad \xEF\xBF\xBD byte\n");
}

struct ClientCase {
    std::string what;
    Lines steps;
    Lines expected;
};

// Conforming clients' ways: fragments, pings, the closing handshake, the
// session's own ways to end.
const std::vector<ClientCase> CLIENT_CASES{
    {"a message in fragments is one line",
     {"parts:slog|in:fr|ag", "recv"},
     {"< ok:logged in as frag"}},
    {"a ping is answered before the login",
     {"ping:hello", "send:slogin:pinger", "recv"},
     {"pong", "< ok:logged in as pinger"}},
    {"a sender's ping is answered",
     {"send:slogin:pinger", "recv", "ping:x", "send:join:lobby", "recv"},
     {"< ok:logged in as pinger", "pong", "< ok:joined room lobby"}},
    {"an idle receiver's ping is answered",
     {"send:rlogin:idle", "recv", "send:join:lobby", "recv", "ping:still there", "ping:again"},
     {"< ok:logged in as idle", "< ok:welcome", "pong", "pong"}},
    {"the client closes a sender",
     {"send:slogin:closer", "recv", "close"},
     {"< ok:logged in as closer", "closed 1000"}},
    {"the client closes an idle receiver",
     {"send:rlogin:leaver", "recv", "send:join:lobby", "recv", "close"},
     {"< ok:logged in as leaver", "< ok:welcome", "closed 1000"}},
    {"the server closes after quit",
     {"send:slogin:quitter", "recv", "send:quit:", "recv", "recv"},
     {"< ok:logged in as quitter", "< ok:bye!", "closed 1000"}},
    {"an invalid login is told, then closed",
     {"send:hello", "recv", "recv"},
     {"< err:invalid message format", "closed 1000"}},
    {"a binary message is refused",
     {"binary:slogin:bin", "recv"},
     {"closed 1003 binary messages are not served"}},
    {"a line longer than the server's limit is refused",
     {"send:slogin:" + std::string(250, 'a'), "recv"},
     {"closed 1009"}},
    {"a line feed inside a message is refused",
     {"send:slogin:a\nsendall:b", "recv"},
     {"closed 1008 one line per message"}},
};

TEST_F(ProtocolTest, ConformingClientsAreServed) {
    for (const ClientCase& c : CLIENT_CASES) {
        SCOPED_TRACE(c.what);
        Lines arguments{"ws", ws_url()};
        arguments.insert(arguments.end(), c.steps.begin(), c.steps.end());
        EXPECT_EQ(run_client(arguments), c.expected);
    }
}

// "73656e64616c6c3a" is "sendall:"; "e282ac" is the euro sign's UTF-8.
const std::vector<ClientCase> FRAME_CASES{
    {"fragments with a ping between them",
     {"frame:1:c:slogin:", "frame:9::between", "frame:0::pp", "recv", "recv"},
     {"pong between", "text ok:logged in as pp"}},
    {"empty fragments",
     {"frame:1:c:", "frame:0:c:slogin:e", "frame:0::", "recv"},
     {"text ok:logged in as e"}},
    {"UTF-8 split across fragments",
     {"frame:1::slogin:u", "recv", "frame:1::join:lobby", "recv",
      "frame:1:c:hex=73656e64616c6c3ae282", "frame:0::hex=ac", "recv"},
     {"text ok:logged in as u", "text ok:joined room lobby", "text ok:message sent"}},
    {"the longest line",
     {"frame:1::slogin:" + std::string(254 - 7, 'a'), "recv"},
     {"text ok:logged in as " + std::string(254 - 7, 'a')}},
    {"one byte past the longest line",
     {"frame:1::slogin:" + std::string(255 - 7, 'a'), "recv"},
     {"close 1009", "end"}},
    {"an unmasked frame", {"frame:1:u:slogin:x", "recv"}, {"close 1002", "end"}},
    {"reserved bit 1", {"frame:1:1:slogin:x", "recv"}, {"close 1002", "end"}},
    {"reserved bit 2", {"frame:1:2:slogin:x", "recv"}, {"close 1002", "end"}},
    {"reserved bit 3 on a ping", {"frame:9:3:x", "recv"}, {"close 1002", "end"}},
    {"reserved data opcode 3", {"frame:3::x", "recv"}, {"close 1002", "end"}},
    {"reserved control opcode 11", {"frame:11::x", "recv"}, {"close 1002", "end"}},
    {"a ping of 126 bytes", {"frame:9::repeat=126*p", "recv"}, {"close 1002", "end"}},
    {"a ping of 125 bytes", {"frame:9::repeat=125*p", "recv"}, {"pong " + std::string(125, 'p')}},
    {"a fragmented ping", {"frame:9:c:x", "recv"}, {"close 1002", "end"}},
    {"a continuation with nothing to continue", {"frame:0::x", "recv"}, {"close 1002", "end"}},
    {"a new message inside a fragmented one",
     {"frame:1:c:a", "frame:1::b", "recv"},
     {"close 1002", "end"}},
    {"a binary frame",
     {"frame:2::slogin:x", "recv"},
     {"close 1003 binary messages are not served", "end"}},
    {"invalid UTF-8", {"frame:1::hex=736c6f67696e3ac328", "recv"}, {"close 1007", "end"}},
    {"invalid UTF-8 across fragments",
     {"frame:1:c:hex=e282", "frame:0::hex=28", "recv"},
     {"close 1007", "end"}},
    {"a close with a UTF-8 reason",
     {"frame:8::hex=03e8636868c3a87265", "recv"},
     {"close 1000", "end"}},
    {"a close whose reason is no UTF-8", {"frame:8::hex=03e8ff", "recv"}, {"close 1002", "end"}},
    {"a close with code 999", {"frame:8::hex=03e7", "recv"}, {"close 1002", "end"}},
    {"a close of one byte", {"frame:8::hex=03", "recv"}, {"close 1002", "end"}},
    {"a close without a code", {"frame:8::", "recv"}, {"close 1000", "end"}},
    {"a binary message to an idle receiver",
     {"frame:1::rlogin:r", "recv", "frame:1::join:lobby", "recv", "frame:2::x", "recv"},
     {"text ok:logged in as r", "text ok:welcome", "close 1003 binary messages are not served",
      "end"}},
    {"an idle receiver's fragments and pings",
     {"frame:1::rlogin:r", "recv", "frame:1::join:lobby", "recv", "frame:1:c:part", "frame:9::one",
      "recv", "frame:0::rest", "frame:9::two", "recv", "frame:8::hex=03e8", "recv"},
     {"text ok:logged in as r", "text ok:welcome", "pong one", "pong two", "close 1000", "end"}},
    {"no login line before the deadline",
     {"recv", "recv"},
     {"text err:login timed out", "close 1000", "end"}},
};

TEST_F(ProtocolTest, FramesNoConformingClientSendsAreRefused) {
    for (const ClientCase& c : FRAME_CASES) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw(c.steps), c.expected);
    }
}

}  // namespace
}  // namespace web_tests
