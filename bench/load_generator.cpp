/*
 * Each workload takes the same path: describe the run in a WorkloadShape, create the workers, give
 * them peers, call run_all once per phase, then add up the workers' counters. The counters are
 * read only after run_all has joined its threads, so the totals need no locks here; what the
 * workers must tell each other during a phase goes through FanoutProgress. Server samples are
 * taken between phases, so the difference of two samples covers a known piece of work. A run is
 * verified only if sampling worked, no connection failed and the counts match what was asked for.
 */
#include "load_generator.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "load_worker.h"
#include "server_probe.h"

namespace {

// Errors printed per run, over all workers; the counts carry the rest.
constexpr std::size_t MAX_PRINTED_ERRORS = 10;

using Workers = std::vector<std::unique_ptr<LoadWorker>>;

std::string format(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

// The cast is needed because a floating-point duration does not convert implicitly to one of whole
// clock ticks. The result is a fixed point in time, so one deadline computed before a phase holds
// for all workers alike, however late their threads start.
Clock::time_point after(double value) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(value));
}

// Runs phase on every worker, each on its own thread, and waits for all.
void run_all(Workers& workers, const std::function<void(LoadWorker&)>& phase) {
    // The lambdas capture phase and the vector's elements by reference, which is valid only
    // because every thread is joined before this returns. The phase runs on several threads at
    // once, so whatever it captures must be read-only or synchronized.
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (auto& worker : workers) threads.emplace_back([&phase, &worker] { phase(*worker); });
    for (auto& thread : threads) thread.join();
}

// Creates at least one worker even for a count of zero or less. The helpers below rely on that:
// per_worker divides by the number of workers, and add_receivers takes a remainder by it.
Workers make_workers(int count, const WorkloadShape& shape, FanoutProgress* progress) {
    Workers workers;
    for (int i = 0; i < std::max(1, count); ++i) {
        workers.push_back(std::make_unique<LoadWorker>(shape, progress));
    }
    return workers;
}

// Spreads receivers over workers first..end, round robin.
void add_receivers(Workers& workers, std::size_t first, int count) {
    // first must be below workers.size(), or the remainder below would divide by zero. With 4
    // workers and first = 1 the span is 3: ids 0, 1 and 2 go to workers 1, 2 and 3, and id 3 goes
    // to worker 1 again.
    const std::size_t span = workers.size() - first;
    for (int id = 0; id < count; ++id) {
        workers[first + static_cast<std::size_t>(id) % span]->add_peer(Role::RECEIVER, id);
    }
}

// Divides total among the workers, rounding up: 200 over 3 workers is (200 + 2) / 3 = 67 each. The
// minimum of one keeps a worker from getting a window of zero, with which it could never start a
// connection.
int per_worker(int total, const Workers& workers) {
    const int count = static_cast<int>(workers.size());
    return std::max(1, (total + count - 1) / count);
}

int ready(const Workers& workers, Role role) {
    int count = 0;
    for (const auto& worker : workers) count += worker->ready(role);
    return count;
}

// Writes the first failures of all workers to standard error; returns how
// many connections failed.
int report_failures(const Workers& workers) {
    int failed = 0;
    std::size_t printed = 0;
    for (const auto& worker : workers) {
        failed += worker->failed();
        for (const std::string& error : worker->errors()) {
            // printed also grows for errors that are not shown, and the loop goes on past the
            // limit because the failed counts of the remaining workers are still needed.
            if (printed++ < MAX_PRINTED_ERRORS)
                std::fprintf(stderr, "chat_load: %s\n", error.c_str());
        }
    }
    return failed;
}

// Takes the latest of one time over all workers; the member pointer lets the same loop serve
// last_progress and last_ready. The floor is the result when no worker has anything later, so a
// phase in which nothing happened ends at its own beginning instead of before it.
Clock::time_point latest(const Workers& workers, Clock::time_point (LoadWorker::*when)() const,
                         Clock::time_point floor) {
    Clock::time_point last = floor;
    for (const auto& worker : workers) last = std::max(last, ((*worker).*when)());
    return last;
}

