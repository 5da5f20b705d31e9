#include "replies.h"

#include <cassert>
#include <cstddef>

#include "server_metrics.h"

Received receive_request(Connection* connection, Message& message) {
    assert(connection->is_open());
    if (connection->receive(message)) {
        ServerMetrics::instance().request_received(request_kind(message.tag));
        return Received::MESSAGE;
    }
    if (connection->last_result() == Connection::RESULT_TIMED_OUT) return Received::TIMED_OUT;
    if (connection->last_result() != Connection::RESULT_INVALID_FORMAT) return Received::NOTHING;
    ServerMetrics::instance().request_received(RequestKind::MALFORMED);
    // An answer that cannot be written ends the exchange like a failed read.
    if (!connection->send(err_reply(INVALID_MESSAGE_FORMAT))) return Received::NOTHING;
    return Received::MALFORMED;
}

namespace {

// How a "who" reply ends when names were left out.
std::string more_count(std::size_t left_out) { return "+" + std::to_string(left_out) + " more"; }

}  // namespace

Message who_reply(const std::string& room, const std::vector<std::string>& names, bool local_only) {
    std::string payload =
        room + ": " + std::to_string(names.size()) + (local_only ? WHO_LOCAL_ONLY : WHO_HERE);
    const std::size_t framing = line_size(Message(OK_TAG, ""));  // all but the payload
    std::size_t listed = 0;
    for (const std::string& name : names) {
        const std::size_t separator = listed == 0 ? 0 : 1;
        const std::size_t left_after = names.size() - listed - 1;
        // Room for the count of those left out after this name; when the
        // next name does not fit, this is the count the line ends with.
        const std::size_t tail = left_after == 0 ? 0 : more_count(left_after).size() + 1;
        if (framing + payload.size() + separator + name.size() + tail > WHO_LINE_LIMIT) break;
        if (separator != 0) payload += ' ';
        payload += name;
        ++listed;
    }
    if (listed < names.size()) {
        if (listed != 0) payload += ' ';
        payload += more_count(names.size() - listed);
    }
    return ok_reply(payload);
}
