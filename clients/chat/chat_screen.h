// chathub-chat at a terminal: the whole window, drawn with ncurses' wide
// characters. The room's lines fill the upper part as "HH:MM name: text",
// the status line below them tells the room, the state of the connections
// and how many are here, and the input line at the bottom is edited as in
// sender (InputLine). PageUp and PageDown scroll back through the
// Scrollback; the window may be resized at any time.
//
// Thread safety: the screen belongs to main's thread, the only one that
// calls curses; the session's threads reach it through the event queue.
// SIGWINCH must be blocked on every other thread, so that a resize wakes
// this one's poll.
#pragma once

#include <string>

#include "chat_event.h"
#include "chat_session.h"

// False in a build without ncursesw: the program then runs in plain lines
// at a terminal too, and says why.
extern const bool CHAT_SCREEN_BUILT_IN;

// Runs the screen until the session ends and returns its exit status,
// after putting the terminal back; -1 when the terminal cannot be driven
// (then nothing was drawn). title names the person and the server.
// REQUIRES: CHAT_SCREEN_BUILT_IN, session started, posting to events.
int run_chat_screen(ChatSession& session, EventQueue& events, const std::string& title);
