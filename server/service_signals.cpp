#include "service_signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "log.h"
#include "service_notifier.h"

namespace {

// How often the thread looks whether the counts of the status line have
// changed: a glance at two counters, so often enough that `systemctl status`
// is never far behind, and rare enough to cost nothing.
constexpr int STATUS_INTERVAL_SECONDS = 1;

sigset_t service_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// CLOCK_MONOTONIC in microseconds, as MONOTONIC_USEC wants it.
unsigned long long monotonic_microseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
           static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

// Ends the process as signal_number would have had nobody taken it, so that
// whoever waits for it sees the same status as before.
[[noreturn]] void end_by(int signal_number) {
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached: the default action ends the process
}

void* serve_signals(void* arg) {
    const std::unique_ptr<ServiceHooks> hooks(static_cast<ServiceHooks*>(arg));  // this thread's
    const sigset_t set = service_signals();
    const bool notifying = service_manager_listens();
    std::string status = hooks->status();
    notify_service("READY=1\nSTATUS=" + status);
    for (;;) {
        // Without a manager to tell, nothing is looked at between signals.
        const timespec interval{STATUS_INTERVAL_SECONDS, 0};
        const int signal_number =
            notifying ? sigtimedwait(&set, nullptr, &interval) : sigwaitinfo(&set, nullptr);
        if (signal_number == SIGHUP) {
            notify_service("RELOADING=1\nMONOTONIC_USEC=" +
                           std::to_string(monotonic_microseconds()));
            hooks->reload();
            status = hooks->status();
            notify_service("READY=1\nSTATUS=" + status);
        } else if (signal_number == SIGTERM || signal_number == SIGINT) {
            notify_service("STOPPING=1");
            end_by(signal_number);
        } else if (notifying) {
            // The interval passed (or a stray wake-up): tell what changed.
            std::string now = hooks->status();
            if (now != status) notify_service("STATUS=" + now);
            status = std::move(now);
        }
    }
    return nullptr;
}

}  // namespace

void block_service_signals() {
    const sigset_t set = service_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_service_thread(ServiceHooks hooks) {
    if (service_manager_listens() && !service_notices_built_in()) {
        log_line(LogPriority::WARNING,
                 "NOTIFY_SOCKET is set, but this chathub was built without libsystemd "
                 "(libsystemd-dev): it cannot tell systemd that it is ready");
    }
    auto owned = std::make_unique<ServiceHooks>(std::move(hooks));
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int error = pthread_create(&thread, &attr, serve_signals, owned.get());
    pthread_attr_destroy(&attr);
    if (error != 0) {
        log_line(LogPriority::ERROR, "Could not start the signal thread: %s", std::strerror(error));
        return false;
    }
    (void)owned.release();  // the thread's from its first statement
    return true;
}

std::string service_status(std::size_t connections, std::size_t rooms) {
    return std::to_string(connections) + (connections == 1 ? " connection, " : " connections, ") +
           std::to_string(rooms) + (rooms == 1 ? " room" : " rooms");
}
