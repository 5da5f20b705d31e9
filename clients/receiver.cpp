// receiver: logs in to the chat server, joins one room and prints every
// message delivered to it as "name: text" until the connection fails. It
// reads no input and sends nothing after its join; it has no normal end, so
// every end through this code has status 1, but for --help and --version.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "client_support.h"
#include "connection.h"
#include "delivery.h"
#include "message.h"
#include "numbers.h"
#include "program_info.h"

namespace {

const char USAGE[] = "Usage: ./receiver [server_address] [port] [username] [room]\n";

const std::string HELP = std::string(USAGE) +
                         "Shows the chat of one room of a chathub server: logs in as username,\n"
                         "joins room and prints every message delivered to it as \"name: text\",\n"
                         "until the connection ends. Standard input is not read.\n"
                         "\n"
                         "Options (before the arguments):\n" +
                         CLIENT_TLS_OPTIONS_HELP +
                         "  -h, --help   show this text and exit\n"
                         "  --version    show the version and exit\n";

// The receiver never reads its terminal, so what a person types there waits
// in the terminal's input; when the receiver ends, the shell would read it as
// a command. Discarded only while the receiver is the terminal's foreground:
// a receiver started in the background leaves the input to whoever is in the
// foreground (and flushing from the background would stop it with SIGTTOU).
void discard_typed_input() {
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
}

void show_delivery(const Message& message) {
    const std::optional<Delivery> delivery = parse_delivery(message.payload);
    if (!delivery) {
        std::cerr << INVALID_DELIVERY << '\n';
        return;
    }
    // Flushed line by line: the program is stopped from outside, and a reader
    // of a pipe or file must see each line when it arrives, not at exit.
    std::cout << delivery_line(*delivery) << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    // First, so that every end through this code (a return from main or an
    // exit) discards what was typed.
    std::atexit(discard_typed_input);
    if (print_info_if_asked(argc, argv, "receiver", HELP)) return 0;
    ClientOptions client_options;
    const int first = parse_client_options(argc, argv, &client_options);
    if (first < 0) return 1;
    if (argc - first != 4) {
        std::cerr << USAGE;
        return 1;
    }
    char** const arguments = argv + first;
    const std::string host = arguments[0];
    const std::optional<int> port = parse_port_argument(arguments[1]);
    if (!port) return 1;
    const Message login("rlogin", arguments[2]);
    const Message join("join", arguments[3]);
    // Checked before connecting: a line the server would cut could never log
    // in or join as typed.
    if (!fits_request_line(login)) {
        std::cerr << "User name too long\n";
        return 1;
    }
    if (!fits_request_line(join)) {
        std::cerr << "Room name too long\n";
        return 1;
    }

    Connection connection;
    if (!connect_to_server(connection, host, *port, client_options)) return 1;

    try {
        Message message;
        send_or_throw(connection, login);
        receive_or_throw(connection, message, true);
        send_or_throw(connection, join);
        receive_or_throw(connection, message, true);
        for (;;) {
            receive_or_throw(connection, message, false);
            if (message.tag != "delivery") {
                std::cerr << "received unexpected message from server\n";
            }
            show_delivery(message);
        }
    } catch (const std::runtime_error& error) {
        std::cerr << error.what() << '\n';
        connection.close();
        return 1;
    }
}
