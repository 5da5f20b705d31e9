/*
 * Checks how a Message is built and how split_payload cuts its payload at the colons, with one run
 * of the parameterised test for each SplitCase in the list below.
 */
#include "message.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    std::string payload;
    std::vector<std::string> fields;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.payload << '"'; }

class SplitPayloadTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPayloadTest, GivesTheFieldsBetweenColons) {
    const Message message("delivery", GetParam().payload);
    EXPECT_EQ(message.split_payload(), GetParam().fields);
    EXPECT_EQ(message.payload, GetParam().payload) << "splitting must not change the message";
}

// Each colon ends a field, even an empty one, and what follows the last colon counts only if it is
// not empty: "a:" gives one field, "a::" gives "a" and "".
INSTANTIATE_TEST_SUITE_P(
    Payloads, SplitPayloadTest,
    ::testing::Values(SplitCase{"", {}}, SplitCase{"alice", {"alice"}},
                      SplitCase{"lobby:alice:hello", {"lobby", "alice", "hello"}},
                      SplitCase{"bob:see: this", {"bob", "see", " this"}},
                      SplitCase{"a::b", {"a", "", "b"}}, SplitCase{":a", {"", "a"}},
                      SplitCase{"a:", {"a"}}, SplitCase{"a::", {"a", ""}}, SplitCase{":", {""}},
                      SplitCase{"::", {"", ""}}));

TEST(MessageTest, DefaultIsEmptyAndConstructorCopiesTagThenPayload) {
    const Message empty;
    EXPECT_EQ(empty.tag, "");
    EXPECT_EQ(empty.payload, "");
    const Message message("join", "lobby");
    EXPECT_EQ(message.tag, "join");
    EXPECT_EQ(message.payload, "lobby");
}

}  // namespace
