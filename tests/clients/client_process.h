// Running the real client programs with pipes, to their end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace client_tests {

// How long a client gets to end once its input is closed or its server has
// gone; generous for a slow machine, and longer in the sanitizer builds.
constexpr std::chrono::milliseconds EXIT_TIMEOUT =
    test_support::scaled(std::chrono::milliseconds(15000));

// What a finished client left behind.
struct Outcome {
    std::optional<int> status;  // exit status, -(signal) if killed, nothing if still running
    std::string out;
    // Standard error without the reason lines below, so that a table can
    // compare the fixed texts that the clients have always written.
    std::string err;
    // The lines that a client writes just before its last line, one of
    // "Could not connect to server", "Could not receive message" and "Could
    // not send message", to say why ("Connection closed by 127.0.0.1 port
    // 4000", "connect to 127.0.0.1 port 4999: Connection refused", a TLS
    // client's "handshake with 127.0.0.1 port 4001: ..."), each with its
    // line feed. Empty when there were none.
    std::string reasons;
};

// Splits the reason lines out of a client's standard error, as Outcome keeps
// them.
void split_reasons(const std::string& stderr_text, std::string* err, std::string* reasons);

// argv for "sender 127.0.0.1 <port> <name>" and "receiver ... <name> <room>".
std::vector<std::string> sender_args(const std::string& port, const std::string& name);
std::vector<std::string> receiver_args(const std::string& port, const std::string& name,
                                       const std::string& room);
std::vector<std::string> sender_args(int port, const std::string& name);
std::vector<std::string> receiver_args(int port, const std::string& name, const std::string& room);

// Starts the program, first making sure that writing to the standard input of
// a client that has already ended fails instead of killing the test.
std::unique_ptr<test_support::ChildProcess> start(const std::vector<std::string>& argv);
std::unique_ptr<test_support::ChildProcess> start_with(
    const std::vector<std::string>& argv, const test_support::ChildProcess::Options& options);

// Starts the program, writes input to its standard input, closes it and waits
// for the end (killing the program if it outlives EXIT_TIMEOUT).
Outcome run_to_end(const std::vector<std::string>& argv, const std::string& input = "");

// Waits for the end of a started program and collects what it wrote.
Outcome finish(test_support::ChildProcess& process);

// "> " as often as a sender prompts.
std::string prompts(int count);

// The receiver shows nothing when it has joined; a probe sender ("probe",
// logged in on the plain port) sends into room until its text shows on the
// receiver, so that what follows is not sent to a room the receiver has not
// reached yet. False when the probe failed or was never shown.
bool wait_until_listening(int port, test_support::ChildProcess& receiver, const std::string& room);

// A receiver's output without the lines of the probe.
std::string without_probe(const std::string& out);

}  // namespace client_tests
