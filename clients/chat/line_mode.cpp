#include "line_mode.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "client_support.h"

namespace {

// Shows one event; false once the session has ended, with *status set.
bool show(const ChatEvent& event, int* status) {
    switch (event.kind) {
        case ChatEvent::DELIVERY:
            std::cout << delivery_line(event.delivery) << '\n' << std::flush;
            break;
        case ChatEvent::INFO:
            std::cout << event.text;
            if (event.text.empty() || event.text.back() != '\n') std::cout << '\n';
            std::cout << std::flush;
            break;
        case ChatEvent::PROBLEM:
            std::cerr << event.text << '\n';
            break;
        case ChatEvent::ENDED:
            if (!event.text.empty()) std::cerr << event.text << '\n';
            *status = event.exit_status;
            return false;
        case ChatEvent::OWN:     // the person typed it; receiver would not show it either
        case ChatEvent::NOTICE:  // sender shows no "ok" reply either
        case ChatEvent::STATUS:
            break;
    }
    return true;
}

// Hands every whole line in *pending to the session, trimmed, and keeps the
// rest.
void submit_lines(ChatSession& session, std::string* pending) {
    std::string::size_type end;
    while ((end = pending->find('\n')) != std::string::npos) {
        const std::string line = trim(pending->substr(0, end));
        pending->erase(0, end + 1);
        if (!line.empty()) session.submit(line);
    }
}

}  // namespace

int run_line_mode(ChatSession& session, EventQueue& events) {
    std::string pending;
    bool input_open = true;
    for (;;) {
        pollfd fds[2] = {{events.wake_fd(), POLLIN, 0},
                         {input_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            session.stop();
            return 1;
        }
        for (const ChatEvent& event : events.take_all()) {
            int status = 0;
            if (!show(event, &status)) return status;
        }
        if (!input_open || fds[1].revents == 0) continue;
        char bytes[4096];
        const ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count > 0) {
            pending.append(bytes, static_cast<std::size_t>(count));
            submit_lines(session, &pending);
            continue;
        }
        // The end of input (or an input error, which ends it as sender's
        // read does): a last line without a line feed still counts.
        input_open = false;
        const std::string last = trim(pending);
        if (!last.empty()) session.submit(last);
        session.end_of_input();
    }
}
