/*
 * Builds the metrics text from top to bottom in one string. A small writer class appends header
 * lines and samples to it, and the write_ functions each add one group of families through a
 * pointer to that writer. Values come from the process-wide ServerMetrics, from the callbacks and
 * limit in MetricsSources, and from /proc for the process figures. A family has to be opened
 * before its samples are added, since text is only appended and nothing checks the order.
 */
#include "metrics_page.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "process_stats.h"
#include "seconds_histogram.h"
#include "server_metrics.h"

namespace {

// Writes families and samples in the text format.
class Page {
  public:
    // Opens a family; its samples must follow before the next family is opened. help goes out as
    // given, so it must hold no line break or backslash, which the format would need escaped.
    void family(const char* name, const char* type, const char* help) {
        m_text += "# HELP ";
        m_text += name;
        m_text += ' ';
        m_text += help;
        m_text += "\n# TYPE ";
        m_text += name;
        m_text += ' ';
        m_text += type;
        m_text += '\n';
    }

    // name{label="value"} count, or name count without a label.
    void sample(const char* name, std::uint64_t count, const char* label = nullptr,
                const char* value = nullptr) {
        char number[32];
        std::snprintf(number, sizeof(number), "%" PRIu64, count);
        line(name, number, label, value);
    }

    void sample_signed(const char* name, std::int64_t count) {
        char number[32];
        std::snprintf(number, sizeof(number), "%" PRId64, count);
        line(name, number, nullptr, nullptr);
    }

    void sample_real(const char* name, double value) {
        char number[40];
        // Seventeen significant digits let a reader recover the exact double, at the cost of forms
        // such as 0.10000000000000001 for 0.1.
        std::snprintf(number, sizeof(number), "%.17g", value);
        line(name, number, nullptr, nullptr);
    }

    // A counter family whose one label takes every value of Enum.
    template <typename Enum, typename Read>
    void labelled(const char* name, const char* help, const char* label, std::size_t values,
                  Read read) {
        family(name, "counter", help);
        for (std::size_t i = 0; i < values; ++i) {
            // The cast needs enumerators numbered from 0 without gaps, and values equal to their
            // number, because label_value indexes its table with the result unchecked. The type of
            // value also picks the label_value overload.
            const Enum value = static_cast<Enum>(i);
            sample(name, read(value), label, label_value(value));
        }
    }

    void histogram(const char* name, const char* help, const SecondsHistogram& histogram) {
        family(name, "histogram", help);
        // One snapshot serves all the lines below, so the buckets, +Inf and _count agree with each
        // other even while other threads go on observing.
        const SecondsHistogram::Snapshot snapshot = histogram.snapshot();
        const std::string bucket = std::string(name) + "_bucket";
        char bound[32];
        for (std::size_t i = 0; i < SecondsHistogram::BOUNDS.size(); ++i) {
            // %g drops trailing zeros: 0.00001 becomes 1e-05 and 2.5 stays 2.5. Another format
            // would change the le label and so start new series.
            std::snprintf(bound, sizeof(bound), "%g", SecondsHistogram::BOUNDS[i]);
            sample(bucket.c_str(), snapshot.cumulative[i], "le", bound);
        }
        // The last entry counts the observations of all buckets, the unbounded one included; the
        // loop above stops before it because BOUNDS has no entry for +Inf.
        const std::uint64_t count = snapshot.cumulative.back();
        sample(bucket.c_str(), count, "le", "+Inf");
        sample_real((std::string(name) + "_sum").c_str(), snapshot.sum_seconds);
        sample((std::string(name) + "_count").c_str(), count);
    }

    std::string take() { return std::move(m_text); }

  private:
    // Appends one sample line, such as name{le="0.5"} 7. value is read only when label is given,
    // and must then not be null.
    void line(const char* name, const char* number, const char* label, const char* value) {
        m_text += name;
        if (label != nullptr) {
            // Label values here are the fixed words of server_metrics.h and
            // the version: nothing to escape.
            m_text += '{';
            m_text += label;
            m_text += "=\"";
            m_text += value;
            m_text += "\"}";
        }
        m_text += ' ';
        m_text += number;
        m_text += '\n';
    }

