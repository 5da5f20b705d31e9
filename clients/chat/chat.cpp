// chathub-chat: one window to chat in. It logs in to the chat server twice
// under one name, as a sender for what the person types and as a receiver
// for the room's lines, so every rule of names, rooms and limits holds as
// for a person running sender and receiver. At a terminal it draws the
// whole window (where the build has ncursesw) and reconnects after a loss;
// elsewhere it reads standard input as sender does and prints deliveries
// as receiver does.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "chat_event.h"
#include "chat_screen.h"
#include "chat_session.h"
#include "client_support.h"
#include "line_mode.h"
#include "message.h"
#include "numbers.h"
#include "program_info.h"
#include "server_link.h"
#include "terminal_locale.h"
#include "typed_command.h"

namespace {

const char USAGE[] = "Usage: chathub-chat [options] server_address port username [room]\n";

const std::string HELP = std::string(USAGE) +
                         "Chats on a chathub server in one window: logs in as username, joins\n"
                         "room if given, shows the room's lines as \"HH:MM name: text\" and sends\n"
                         "each typed line as chat text or as a command. At a terminal the whole\n"
                         "window is used, and a lost server is reconnected to; elsewhere standard\n"
                         "input is read line by line and the room's lines are printed as\n"
                         "\"name: text\".\n"
                         "\n" +
                         TYPED_COMMANDS_HELP +
                         "  Ctrl-D          (on an empty line) exit\n"
                         "  PageUp/PageDown scroll back and forth through the room's lines\n"
                         "\n"
                         "Options (before the arguments):\n" +
                         CLIENT_TLS_OPTIONS_HELP +
                         "  -h, --help      show this text and exit\n"
                         "  --version       show the version and exit\n";

// A resize must interrupt the screen's poll on main's thread, so the
// signal is kept off every thread the session starts: they inherit the
// mask of the thread that starts them, and all start from this one or
// from the session's, which starts from this one.
void keep_resizes_off_other_threads(bool blocked) {
    sigset_t resize;
    sigemptyset(&resize);
    sigaddset(&resize, SIGWINCH);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &resize, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (print_info_if_asked(argc, argv, "chathub-chat", HELP)) return 0;
    ClientOptions client_options;
    const int first = parse_client_options(argc, argv, &client_options);
    if (first < 0) return 1;
    if (argc - first != 3 && argc - first != 4) {
        std::cerr << USAGE;
        return 1;
    }
    char** const arguments = argv + first;
    const std::optional<int> port = parse_port_argument(arguments[1]);
    if (!port) return 1;
    const std::string name = arguments[2];
    const std::string room = argc - first == 4 ? arguments[3] : "";
    // Checked before connecting: a line the server would cut could never log
    // in or join as typed.
    if (!fits_request_line(Message("slogin", name))) {
        std::cerr << "User name too long\n";
        return 1;
    }
    if (!fits_request_line(Message("join", room))) {
        std::cerr << "Room name too long\n";
        return 1;
    }

    const bool at_terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (at_terminal && !CHAT_SCREEN_BUILT_IN) {
        std::cerr << "chathub-chat: the full screen is not built in (no ncursesw); "
                     "plain lines\n";
    }
    const bool full_screen = at_terminal && CHAT_SCREEN_BUILT_IN;
    if (full_screen) use_typed_characters();
    keep_resizes_off_other_threads(true);
    try {
        EventQueue events;
        ServerAddress address{arguments[0], *port, client_options};
        ChatSession session(address, name, room, &events, full_screen);
        std::string why;
        if (!session.open(&why)) {
            std::cerr << why << '\n';
            return 1;
        }
        session.start();
        keep_resizes_off_other_threads(false);
        if (full_screen) {
            const int status =
                run_chat_screen(session, events, name + "@" + address.host + ":" + arguments[1]);
            if (status >= 0) return status;
            std::cerr << "chathub-chat: cannot drive this terminal (TERM); plain lines\n";
        }
        return run_line_mode(session, events);
    } catch (const std::runtime_error& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
}
