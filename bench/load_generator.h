// Runs one workload against a server on a loopback port and reports its
// figures: the connections are spread over worker threads (LoadWorker), each
// phase runs on all of them at once, and the server's cost is read from /proc
// around the measured phase.
//
// Workloads:
//  - fanout: R receivers in each of N rooms (one by default), then S senders
//    in each room that each publish K texts of B bytes, one at a time, each
//    after the reply to the one before; every receiver must get every text
//    of its room once, in each sender's order, and nothing of other rooms.
//    With several servers (a cluster), receivers and senders are spread over
//    them round robin, and latency is also told apart by whether the line
//    came from the receiver's own server or through the cluster's hop.
//  - idle: N receivers held open for T seconds; memory and CPU per connection.
//  - connect: N receivers opened (connect, handshake) as fast as the server
//    takes them, at most a window at a time (with a window below the
//    threads, only that many threads open them); connections per second.
// Over TLS every connection makes a full TLS handshake before the
// protocol's, and is otherwise the same.
//
// Not thread safe; one workload at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_protocol.h"
#include "tls_client.h"

// Figures in print order, each a name and a value already formatted.
using Report = std::vector<std::pair<std::string, std::string>>;

struct LoadSettings {
    const BenchProtocol* protocol = nullptr;  // not owned
    const TlsClient* tls = nullptr;           // not owned; null: plain TCP
    bool websocket = false;                   // the ports are web ports: WebSocket on /ws
    std::vector<int> ports;                   // one server, or several serving one chat
    pid_t server_pid = 0;                     // 0: no server figures
    std::string room = "bench";
    int threads = 4;
    int window = 200;      // connections being opened at once, over all threads
    double timeout = 120;  // seconds any one phase may take
    double drain = 5;      // seconds deliveries may trail the last reply
};

struct FanoutParams {
    int rooms = 1;
    int receivers = 100;  // per room
    int senders = 1;      // per room
    int messages = 1000;
    int bytes = 64;
    double duration = 0;  // seconds; 0: until every sender has published K
};

class LoadGenerator {
  public:
    explicit LoadGenerator(const LoadSettings& settings) : m_settings(settings) {}

    // Each runs its workload, appends its figures to *report, writes the
    // first few failures to standard error, and returns true only when every
    // connection opened and every check passed.
    bool fanout(const FanoutParams& params, Report* report);
    bool idle(int connections, double seconds, Report* report);
    bool connect(int connections, Report* report);

  private:
    LoadSettings m_settings;
};
