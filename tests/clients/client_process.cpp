#include "client_process.h"

#include <signal.h>

#include <memory>

namespace client_tests {

std::vector<std::string> sender_args(const std::string& port, const std::string& name) {
    return {test_support::sender_path(), "127.0.0.1", port, name};
}

std::vector<std::string> receiver_args(const std::string& port, const std::string& name,
                                       const std::string& room) {
    return {test_support::receiver_path(), "127.0.0.1", port, name, room};
}

std::vector<std::string> sender_args(int port, const std::string& name) {
    return sender_args(std::to_string(port), name);
}

std::vector<std::string> receiver_args(int port, const std::string& name, const std::string& room) {
    return receiver_args(std::to_string(port), name, room);
}

std::unique_ptr<test_support::ChildProcess> start(const std::vector<std::string>& argv) {
    return start_with(argv, test_support::ChildProcess::Options());
}

std::unique_ptr<test_support::ChildProcess> start_with(
    const std::vector<std::string>& argv, const test_support::ChildProcess::Options& options) {
    // The children get the default back between fork and exec, so the
    // clients still run with SIGPIPE as a person's shell gives it.
    signal(SIGPIPE, SIG_IGN);
    return std::make_unique<test_support::ChildProcess>(argv, options);
}

Outcome finish(test_support::ChildProcess& process) {
    Outcome outcome;
    outcome.status = process.wait_exit(EXIT_TIMEOUT);
    if (!outcome.status) process.kill_now(SIGKILL);
    outcome.out = process.stdout_text();
    outcome.err = process.stderr_text();
    return outcome;
}

Outcome run_to_end(const std::vector<std::string>& argv, const std::string& input) {
    auto process = start(argv);
    process->write_stdin(input);
    process->close_stdin();
    return finish(*process);
}

std::string prompts(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "> ";
    return text;
}

}  // namespace client_tests
