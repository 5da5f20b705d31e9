#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Set once, before other threads start; read by every line.
std::atomic<bool> g_prefixed{false};

// Reads "DIGITS" at *text up to the character end (or the end of the text
// when end is '\0'); moves *text past what it read.
bool read_number(const char** text, char end, unsigned long long* value) {
    const char* p = *text;
    unsigned long long result = 0;
    const char* const start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned long long digit = static_cast<unsigned long long>(*p - '0');
        if (result > (~0ULL - digit) / 10) return false;
        result = result * 10 + digit;
    }
    if (p == start || *p != end) return false;
    *value = result;
    *text = end == '\0' ? p : p + 1;
    return true;
}

}  // namespace

bool journal_stream_names(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const char* p = journal_stream;
    if (!read_number(&p, ':', &device) || !read_number(&p, '\0', &inode)) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

std::string log_text(LogPriority priority, const std::string& text, bool prefixed) {
    std::string line;
    if (prefixed) {
        line += '<';
        line += std::to_string(static_cast<int>(priority));
        line += '>';
    }
    line += text;
    line += '\n';
    return line;
}

void use_journal_priorities() {
    g_prefixed.store(journal_stream_names(std::getenv("JOURNAL_STREAM"), STDERR_FILENO),
                     std::memory_order_relaxed);
}

void log_line(LogPriority priority, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, arguments);
    va_end(arguments);
    const std::string line = log_text(priority, text, g_prefixed.load(std::memory_order_relaxed));
    // One write for the whole line, so that another thread's cannot land
    // inside it; short only when the reader goes away or a signal comes.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, p, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        p += written;
        left -= static_cast<std::size_t>(written);
    }
}
