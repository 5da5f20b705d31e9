// sender: logs in to the chat server and turns each line of standard input
// into one request: plain text goes to the current room, and "/join",
// "/leave", "/msg", "/who" and "/quit" are commands. Each request waits for
// its one reply; an "err" reply is shown on standard error and the person
// goes on typing, and the answer to "/who" on standard output.
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "client_support.h"
#include "connection.h"
#include "line_reader.h"
#include "message.h"
#include "numbers.h"
#include "program_info.h"

namespace {

const char USAGE[] = "Usage: ./sender [server_address] [port] [username]\n";

// What "/help" shows, and the heart of what --help shows.
const char COMMANDS[] =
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

const std::string HELP = std::string(USAGE) +
                         "Types chat into a chathub server: logs in as username and sends each\n"
                         "line of standard input as chat text or as a command.\n"
                         "\n" +
                         COMMANDS +
                         "\n"
                         "Options (before the arguments):\n" +
                         CLIENT_TLS_OPTIONS_HELP +
                         "  -h, --help      show this text and exit\n"
                         "  --version       show the version and exit\n";

// Cuts text at its first run of white space into the word before it and the
// rest after it; white space before the word is skipped, and the rest keeps
// its inner white space. Both are empty for a text of white space alone.
std::pair<std::string, std::string> split_first_word(const std::string& text) {
    const std::string::size_type start = text.find_first_not_of(WHITESPACE);
    if (start == std::string::npos) return {};
    const std::string::size_type end = text.find_first_of(WHITESPACE, start);
    if (end == std::string::npos) return {text.substr(start), std::string()};
    const std::string::size_type rest = text.find_first_not_of(WHITESPACE, end);
    return {text.substr(start, end - start),
            rest == std::string::npos ? std::string() : text.substr(rest)};
}

// Sends one request unless the server would cut its line, which would turn
// the tail into requests of its own.
void send_whole(Connection& connection, const Message& request) {
    if (!fits_request_line(request)) {
        std::cerr << "Message too long\n";
        return;
    }
    send_and_check_reply(connection, request);
}

// Handles one trimmed, non-empty input line. False when the loop is to end.
bool handle_line(Connection& connection, const std::string& line) {
    if (line[0] != '/') {
        send_whole(connection, Message("sendall", line));
        return true;
    }
    if (line.compare(0, 2, "//") == 0) {  // a chat line that begins with "/"
        send_whole(connection, Message("sendall", line.substr(1)));
        return true;
    }
    const auto [command, arguments] = split_first_word(line);
    if (command == "/join") {
        const std::string room = split_first_word(arguments).first;
        if (room.empty()) {
            std::cerr << "/join command needs room name\n";
        } else {
            send_whole(connection, Message("join", room));
        }
    } else if (command == "/msg") {
        const auto [name, text] = split_first_word(arguments);
        if (text.empty()) {  // also when the name is missing
            std::cerr << "Usage: /msg NAME TEXT\n";
        } else if (text.find(':') != std::string::npos) {
            std::cerr << PRIVATE_TEXT_COLON << '\n';
        } else {
            send_whole(connection, Message("senduser", name + ":" + text));
        }
    } else if (command == "/leave") {
        send_and_check_reply(connection, Message("leave", "bye"));
    } else if (command == "/who") {
        const std::optional<std::string> names =
            send_and_check_reply(connection, Message("who", ""));
        if (names) std::cout << *names << '\n' << std::flush;
    } else if (command == "/quit") {
        send_and_check_reply(connection, Message("quit", "bye"));
        return false;
    } else if (command == "/help") {
        std::cout << COMMANDS << std::flush;
    } else {
        std::cerr << "Unknown command " << command << '\n';
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (print_info_if_asked(argc, argv, "sender", HELP)) return 0;
    ClientOptions client_options;
    const int first = parse_client_options(argc, argv, &client_options);
    if (first < 0) return 1;
    if (argc - first != 3) {
        std::cerr << USAGE;
        return 1;
    }
    char** const arguments = argv + first;
    const std::string host = arguments[0];
    const std::optional<int> port = parse_port_argument(arguments[1]);
    if (!port) return 1;
    const Message login("slogin", arguments[2]);
    // Checked before connecting: a cut line could never log in as typed.
    if (!fits_request_line(login)) {
        std::cerr << "User name too long\n";
        return 1;
    }

    Connection connection;
    if (!connect_to_server(connection, host, *port, client_options)) return 1;

    try {
        send_or_throw(connection, login);
        Message reply;
        receive_or_throw(connection, reply, true);
        if (reply.tag != "ok") throw std::runtime_error("Could not log in?");

        LineReader input("sender");
        std::string line;
        while (input.read_line(line)) {  // at the end of input nothing is sent
            line = trim(line);
            if (line.empty()) continue;
            if (!handle_line(connection, line)) break;
        }
    } catch (const std::runtime_error& error) {
        std::cerr << error.what() << '\n';
        connection.close();
        return 1;
    }
    connection.close();
    return 0;
}
