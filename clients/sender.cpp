// sender: logs in to the chat server and turns each line of standard input
// into one request: plain text goes to the current room, and "/join",
// "/leave" and "/quit" are commands. Each request waits for its one reply; an
// "err" reply is shown on standard error and the person goes on typing.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_support.h"
#include "connection.h"
#include "message.h"

namespace {

const char USAGE[] = "Usage: ./sender [server_address] [port] [username]\n";

// The words of a command line, split at runs of white space.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string::size_type start = line.find_first_not_of(WHITESPACE);
    while (start != std::string::npos) {
        const std::string::size_type end = line.find_first_of(WHITESPACE, start);
        words.push_back(line.substr(start, end - start));
        start = line.find_first_not_of(WHITESPACE, end);
    }
    return words;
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
    const std::vector<std::string> words = split_words(line);
    const std::string& command = words[0];
    if (command == "/join") {
        if (words.size() < 2) {
            std::cerr << "/join command needs room name\n";
        } else {
            send_whole(connection, Message("join", words[1]));
        }
    } else if (command == "/leave") {
        send_and_check_reply(connection, Message("leave", "bye"));
    } else if (command == "/quit") {
        send_and_check_reply(connection, Message("quit", "bye"));
        return false;
    } else {
        std::cerr << "Unknown command " << command << '\n';
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << USAGE;
        return 1;
    }
    const std::string host = argv[1];
    const std::optional<int> port = parse_port_argument(argv[2]);
    if (!port) return 1;
    const Message login("slogin", argv[3]);
    // Checked before connecting: a cut line could never log in as typed.
    if (!fits_request_line(login)) {
        std::cerr << "User name too long\n";
        return 1;
    }

    Connection connection;
    if (!connect_to_server(connection, host, *port)) return 1;

    try {
        send_or_throw(connection, login);
        Message reply;
        receive_or_throw(connection, reply, true);
        if (reply.tag != "ok") throw std::runtime_error("Could not log in?");

        std::string line;
        for (;;) {
            std::cout << "> " << std::flush;
            if (!std::getline(std::cin, line)) break;  // end of input: nothing is sent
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