// CPU time is a running total, so it is reported as the difference of the two samples. Memory and
// thread count are momentary values and come from the later sample alone.
void add_server_figures(const ServerProbe& probe, const ServerSample& before,
                        const ServerSample& after, Report* report) {
    if (!probe.enabled()) return;
    report->emplace_back("server_cpu_s", format(after.cpu_seconds - before.cpu_seconds, 2));
    report->emplace_back("server_rss_kib", std::to_string(after.rss_kib));
    report->emplace_back("server_threads", std::to_string(after.threads));
}

bool sample_or_complain(const ServerProbe& probe, ServerSample* sample) {
    // Without a server to probe this succeeds and leaves the sample as it was, so a run without
    // server figures can still be verified.
    if (!probe.enabled() || probe.sample(sample)) return true;
    std::fprintf(stderr, "chat_load: cannot read the server's /proc entry\n");
    return false;
}

// The shape common to every workload: the settings' server and room, with
// receivers in it.
WorkloadShape shape_with(const LoadSettings& settings, int receivers) {
    // receivers is the total over all rooms. Fields not set here keep their defaults, and fanout
    // fills in the ones it needs.
    WorkloadShape shape;
    shape.protocol = settings.protocol;
    shape.tls = settings.tls;
    shape.websocket = settings.websocket;
    shape.ports = settings.ports;
    shape.room = settings.room;
    shape.receivers = receivers;
    return shape;
}

}  // namespace

