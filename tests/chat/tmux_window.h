// A program run in a window of a tmux server of its own, as a person runs
// it at a terminal: the test types with send-keys, reads the screen with
// capture-pane, and resizes the window. Every wait polls the screen until
// a text shows or a time-out passes.
//
// Thread safety: none; a window belongs to the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace chat_tests {

// The path of tmux, or "" on a host without it.
std::string tmux_path();

class TmuxWindow {
  public:
    // Runs argv (its standard error into stderr_file) in a columns x rows
    // window, with a UTF-8 locale; throws std::runtime_error when tmux
    // cannot start it.
    TmuxWindow(const std::vector<std::string>& argv, const std::string& stderr_file, int columns,
               int rows);
    ~TmuxWindow();  // ends the tmux server, by its pid if it outlives kill-server
    TmuxWindow(const TmuxWindow&) = delete;
    TmuxWindow& operator=(const TmuxWindow&) = delete;

    // Types text as it stands (each character a key), or one key by tmux's
    // name for it ("Enter", "PageUp", "C-d").
    void type(const std::string& text);
    void key(const std::string& name);
    void resize(int columns, int rows);

    // The window's rows as they show now, each without its trailing blanks.
    std::vector<std::string> rows();
    // rows() joined with line feeds.
    std::string screen();

    // Polls the screen until pred holds for it; false at the time-out.
    bool wait_until(const std::function<bool(const std::string& screen)>& pred,
                    std::chrono::milliseconds timeout);
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout);

    // The program's exit status once it has ended (the pane stays), else
    // nothing.
    std::optional<int> exit_status();

  private:
    std::string tmux(const std::vector<std::string>& arguments);

    std::string m_socket;
    pid_t m_server = -1;
};

}  // namespace chat_tests
