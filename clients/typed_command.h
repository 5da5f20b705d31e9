// What one line typed at a client asks for: chat text for the room, or one
// of the commands. Both clients that read typed lines (sender and
// chathub-chat) read them through this one parser, so that a command means
// the same at either, and a request the server would cut or misread is
// refused here, before it is sent.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "message.h"

// What "/help" lists, one command a line, ending in a line feed.
extern const char TYPED_COMMANDS_HELP[];

struct TypedCommand {
    enum Kind {
        SEND,     // chat text: request is "sendall"
        JOIN,     // request is "join"; room is the room's name
        LEAVE,    // request is "leave"
        MESSAGE,  // request is "senduser"; to and text are its two fields
        WHO,      // request is "who"
        HELP,     // nothing to send: show TYPED_COMMANDS_HELP
        QUIT,     // request is "quit"; the client ends after its reply
        REFUSED,  // nothing to send: show refusal
    };
    Kind kind = REFUSED;
    Message request;
    std::string room;     // JOIN only
    std::string to;       // MESSAGE only
    std::string text;     // SEND and MESSAGE: the text as it goes out
    std::string refusal;  // REFUSED only: why, for the person, without a line feed
};

// The command of line, a trimmed line that is not empty.
// REQUIRES: !line.empty().
TypedCommand parse_typed_command(const std::string& line);

// Cuts text at its first run of white space into the word before it and the
// rest after it; white space before the word is skipped, and the rest keeps
// its inner white space. Both are empty for a text of white space alone.
std::pair<std::string, std::string> split_first_word(const std::string& text);
