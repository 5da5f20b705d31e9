#include "server_metrics.h"

namespace {

const char* const STATE_LABELS[CONNECTION_STATES] = {"logging_in", "sender", "receiver"};
const char* const REFUSAL_LABELS[REFUSALS] = {"max_connections", "max_connections_per_address",
                                              "thread_creation"};
// The tags of the protocol, in the order of RequestKind, then the two
// values of the lines that are no request.
const char* const REQUEST_LABELS[REQUEST_KINDS] = {"slogin",  "rlogin",   "join", "leave",
                                                   "sendall", "senduser", "who",  "quit",
                                                   "unknown", "malformed"};
const char* const CUT_OFF_LABELS[CUT_OFF_REASONS] = {"own_bound", "budget", "room_behind"};
constexpr std::size_t REQUEST_TAGS = static_cast<std::size_t>(RequestKind::UNKNOWN);

}  // namespace

const char* label_value(ConnectionState state) {
    return STATE_LABELS[static_cast<std::size_t>(state)];
}
const char* label_value(Refusal reason) { return REFUSAL_LABELS[static_cast<std::size_t>(reason)]; }
const char* label_value(RequestKind kind) { return REQUEST_LABELS[static_cast<std::size_t>(kind)]; }
const char* label_value(CutOffReason reason) {
    return CUT_OFF_LABELS[static_cast<std::size_t>(reason)];
}

RequestKind request_kind(const std::string& tag) {
    for (std::size_t i = 0; i < REQUEST_TAGS; ++i) {
        if (tag == REQUEST_LABELS[i]) return static_cast<RequestKind>(i);
    }
    return RequestKind::UNKNOWN;
}

ServerMetrics& ServerMetrics::instance() {
    // Never destroyed: detached workers may still count while the process
    // ends.
    static ServerMetrics* const metrics = new ServerMetrics();
    return *metrics;
}