bool LoadGenerator::fanout(const FanoutParams& params, Report* report) {
    const ServerProbe probe(m_settings.server_pid);
    WorkloadShape shape = shape_with(m_settings, params.receivers * params.rooms);
    shape.rooms = params.rooms;
    shape.senders = params.senders * params.rooms;
    shape.messages = params.messages;
    shape.bytes = params.bytes;
    FanoutProgress progress(params.rooms);
    // The senders get a thread of their own, so that their replies never
    // queue behind a burst of deliveries.
    Workers workers = make_workers(m_settings.threads, shape, &progress);
    const std::size_t first_receiver_worker = workers.size() > 1 ? 1 : 0;
    add_receivers(workers, first_receiver_worker, shape.receivers);
    // All senders must be on worker 0: the answered counts are later taken from that worker alone,
    // and the faults of the others are judged against them.
    for (int id = 0; id < shape.senders; ++id) workers[0]->add_peer(Role::SENDER, id);

    ServerSample before, start, end;
    bool ok = sample_or_complain(probe, &before);
    const int window = per_worker(m_settings.window, workers);
    // Both opening phases share this deadline, so receivers and senders together must be ready
    // within one timeout. Receivers come first, so that they are already in their rooms when the
    // first text is published.
    const Clock::time_point open_deadline = after(m_settings.timeout);
    run_all(workers, [&](LoadWorker& w) { w.open(Role::RECEIVER, window, open_deadline); });
    run_all(workers, [&](LoadWorker& w) { w.open(Role::SENDER, window, open_deadline); });
    const int receivers = ready(workers, Role::RECEIVER);
    const int senders = ready(workers, Role::SENDER);

    // The sample is taken on the left of && so that it happens even if an earlier one failed. CPU
    // spent on opening connections falls before this sample and stays out of the cost per
    // delivery.
    ok = sample_or_complain(probe, &start) && ok;
    // Must be set before the phase starts: each worker waits for this count to reach zero, and
    // would take an unset zero to mean that publishing is already over.
    progress.senders_running = senders;
    const Clock::time_point begin = Clock::now();
    shape.stop_publishing = params.duration > 0 ? after(params.duration) : Clock::time_point::max();
    // With a connection missing, the load would not be the one asked for, so nothing is published.
    // The message count then stays zero, and the run is reported as not verified.
    if (receivers == shape.receivers && senders == shape.senders) {
        const Clock::time_point deadline = after(m_settings.timeout);
        const auto drain = std::chrono::duration_cast<Clock::duration>(seconds(m_settings.drain));
        run_all(workers, [&](LoadWorker& w) { w.fanout(deadline, drain); });
    }
    const Clock::time_point finish = latest(workers, &LoadWorker::last_progress, begin);
    ok = sample_or_complain(probe, &end) && ok;

    std::vector<long long> answered = workers[0]->answered();
    long long messages = 0;
    for (long long count : answered) messages += count;
    DeliveryFaults faults;
    long long deliveries = 0;
    LatencyHistogram latencies;
    LatencyHistogram local_latencies;
    LatencyHistogram remote_latencies;
    for (const auto& worker : workers) {
        // A worker cannot tell from its receivers alone whether the last texts are missing, so it
        // is given the number of answered messages of each sender.
        faults.add(worker->faults(answered));
        deliveries += worker->deliveries();
        latencies.merge(worker->latencies());
        local_latencies.merge(worker->local_latencies());
        remote_latencies.merge(worker->remote_latencies());
    }
    const int failed = report_failures(workers);
    run_all(workers, [](LoadWorker& w) { w.close_all(); });

    // The lower bound keeps the rates below from dividing by zero when no progress was made and
    // finish equals begin.
    const double elapsed = std::max(1e-9, std::chrono::duration<double>(finish - begin).count());
    long long expected = 0;  // each message, for the ready receivers of its room
    if (receivers == shape.receivers) {
        for (std::size_t id = 0; id < answered.size(); ++id) {
            // For example, two senders with 1000 answered messages each, in a room of 100
            // receivers, give 2 * 1000 * 100 = 200000 expected deliveries.
            expected += answered[id] * shape.receivers_in(shape.room_of(static_cast<int>(id)));
        }
    }
    ok = ok && failed == 0 && faults.total() == 0 && deliveries == expected && messages > 0;
    report->emplace_back("rooms", std::to_string(params.rooms));
    report->emplace_back("receivers", std::to_string(receivers));
    report->emplace_back("senders", std::to_string(senders));
    report->emplace_back("bytes", std::to_string(params.bytes));
    report->emplace_back("messages", std::to_string(messages));
    report->emplace_back("deliveries", std::to_string(deliveries));
    report->emplace_back("expected_deliveries", std::to_string(expected));
    report->emplace_back("elapsed_s", format(elapsed, 3));
    report->emplace_back("deliveries_per_s", format(static_cast<double>(deliveries) / elapsed, 0));
    report->emplace_back("messages_per_s", format(static_cast<double>(messages) / elapsed, 0));
    // The histograms hold nanoseconds, hence the division by 1000 for microseconds.
    report->emplace_back("latency_p50_us", format(latencies.percentile(0.50) / 1e3));
    report->emplace_back("latency_p99_us", format(latencies.percentile(0.99) / 1e3));
    report->emplace_back("latency_max_us", format(latencies.max() / 1e3));
    if (shape.ports.size() > 1) {
        report->emplace_back("servers", std::to_string(shape.ports.size()));
        report->emplace_back("latency_local_p50_us",
                             format(local_latencies.percentile(0.50) / 1e3));
        report->emplace_back("latency_local_p99_us",
                             format(local_latencies.percentile(0.99) / 1e3));
        report->emplace_back("latency_remote_p50_us",
                             format(remote_latencies.percentile(0.50) / 1e3));
        report->emplace_back("latency_remote_p99_us",
                             format(remote_latencies.percentile(0.99) / 1e3));
    }
    add_server_figures(probe, start, end, report);
    if (probe.enabled() && deliveries > 0) {
        // For example, 2 CPU seconds over 1000000 deliveries come out as 2 microseconds per
        // delivery.
        const double cpu_us = (end.cpu_seconds - start.cpu_seconds) * 1e6;
        report->emplace_back("server_cpu_us_per_delivery",
                             format(cpu_us / static_cast<double>(deliveries), 3));
    }
    report->emplace_back("lost", std::to_string(faults.lost));
    report->emplace_back("duplicated", std::to_string(faults.duplicated));
    report->emplace_back("out_of_order", std::to_string(faults.out_of_order));
    report->emplace_back("malformed", std::to_string(faults.malformed));
    report->emplace_back("failed_connections", std::to_string(failed));
    report->emplace_back("verified", ok ? "yes" : "no");
    return ok;
}

