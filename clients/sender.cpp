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

#include "client_support.h"
#include "connection.h"
#include "line_reader.h"
#include "message.h"
#include "numbers.h"
#include "program_info.h"
#include "typed_command.h"

namespace {

const char USAGE[] = "Usage: ./sender [server_address] [port] [username]\n";

const std::string HELP = std::string(USAGE) +
                         "Types chat into a chathub server: logs in as username and sends each\n"
                         "line of standard input as chat text or as a command.\n"
                         "\n" +
                         TYPED_COMMANDS_HELP +
                         "\n"
                         "Options (before the arguments):\n" +
                         CLIENT_TLS_OPTIONS_HELP +
                         "  -h, --help      show this text and exit\n"
                         "  --version       show the version and exit\n";

// Handles one trimmed, non-empty input line. False when the loop is to end.
bool handle_line(Connection& connection, const std::string& line) {
    const TypedCommand command = parse_typed_command(line);
    switch (command.kind) {
        case TypedCommand::REFUSED:
            std::cerr << command.refusal << '\n';
            break;
        case TypedCommand::HELP:
            std::cout << TYPED_COMMANDS_HELP << std::flush;
            break;
        case TypedCommand::WHO: {
            const std::optional<std::string> names =
                send_and_check_reply(connection, command.request);
            if (names) std::cout << *names << '\n' << std::flush;
            break;
        }
        case TypedCommand::QUIT:
            send_and_check_reply(connection, command.request);
            return false;
        default:
            send_and_check_reply(connection, command.request);
            break;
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
