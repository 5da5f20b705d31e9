// What one server writes of its members another reads back unchanged, and a
// value of any other form is refused rather than half read.
#include "roster_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

TEST(RosterEntryTest, EntriesAreReadBackOnlyWhenAServerCouldHaveWrittenThem) {
    const struct {
        const char* what;
        std::string value;
        bool accepted;
        long long written_ms;
        Names names;
    } cases[] = {
        {"names", "1\n1700000000123\nalice\nbob\n", true, 1700000000123, {"alice", "bob"}},
        {"no names", "1\n5\n", true, 5, {}},
        // "slogin:bob:" logs in as bob:, "slogin::" as ":" (one empty
        // field and its colon), and no login as the empty name.
        {"a trailing colon", "1\n5\nbob:\n:\n", true, 5, {"bob:", ":"}},
        {"the empty name", "1\n5\nalice\n\n", false, 0, {}},
        // "slogin:" and the name in 255 bytes, the longest line the server
        // reads (cut there, without its line feed).
        {"the longest name",
         "1\n5\n" + std::string(248, 'n') + "\n",
         true,
         5,
         {std::string(248, 'n')}},
        {"a name one too long", "1\n5\n" + std::string(249, 'n') + "\n", false, 0, {}},
        {"a blank in a name", "1\n5\nal ice\n", false, 0, {}},
        {"a name of two fields", "1\n5\nbob::\n", false, 0, {}},
        {"a name with a colon inside", "1\n5\nb:ob\n", false, 0, {}},
        {"a last name without its line feed", "1\n5\nalice", false, 0, {}},
        {"another version", "2\n5\nalice\n", false, 0, {}},
        {"no time", "1\n\nalice\n", false, 0, {}},
        {"a time with a sign", "1\n-5\nalice\n", false, 0, {}},
        {"a time with a leading zero", "1\n05\nalice\n", false, 0, {}},
        {"a time past 18 digits", "1\n1234567890123456789\n", false, 0, {}},
        {"nothing", "", false, 0, {}},
        {"a version alone", "1\n", false, 0, {}},
        {"too long", "1\n5\n" + std::string(MAX_ROSTER_ENTRY_BYTES, 'n'), false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RosterEntry entry;
        entry.written_ms = -1;
        ASSERT_EQ(decode_roster_entry(c.value, &entry), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(entry.written_ms, -1);  // left as it was
            continue;
        }
        EXPECT_EQ(entry.written_ms, c.written_ms);
        EXPECT_EQ(entry.names, c.names);
        // And written again the same.
        EXPECT_EQ(encode_roster_entry(entry), c.value);
    }
}

TEST(RosterEntryTest, AnEntryPastTheBoundKeepsTheNamesThatFit) {
    RosterEntry entry;
    entry.written_ms = 7;
    entry.names.assign(MAX_ROSTER_ENTRY_BYTES / 200 + 2, std::string(199, 'n'));
    const std::string value = encode_roster_entry(entry);
    EXPECT_LE(value.size(), MAX_ROSTER_ENTRY_BYTES);
    EXPECT_GT(value.size(), MAX_ROSTER_ENTRY_BYTES - 200);  // as many as fit
    RosterEntry read;
    ASSERT_TRUE(decode_roster_entry(value, &read));
    EXPECT_EQ(read.written_ms, 7);
    EXPECT_LT(read.names.size(), entry.names.size());
}

TEST(RosterEntryTest, RedisTimeIsReadAsMilliseconds) {
    const struct {
        std::vector<std::string> elements;
        bool accepted;
        long long ms;
    } cases[] = {
        {{"1700000000", "123456"}, true, 1700000000123},
        {{"1700000000", "999"}, true, 1700000000000},  // microseconds are not padded
        {{"1700000000", "1000000"}, false, 0},
        {{"1700000000"}, false, 0},
        {{"17e8", "0"}, false, 0},
        {{"", "0"}, false, 0},
    };
    for (const auto& c : cases) {
        long long ms = -1;
        EXPECT_EQ(redis_time_ms(c.elements, &ms), c.accepted) << c.elements[0];
        EXPECT_EQ(ms, c.accepted ? c.ms : -1) << c.elements[0];
    }
}

}  // namespace