    std::string m_text;
};

void write_connections(Page* page, const ServerMetrics& metrics) {
    page->family("chathub_connections", "gauge",
                 "Connections served now, by state: logging in, or logged in as a sender or a "
                 "receiver.");
    // The states are read one after another, and a connection changing state enters the new one
    // before it leaves the old, so it can show in two states in one scrape.
    for (std::size_t i = 0; i < CONNECTION_STATES; ++i) {
        const ConnectionState state = static_cast<ConnectionState>(i);
        const std::int64_t count = metrics.connections(state);
        // Clamped at 0 because a negative gauge cast to unsigned would print as a huge number: -1
        // would read 18446744073709551615.
        page->sample("chathub_connections", count > 0 ? static_cast<std::uint64_t>(count) : 0,
                     "state", label_value(state));
    }
    page->family("chathub_connections_accepted_total", "counter",
                 "Connections taken from the chat listeners, those then refused included.");
    page->sample("chathub_connections_accepted_total", metrics.connections_accepted());
    page->labelled<Refusal>(
        "chathub_connections_refused_total",
        "Connections turned away at once, by reason: a cap on connections, or no thread for "
        "a worker.",
        "reason", REFUSALS, [&](Refusal reason) { return metrics.connections_refused(reason); });
    page->family("chathub_login_timeouts_total", "counter",
                 "Connections closed for not logging in, or a receiver for not joining, within "
                 "the login timeout.");
    page->sample("chathub_login_timeouts_total", metrics.login_timeouts());
}

void write_delivery(Page* page, const ServerMetrics& metrics, const MetricsSources& sources) {
    page->family("chathub_rooms", "gauge", "Rooms that have members now.");
    // An empty std::function would throw when called, so a source that was not set shows as 0.
    page->sample("chathub_rooms", sources.rooms ? sources.rooms() : 0);
    page->labelled<RequestKind>(
        "chathub_requests_total",
        "Lines received from clients, by request tag; unknown: a tag no request has; "
        "malformed: a line that is no message.",
        "tag", REQUEST_KINDS, [&](RequestKind kind) { return metrics.requests(kind); });
    page->family("chathub_deliveries_total", "counter",
                 "Deliveries written to receivers' sockets.");
    page->sample("chathub_deliveries_total", metrics.deliveries());
    page->family("chathub_delivery_bytes_total", "counter",
                 "Bytes of the deliveries written to receivers' sockets.");
    page->sample("chathub_delivery_bytes_total", metrics.delivery_bytes());
    page->labelled<CutOffReason>(
        "chathub_receivers_cut_off_total",
        "Receivers cut off for the deliveries pending for them, by what made the cut: their "
        "own bound, or the server-wide budget.",
        "reason", CUT_OFF_REASONS,
        [&](CutOffReason reason) { return metrics.receivers_cut_off(reason); });
    page->family("chathub_delivery_memory_bytes", "gauge",
                 "Memory the deliveries waiting for receivers hold now.");
    page->sample("chathub_delivery_memory_bytes",
                 sources.delivery_memory ? sources.delivery_memory() : 0);
    page->family("chathub_delivery_memory_limit_bytes", "gauge",
                 "The budget of that memory (--delivery-memory), past which the largest backlog "
                 "is cut off.");
    page->sample("chathub_delivery_memory_limit_bytes", sources.delivery_memory_limit);
    // Kept in a named string so that the pointer passed on stays valid during the call.
    const std::string latency_help =
        "Time from a line's arrival to the write of its delivery to a receiver's socket, for "
        "the first line of each room and every " +
        std::to_string(DELIVERY_LATENCY_SAMPLE_EVERY) + "th after it.";
    page->histogram("chathub_delivery_latency_seconds", latency_help.c_str(),
                    metrics.delivery_latency());
}

void write_cluster(Page* page, const ServerMetrics& metrics) {
    page->family("chathub_cluster_link_up", "gauge",
                 "1 while both connections of the cluster link to Redis are up, else 0.");
    page->sample("chathub_cluster_link_up", metrics.cluster_link_up() ? 1 : 0);
    page->family("chathub_cluster_published_lines_total", "counter",
                 "Chat lines of this server's senders that Redis took for the other servers.");
    page->sample("chathub_cluster_published_lines_total", metrics.cluster_published());
    page->family("chathub_cluster_received_lines_total", "counter",
                 "Chat lines of other servers received for this server's rooms.");
    page->sample("chathub_cluster_received_lines_total", metrics.cluster_received());
    page->family("chathub_cluster_link_losses_total", "counter",
                 "Times the cluster link went down after being up.");
    page->sample("chathub_cluster_link_losses_total", metrics.cluster_losses());
    page->family("chathub_cluster_dropped_lines_total", "counter",
                 "Lines on a room's channel that no chathub could have sent, dropped.");
    page->sample("chathub_cluster_dropped_lines_total", metrics.cluster_dropped());
}

void write_tls(Page* page, const ServerMetrics& metrics) {
    page->family("chathub_tls_handshake_failures_total", "counter",
                 "TLS handshakes that failed or did not end within the login timeout.");
    page->sample("chathub_tls_handshake_failures_total", metrics.tls_handshake_failures());
    page->family("chathub_certificate_login_refusals_total", "counter",
                 "TLS logins refused for a name that is not the client certificate's.");
    page->sample("chathub_certificate_login_refusals_total", metrics.certificate_login_refusals());
}

void write_process(Page* page) {
    const std::optional<ProcessStats> stats = read_process_stats();
    // Returns before the first header, so that a failed read leaves the whole group out instead of
    // showing zeros. One missing figure can be enough: read_process_stats gives nothing if, say,
    // the boot time cannot be found.
    if (!stats) return;
    page->family("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    page->sample_real("process_cpu_seconds_total", stats->cpu_seconds);
    page->family("process_resident_memory_bytes", "gauge", "Resident memory size.");
    page->sample_real("process_resident_memory_bytes", stats->resident_bytes);
    page->family("process_virtual_memory_bytes", "gauge", "Virtual memory size.");
    page->sample_real("process_virtual_memory_bytes", stats->virtual_bytes);
    page->family("process_open_fds", "gauge", "Open file descriptors.");
    page->sample_real("process_open_fds", stats->open_fds);
    page->family("process_max_fds", "gauge", "The limit on open file descriptors.");
    // Stays at 0 if getrlimit fails, a failure that does not drop the group.
    page->sample_real("process_max_fds", stats->max_fds);
    page->family("process_threads", "gauge", "Threads of the process.");
    page->sample_real("process_threads", stats->threads);
    page->family("process_start_time_seconds", "gauge",
                 "Start time of the process since the epoch, in seconds.");
    page->sample_real("process_start_time_seconds", stats->start_time_seconds);
}

}  // namespace

std::string render_metrics_page(const MetricsSources& sources) {
    const ServerMetrics& metrics = ServerMetrics::instance();
    Page page;
    page.family("chathub_build_info", "gauge", "Always 1; its label is the server's version.");
    // The version travels as a label because a sample's value can only be a number.
    page.sample("chathub_build_info", 1, "version", CHATHUB_VERSION);
    write_connections(&page, metrics);
    write_delivery(&page, metrics, sources);
    // The optional groups are left out whole when their flag is off: a server without a cluster
    // shows no link at all rather than one at 0, which would look like a lost link.
    if (sources.cluster) write_cluster(&page, metrics);
    if (sources.tls) write_tls(&page, metrics);
    write_process(&page);
    return page.take();
}
