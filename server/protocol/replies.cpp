#include "replies.h"

#include <cassert>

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
