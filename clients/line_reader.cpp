#include "line_reader.h"

#include <unistd.h>

#include <iostream>

#include "client_support.h"

#ifdef CHATHUB_HAVE_LIBEDIT
#include <histedit.h>

#include "terminal_locale.h"
#endif

namespace {

const char PROMPT[] = "> ";

#ifdef CHATHUB_HAVE_LIBEDIT
// Enough to go back over a session's worth of lines; the history lives in
// memory only and ends with the program.
constexpr int HISTORY_SIZE = 500;

const char* prompt(EditLine*) { return PROMPT; }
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
