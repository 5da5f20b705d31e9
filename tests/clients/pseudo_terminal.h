// A pseudo-terminal to run a client at, as a person at a terminal would: the
// test types on the master side and reads what the program wrote there, and
// can look at what waits unread in the terminal's input.
//
// Thread safety: not thread safe; used by the test's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace client_tests {

class PseudoTerminal {
  public:
    PseudoTerminal();  // throws std::runtime_error when the host has none to give
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // For ChildProcess::Options::before_exec: puts the child in a session of
    // its own whose controlling terminal this is, in its foreground, and
    // makes the terminal the child's standard input and, when output_too,
    // its standard output. Calls only async-signal-safe functions.
    std::function<void()> attach(bool output_too) const;

    // Writes keys as if typed.
    void type(const std::string& keys);

    // Reads what programs wrote to the terminal until pred holds for all of
    // it; false at the time-out.
    bool wait_for_output(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout);
    const std::string& output() const { return m_output; }

    // The number of bytes typed and not yet read by any program, which a
    // shell would read next.
    std::size_t unread_input() const;

    // Waits until at least count typed bytes wait unread; false at the
    // time-out. Typing reaches the terminal's input after a short delay.
    bool wait_for_unread_input(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    int m_master = -1;
    // Kept open so that the terminal lives on between programs and its input
    // can be measured after a program has ended.
    int m_slave = -1;
    std::string m_slave_path;
    std::string m_output;
};

}  // namespace client_tests