bool LoadGenerator::idle(int connections, double hold_seconds, Report* report) {
    const ServerProbe probe(m_settings.server_pid);
    const WorkloadShape shape = shape_with(m_settings, connections);
    FanoutProgress progress;
    Workers workers = make_workers(m_settings.threads, shape, &progress);
    add_receivers(workers, 0, connections);

    ServerSample before, start, end;
    bool ok = sample_or_complain(probe, &before);
    const int window = per_worker(m_settings.window, workers);
    const Clock::time_point deadline = after(m_settings.timeout);
    run_all(workers, [&](LoadWorker& w) { w.open(Role::RECEIVER, window, deadline); });
    const int opened = ready(workers, Role::RECEIVER);
    ok = sample_or_complain(probe, &start) && ok;
    const Clock::time_point until = after(hold_seconds);
    run_all(workers, [&](LoadWorker& w) { w.hold(until); });
    ok = sample_or_complain(probe, &end) && ok;
    // Counted again after the hold, because a connection that the server closed or wrote to in the
    // meantime has failed since. Both counts must equal the number asked for.
    const int held = ready(workers, Role::RECEIVER);
    const int failed = report_failures(workers);
    run_all(workers, [](LoadWorker& w) { w.close_all(); });

    ok = ok && failed == 0 && opened == connections && held == connections;
    report->emplace_back("connections", std::to_string(held));
    report->emplace_back("held_s", format(hold_seconds, 1));
    if (probe.enabled()) {
        const double n = std::max(1, held);
        report->emplace_back("server_rss_kib", std::to_string(end.rss_kib));
        report->emplace_back("server_threads", std::to_string(end.threads));
        // Memory is compared with the sample from before the connections were opened, CPU with the
        // one after, so that the cost of opening is not taken for idle cost. Growth from 20000 to
        // 60000 KiB with 10000 held connections gives 4 KiB each; 0.5 CPU seconds for 1000
        // connections over 10 seconds give 50 microseconds per connection and second.
        report->emplace_back("rss_per_connection_kib",
                             format(static_cast<double>(end.rss_kib - before.rss_kib) / n, 2));
        const double cpu = end.cpu_seconds - start.cpu_seconds;
        report->emplace_back("server_cpu_s", format(cpu, 2));
        report->emplace_back("cpu_us_per_connection_s", format(cpu * 1e6 / n / hold_seconds, 2));
    }
    report->emplace_back("failed_connections", std::to_string(failed));
    report->emplace_back("verified", ok ? "yes" : "no");
    return ok;
}

bool LoadGenerator::connect(int connections, Report* report) {
    const ServerProbe probe(m_settings.server_pid);
    const WorkloadShape shape = shape_with(m_settings, connections);
    FanoutProgress progress;
    // A worker opens one connection at a time at least: a window of one is
    // one worker, so that it measures a single client.
    Workers workers =
        make_workers(std::min(m_settings.threads, m_settings.window), shape, &progress);
    add_receivers(workers, 0, connections);

    ServerSample before, end;
    bool ok = sample_or_complain(probe, &before);
    const int window = per_worker(m_settings.window, workers);
    const Clock::time_point begin = Clock::now();
    const Clock::time_point deadline = after(m_settings.timeout);
    run_all(workers, [&](LoadWorker& w) { w.open(Role::RECEIVER, window, deadline); });
    // The clock stops at the last completed login, not when run_all returns, so joining the
    // threads is not part of the measured time.
    const Clock::time_point finish = latest(workers, &LoadWorker::last_ready, begin);
    ok = sample_or_complain(probe, &end) && ok;
    const int opened = ready(workers, Role::RECEIVER);
    const int failed = report_failures(workers);
    run_all(workers, [](LoadWorker& w) { w.close_all(); });

    const double elapsed = std::max(1e-9, std::chrono::duration<double>(finish - begin).count());
    ok = ok && failed == 0 && opened == connections;
    report->emplace_back("connections", std::to_string(opened));
    report->emplace_back("window", std::to_string(m_settings.window));
    report->emplace_back("threads", std::to_string(workers.size()));
    report->emplace_back("elapsed_s", format(elapsed, 3));
    report->emplace_back("connections_per_s", format(opened / elapsed, 0));
    if (probe.enabled()) {
        report->emplace_back("server_cpu_s", format(end.cpu_seconds - before.cpu_seconds, 2));
        report->emplace_back("server_rss_kib", std::to_string(end.rss_kib));
        report->emplace_back("server_threads", std::to_string(end.threads));
    }
    report->emplace_back("failed_connections", std::to_string(failed));
    report->emplace_back("verified", ok ? "yes" : "no");
    return ok;
}
