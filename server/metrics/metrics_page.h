// The page GET /metrics answers with: every metric of the server in the
// Prometheus text format, version 0.0.4, each family with its HELP and TYPE
// lines, counters ending in _total, times in seconds and sizes in bytes.
// Every family is written at every scrape, its labelled series all of them
// (at zero until counted), so that the set of series never changes with
// what has happened, nor with the number of users or rooms.
//
// Thread safety: render_metrics_page reads what other threads count
// (server_metrics.h) and what sources give; any one thread may call it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The content type of the page.
constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

// What the page reads beyond ServerMetrics: the gauges that the server's
// own objects keep, and which optional parts the server runs with.
struct MetricsSources {
    std::function<std::size_t()> rooms;            // rooms that exist now
    std::function<std::size_t()> delivery_memory;  // bytes the delivery queues hold now
    std::size_t delivery_memory_limit = 0;         // the budget of those bytes
    bool cluster = false;                          // --cluster given: the link's families
    bool tls = false;                              // a TLS port: its families
    // A listener of another kind adds its families the same way: a flag
    // here, its counters in ServerMetrics with labels of a fixed few values
    // (an HTTP port's responses by status code among those it sends), and
    // their writer in metrics_page.cpp beside write_tls.
};

std::string render_metrics_page(const MetricsSources& sources);
