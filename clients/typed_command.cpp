/*
 * Turns one typed line into a TypedCommand without touching a connection. The first character
 * tells chat from a command, the first word picks the command, and what follows that word supplies
 * its arguments. Requests are all built through sending(), so a result whose kind calls for
 * sending holds a request that fits the line limit. Callers must look at kind first: room, to and
 * text may be filled in even when the request was refused as too long.
 */
#include "typed_command.h"

#include <cassert>
#include <utility>

#include "client_support.h"

const char TYPED_COMMANDS_HELP[] =
    "Commands:\n"
    "  TEXT            send TEXT to everyone else in the room\n"
    "  //TEXT          send /TEXT to everyone else in the room\n"
    "  /join ROOM      leave the current room, if any, and join ROOM\n"
    "  /leave          leave the current room\n"
    "  /msg NAME TEXT  send TEXT to the users named NAME in the room\n"
    "                  (TEXT cannot hold a colon)\n"
    "  /who            list the names of the users in the room\n"
    "  /help           show this list\n"
    "  /quit           tell the server goodbye and exit\n";

namespace {

// A command that sends request, unless the server would cut its line, which
// would turn the tail into requests of its own.
TypedCommand sending(TypedCommand::Kind kind, const Message& request) {
    TypedCommand command;
    // A new command starts out as REFUSED, so this early return needs to add only the reason; kind
    // changes once the size check has passed.
    if (!fits_request_line(request)) {
        command.refusal = "Message too long";
        return command;
    }
    command.kind = kind;
    command.request = request;
    return command;
}

TypedCommand refused(const std::string& why) {
    TypedCommand command;
    command.refusal = why;
    return command;
}

TypedCommand chat_text(const std::string& text) {
    TypedCommand command = sending(TypedCommand::SEND, Message("sendall", text));
    command.text = text;
    return command;
}

}  // namespace

// For "/msg bob  hi", start is 0, end 4 and rest 5, which gives "/msg" and "bob  hi"; splitting
// that remainder again gives "bob" and "hi".
std::pair<std::string, std::string> split_first_word(const std::string& text) {
    const std::string::size_type start = text.find_first_not_of(WHITESPACE);
    if (start == std::string::npos) return {};
    const std::string::size_type end = text.find_first_of(WHITESPACE, start);
    if (end == std::string::npos) return {text.substr(start), std::string()};
    const std::string::size_type rest = text.find_first_not_of(WHITESPACE, end);
    return {text.substr(start, end - start),
            rest == std::string::npos ? std::string() : text.substr(rest)};
}

TypedCommand parse_typed_command(const std::string& line) {
    assert(!line.empty());
    if (line[0] != '/') return chat_text(line);
    // Must come before the word lookup, which would refuse "//who" as unknown. One slash is
    // dropped, so the room gets "/who" as chat.
    if (line.compare(0, 2, "//") == 0) return chat_text(line.substr(1));
    const auto [word, arguments] = split_first_word(line);
    if (word == "/join") {
        // Further words are ignored: "/join red room" asks for "red".
        const std::string room = split_first_word(arguments).first;
        if (room.empty()) return refused("/join command needs room name");
        TypedCommand command = sending(TypedCommand::JOIN, Message("join", room));
        command.room = room;
        return command;
    }
    if (word == "/msg") {
        const auto [name, text] = split_first_word(arguments);
        if (text.empty()) return refused("Usage: /msg NAME TEXT");  // also without a name
        if (text.find(':') != std::string::npos) return refused(PRIVATE_TEXT_COLON);
        // The payload for "/msg bob hi there" is "bob:hi there".
        TypedCommand command =
            sending(TypedCommand::MESSAGE, Message("senduser", name + ":" + text));
        command.to = name;
        command.text = text;
        return command;
    }
    if (word == "/leave") return sending(TypedCommand::LEAVE, Message("leave", "bye"));
    if (word == "/who") return sending(TypedCommand::WHO, Message("who", ""));
    if (word == "/quit") return sending(TypedCommand::QUIT, Message("quit", "bye"));
    if (word == "/help") {
        TypedCommand command;
        command.kind = TypedCommand::HELP;
        return command;
    }
    return refused("Unknown command " + word);
}
