// chathub-chat away from a terminal: standard input read as sender reads it
// (each line trimmed; empty lines skipped; commands as sender's) and every
// delivery printed on standard output as receiver prints it, so that the
// program can be scripted. Replies asked for (/who, /help) go to standard
// output too; refusals and the server's "err" texts to standard error, as
// sender writes them. Nothing is prompted.
//
// Thread safety: runs on main's thread, which owns standard input and
// output while it does.
#pragma once

#include "chat_event.h"
#include "chat_session.h"

// Feeds standard input to session and shows events until the session ends;
// returns its exit status. REQUIRES: session started, posting to events.
int run_line_mode(ChatSession& session, EventQueue& events);
