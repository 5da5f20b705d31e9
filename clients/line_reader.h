// The sender's input: one line at a time, each read after the prompt "> ".
// Where the build has libedit and both standard input and standard output
// are terminals, the line can be edited as it is typed (arrow keys, the
// emacs keys) and earlier lines recalled with Up and Down; the history lives
// in memory only. Everywhere else it is std::getline on std::cin after the
// prompt is written and flushed, so that piped input reads exactly as it
// always has.
//
// Thread safety: not thread safe; one reader per process, used by the thread
// that made it, since it owns the terminal's modes while it reads.
#pragma once

#include <string>

struct editline;
struct history;

class LineReader {
  public:
    explicit LineReader(const char* program_name);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Writes the prompt and reads one line into line, without its line
    // feed. False at the end of input or on an input error.
    bool read_line(std::string& line);

  private:
    editline* m_editor = nullptr;  // owned; null when reading plain lines
    history* m_history = nullptr;  // owned; null when m_editor is
};
