// The signals a service manager sends and the notices it gets back, on one
// thread: SIGHUP reloads what the server can reload (its TLS files), framed
// by the notices RELOADING=1 and READY=1; SIGTERM and SIGINT end the server
// after STOPPING=1; and while a manager listens (service_notifier.h) the
// thread tells it READY=1 when it starts, which is once every listener is
// open, and a STATUS= line of the connections and rooms whenever they have
// changed, looked at every STATUS_INTERVAL_SECONDS.
//
// Thread safety: block_service_signals runs on the main thread before any
// other thread starts (threads inherit its mask), so that the service
// thread is the only one that takes these signals, through sigtimedwait.
// The hooks run on that thread, one at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct ServiceHooks {
    // What SIGHUP does between the two notices; may do nothing.
    std::function<void()> reload;
    // The status line: what the server serves now.
    std::function<std::string()> status;
};

// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread, and so in every
// thread it starts.
void block_service_signals();

// Starts the detached thread that serves the signals with hooks and sends
// READY=1 with the first status. False after a line that says why when it
// cannot be started. REQUIRES: block_service_signals was called; whatever
// the hooks use lives until the process ends.
bool start_service_thread(ServiceHooks hooks);

// "3 connections, 1 room": the status line of those counts.
std::string service_status(std::size_t connections, std::size_t rooms);
