#include "line_reader.h"

#include <unistd.h>

#include <iostream>

#include "client_support.h"

#ifdef CHATHUB_HAVE_LIBEDIT
#include <histedit.h>

#include <clocale>
#include <cwchar>
#endif

namespace {

const char PROMPT[] = "> ";

#ifdef CHATHUB_HAVE_LIBEDIT
// Enough to go back over a session's worth of lines; the history lives in
// memory only and ends with the program.
constexpr int HISTORY_SIZE = 500;

const char* prompt(EditLine*) { return PROMPT; }

// True when the locale's character set takes bytes of 128 and above: the
// lead byte of a UTF-8 "\u00e9" is a character of Latin-1 and the start of
// one in UTF-8, but nothing in ASCII, the set of "C" and "POSIX".
bool decodes_high_bytes() {
    std::mbstate_t state{};
    wchar_t decoded;
    return std::mbrtowc(&decoded, "\xc3", 1, &state) != static_cast<std::size_t>(-1);
}

// libedit reads keys as characters of the locale and drops every byte that
// is none, so in ASCII it would lose everything but ASCII that is typed. A
// session without a locale gets UTF-8, what terminals send today; where the
// host has no UTF-8 locale either, false: the line is then read plainly.
// Only LC_CTYPE changes. The one class the core asks (isspace, to strip
// received lines) is the same for bytes below 128 in every locale, and the
// server's replies are ASCII.
bool use_typed_characters() {
    std::setlocale(LC_CTYPE, "");
    if (decodes_high_bytes()) return true;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && decodes_high_bytes()) return true;
    std::setlocale(LC_CTYPE, "C");
    return false;
}
#endif

}  // namespace

LineReader::LineReader(const char* program_name) {
#ifdef CHATHUB_HAVE_LIBEDIT
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
    if (!use_typed_characters()) return;
    m_editor = el_init(program_name, stdin, stdout, stderr);
    m_history = history_init();
    if (m_editor == nullptr || m_history == nullptr) {
        if (m_editor != nullptr) el_end(m_editor);
        if (m_history != nullptr) history_end(m_history);
        m_editor = nullptr;
        m_history = nullptr;
        return;  // the plain reader still works
    }
    HistEvent event;
    history(m_history, &event, H_SETSIZE, HISTORY_SIZE);
    history(m_history, &event, H_SETUNIQUE, 1);
    el_set(m_editor, EL_EDITOR, "emacs");
    el_set(m_editor, EL_PROMPT, prompt);
    el_set(m_editor, EL_HIST, history, m_history);
    // A signal while a line is being edited (Ctrl-C) first puts the terminal
    // back as it was, then takes its usual course.
    el_set(m_editor, EL_SIGNAL, 1);
#else
    static_cast<void>(program_name);
#endif
}

LineReader::~LineReader() {
#ifdef CHATHUB_HAVE_LIBEDIT
    if (m_editor != nullptr) el_end(m_editor);
    if (m_history != nullptr) history_end(m_history);
#endif
}

bool LineReader::read_line(std::string& line) {
#ifdef CHATHUB_HAVE_LIBEDIT
    if (m_editor != nullptr) {
        int count = 0;
        const char* typed = el_gets(m_editor, &count);
        if (typed == nullptr || count <= 0) return false;
        line.assign(typed, static_cast<std::string::size_type>(count));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!trim(line).empty()) {
            HistEvent event;
            history(m_history, &event, H_ENTER, line.c_str());
        }
        return true;
    }
#endif
    std::cout << PROMPT << std::flush;
    return static_cast<bool>(std::getline(std::cin, line));
}
