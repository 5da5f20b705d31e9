// Trimming and the checks of the command-line arguments, as units, and the
// port rule as both programs apply it.
#include "client_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_process.h"
#include "fake_server.h"
#include "numbers.h"
#include "test_support.h"

namespace client_tests {
namespace {

using namespace std::string_literals;

// One input with the result expected from each of the three functions, so a character trimmed at
// the wrong end shows up in left or right even when both is correct.
struct TrimCase {
    const char* name;
    std::string in;
    std::string left;   // ltrim
    std::string right;  // rtrim
    std::string both;   // trim
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the case.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesExactlyTheSixWhitespaceCharactersAtTheEnds) {
    const TrimCase& c = GetParam();
    const std::string before = c.in;
    EXPECT_EQ(ltrim(c.in), c.left);
    EXPECT_EQ(rtrim(c.in), c.right);
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(c.in, before);
}

// The s suffix keeps the NUL bytes: a plain literal would stop at the first one and turn that case
// into an empty string. The bytes 0xa0 and 0x85 count as blanks in some locales, so their case
// fails if trimming starts to depend on the locale.
INSTANTIATE_TEST_SUITE_P(
    Trimming, TrimTest,
    ::testing::Values(
        TrimCase{"Empty", "", "", "", ""}, TrimCase{"OnlyWhitespace", " \t\r\n\f\v ", "", "", ""},
        TrimCase{"InnerBlankKept", "  hello world \t", "hello world \t", "  hello world",
                 "hello world"},
        TrimCase{"NothingToTrim", "a b", "a b", "a b", "a b"},
        TrimCase{"EachOfTheSix", "\va\f\nb\r\t", "a\f\nb\r\t", "\va\f\nb", "a\f\nb"},
        TrimCase{"NulIsNotWhitespace", "\0 a \0"s, "\0 a \0"s, "\0 a \0"s, "\0 a \0"s},
        TrimCase{"HighBytesAreNotWhitespace", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85"},
        TrimCase{"SingleCharacter", " x ", "x ", " x", "x"}));

TEST(WhitespaceTest, HoldsTheSixCharactersInOrder) { EXPECT_EQ(WHITESPACE, " \n\r\t\f\v"); }

// 0 can mark an invalid text because port 0 is itself refused, as the case "0" expects.
struct PortCase {
    std::string text;
    int port;  // 0: invalid
};

// The quotes keep the cases "" and " " visible and distinct in a failure message.
void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParsePortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(ParsePortTest, ReadsALeadingDecimalNumberInRange) {
    const PortCase& c = GetParam();
    const std::optional<int> port = parse_port(c.text);
    if (c.port == 0) {
        // The streamed part is evaluated only when the check fails, and then port holds a value,
        // so *port is never read from an empty optional.
        EXPECT_FALSE(port) << *port;
    } else {
        // Has to be an ASSERT: it leaves the test before the next line reads an empty optional.
        ASSERT_TRUE(port);
        EXPECT_EQ(*port, c.port);
    }
}

// Reading stops at the first character that is not a digit, so "80abc" is 80 while "0x50" is 0 and
// thus invalid. "080" is decimal, not octal. 65535 and 65536 stand on either side of the upper
// limit; 2147483648 is one more than a 32-bit int holds, and the longest number exceeds 64 bits,
// so both fail if an overflow wraps into range.
INSTANTIATE_TEST_SUITE_P(
    Ports, ParsePortTest,
    ::testing::Values(PortCase{"80", 80}, PortCase{"+80", 80}, PortCase{"80abc", 80},
                      PortCase{" \t+4000abc", 4000}, PortCase{"080", 80}, PortCase{"1", 1},
                      PortCase{"65535", 65535}, PortCase{"0", 0}, PortCase{"-1", 0},
                      PortCase{"-80", 0}, PortCase{"65536", 0}, PortCase{"70000", 0},
                      PortCase{"2147483648", 0}, PortCase{"99999999999999999999999", 0},
                      PortCase{"", 0}, PortCase{" ", 0}, PortCase{"+", 0}, PortCase{"abc", 0},
                      PortCase{"a80", 0}, PortCase{"0x50", 0}));

// Both pairs meet the same limit of 254 bytes: 7 for "sendall", 1 for the colon and 246 of payload
// fit, and one more does not. With an empty tag the colon still counts, so 1 + 253 fits and 1 +
// 254 does not.
TEST(FitsRequestLineTest, CountsTagColonAndPayloadAgainstTheServersLimit) {
    EXPECT_TRUE(fits_request_line(Message("sendall", std::string(246, 'x'))));
    EXPECT_FALSE(fits_request_line(Message("sendall", std::string(247, 'x'))));
    EXPECT_TRUE(fits_request_line(Message("", std::string(253, 'x'))));
    EXPECT_FALSE(fits_request_line(Message("", std::string(254, 'x'))));
}

// The port rule as both programs apply it: an invalid port ends the program
// before it connects; a valid one in any accepted form connects.
struct ProgramPortCase {
    const char* name;
    bool receiver;
    std::string port;  // "P" stands for the fake server's port
    bool valid;
};

void PrintTo(const ProgramPortCase& c, std::ostream* os) { *os << c.name; }

class ProgramPortTest : public ::testing::TestWithParam<ProgramPortCase> {};

TEST_P(ProgramPortTest, InvalidPortEndsBeforeConnecting) {
    const ProgramPortCase& c = GetParam();
    FakeServer server(deliver_then_close({}));
    std::string port = c.port;
    // The search is case-sensitive, so the text "port" is left alone. With a server on port 4000,
    // " +Pabc" becomes " +4000abc".
    const std::string::size_type p = port.find('P');
    if (p != std::string::npos) port.replace(p, 1, std::to_string(server.port()));
    const Outcome outcome =
        run_to_end(c.receiver ? receiver_args(port, "bob", "lobby") : sender_args(port, "bob"));
    // For a valid port only the login line is checked, as proof that the program reached the
    // server. at(0) throws when nothing was received, which fails the test.
    if (c.valid) {
        EXPECT_EQ(server.received().at(0), c.receiver ? "rlogin:bob" : "slogin:bob");
    } else {
        EXPECT_EQ(outcome.status, 1);
        // The message has to repeat the argument exactly as it was passed, after the replacement
        // of P.
        EXPECT_EQ(outcome.err, "Invalid port: " + port + "\n");
        EXPECT_FALSE(server.was_connected());
    }
}

// "-P" carries the port of the listening server, so a program that ignored the sign would connect
// and was_connected would show it. "0P" does the same for the leading zero: read as octal, it
// would not lead to this server.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramPortTest,
    ::testing::Values(ProgramPortCase{"SenderSignBlanksAndTrailingText", false, " +Pabc", true},
                      ProgramPortCase{"SenderLeadingZero", false, "0P", true},
                      ProgramPortCase{"SenderZero", false, "0", false},
                      ProgramPortCase{"SenderAboveRange", false, "70000", false},
                      ProgramPortCase{"SenderNoNumber", false, "x1", false},
                      ProgramPortCase{"SenderEmpty", false, "", false},
                      ProgramPortCase{"ReceiverSignBlanksAndTrailingText", true, " +Pabc", true},
                      ProgramPortCase{"ReceiverNegative", true, "-P", false},
                      ProgramPortCase{"ReceiverAboveRange", true, "65536", false},
                      ProgramPortCase{"ReceiverNoNumber", true, "port", false}));

}  // namespace
}  // namespace client_tests
