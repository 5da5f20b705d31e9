// Which JOURNAL_STREAM values name a file: only "DEVICE:INODE" in decimal,
// both numbers those of the file; and how a line is written with its
// priority and without.
#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The temporary file supplies a real device and inode pair, so the one matching value is built
// from fstat and the others are small changes to it.
TEST(LogTest, JournalStreamNamesOnlyTheFileOfItsDeviceAndInode) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    struct Case {
        std::string value;
        bool names;
    };
    // With device 5 and inode 70, "5:70" matches. "5:71", "6:70" and "5:700" are well formed but
    // name another file. The others break the form: a trailing colon or space, a missing number,
    // no colon at all, a plus sign, or a number too large for 64 bits.
    const Case cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(status.st_ino + 1), false},
        {std::to_string(status.st_dev + 1) + ":" + inode, false},
        {device + ":" + inode + ":", false},
        {device + ":" + inode + " ", false},
        {device + ":", false},
        {":" + inode, false},
        {device + inode, false},
        {"+" + device + ":" + inode, false},
        {device + ":" + inode + "0", false},
        {"99999999999999999999999:" + inode, false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(journal_stream_names(c.value.c_str(), fd), c.names) << "'" << c.value << "'";
    }
    EXPECT_FALSE(journal_stream_names(nullptr, fd));
    // Closing must come before the last check, which passes the same text and the same descriptor
    // number. Opening anything in between could be given that number again.
    std::fclose(file);
    // A descriptor that is not open names nothing.
    EXPECT_FALSE(journal_stream_names((device + ":" + inode).c_str(), fd));
}

TEST(LogTest, LinesCarryTheirPriorityOnlyWhenPrefixed) {
    struct Case {
        LogPriority priority;
        bool prefixed;
        const char* line;
    };
    const Case cases[] = {
        {LogPriority::ERROR, true, "<3>text\n"}, {LogPriority::WARNING, true, "<4>text\n"},
        {LogPriority::INFO, true, "<6>text\n"},  {LogPriority::ERROR, false, "text\n"},
        {LogPriority::WARNING, false, "text\n"}, {LogPriority::INFO, false, "text\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_text(c.priority, "text", c.prefixed), c.line);
    }
}

}  // namespace
