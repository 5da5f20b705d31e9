#include "chathub_process.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "free_port.h"
#include "test_support.h"
#include "timeouts.h"

namespace test_support {

namespace {

// How long a freshly started server may take to accept its first connection
// in a release build on a loaded machine.
constexpr milliseconds START_TIMEOUT{10000};

// What the server writes when its port was taken between our check and its
// bind.
constexpr const char* LOST_PORT = "Could not listen on port";

}  // namespace

ChathubProcess::ChathubProcess(ChildProcess::Options options, const std::string& program) {
    options.pipe_stdin = false;
    const std::string path = program.empty() ? chathub_path() : program;
    m_port = on_free_port([&](int port) {
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{path, std::to_string(port)}, options);
        const auto deadline = Clock::now() + scaled(START_TIMEOUT);
        while (Clock::now() < deadline && process->running()) {
            const int fd = connect_raw(port);
            if (fd >= 0) {
                close(fd);
                // Still running: the connection was ours, not a listener's
                // that took the port from under a server on its way out.
                if (!process->running()) break;
                m_process = std::move(process);
                return true;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        process->wait_exit(scaled(START_TIMEOUT));
        const std::string& errors = process->stderr_text();
        if (errors.find(LOST_PORT) != std::string::npos) return false;
        throw std::runtime_error(path + " did not start on port " + std::to_string(port) + ": " +
                                 errors);
    });
}

}  // namespace test_support
