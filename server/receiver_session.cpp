#include "receiver_session.h"

#include <cassert>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "message_queue.h"
#include "replies.h"
#include "room.h"
#include "rules.h"
#include "server_metrics.h"
#include "wait_policy.h"

namespace {

// A receiver's session writes the deliveries that are ready together in one
// call of at most this many bytes: a busy room costs its readers one system
// call per burst rather than one per line, while one write stays short
// enough that its buffer is soon freed.
constexpr std::size_t MAX_DELIVERY_WRITE_BYTES = 64 * 1024;
// ...and of at most this many lines, so that the session's list of them stays
// small (a few KiB) however short the lines are.
constexpr std::size_t MAX_DELIVERY_WRITE_MESSAGES = 256;

// The operator's line for a receiver whose queue was cut off, naming the
// bound that made the cut and its figures; none for one that was not, or
// whose room was cut off as a whole (reported once, for the room).
void report_cut_off(const std::string& name, const MessageQueue& queue) {
    switch (queue.cut_cause()) {
        case CutCause::NONE:
        case CutCause::ROOM_BEHIND:
            return;
        case CutCause::OWN_BOUND:
            log_line(LogPriority::WARNING,
                     "Receiver %s cut off: more than %zu bytes of deliveries pending", name.c_str(),
                     MAX_PENDING_DELIVERY_BYTES);
            return;
        case CutCause::BUDGET:
            log_line(LogPriority::WARNING,
                     "Receiver %s cut off: the deliveries pending for all receivers passed the "
                     "server's budget of %zu bytes (--delivery-memory), and its %zu bytes were "
                     "the most",
                     name.c_str(), queue.budget() != nullptr ? queue.budget()->limit() : 0,
                     queue.cut_backlog());
            return;
    }
}

}  // namespace

ReceiverSession::ReceiverSession(User* user, Connection* connection, RoomRegistry* rooms,
                                 ClusterLink* cluster, std::chrono::milliseconds join_timeout)
    : m_user(user),
      m_connection(connection),
      m_join_timeout(join_timeout),
      m_membership(user, rooms, cluster) {
    assert(user != nullptr && connection != nullptr && rooms != nullptr);
    assert(connection->is_open());
    assert(user->accepts_deliveries);
}

void ReceiverSession::run() {
    if (!join()) return;
    deliver();
    report_cut_off(m_user->name, m_user->queue);
    m_membership.leave();
}

bool ReceiverSession::join() {
    m_connection->set_receive_deadline(Deadline::after(m_join_timeout));
    Message request;
    const Received received = receive_request(m_connection, request);
    m_connection->set_receive_deadline(Deadline::never());
    if (received == Received::TIMED_OUT) {
        ServerMetrics::instance().login_timed_out();
        m_connection->send(err_reply(JOIN_TIMED_OUT));
    }
    if (received != Received::MESSAGE) return false;
    if (request.tag != "join") {
        m_connection->send(err_reply(EXPECTED_JOIN_PREFIX + request.tag));
        return false;
    }
    if (!is_valid_name(request.payload)) {
        m_connection->send(err_reply(INVALID_ROOM_NAME));
        return false;
    }
    m_membership.join(request.payload);
    m_connection->send(ok_reply(WELCOME));  // a failed write shows at the next one
    return true;
}

void ReceiverSession::deliver() {
    // The client's stream is only serviced from here on: nothing it sends is
    // acted on. Deliveries that are ready together go out in one write, the
    // same bytes as one per line; the session drops what it took out after
    // the write, whether the write went out or not. A cut-off queue ends the
    // loop at its next turn; a write blocked at the cut fails, because the
    // queue aborts the stream then. The read buffer goes: nothing here reads
    // a line again. What was written is counted once per write; the arrival of a sampled
    // line (see MessageQueue::dequeue_batch) is timed against the write's
    // end. Once its room has been large, the receiver's thread runs below the
    // senders where cores are scarce (WaitPolicy::settle_consumer_thread),
    // from the next turn on: a room grows large after its first receivers
    // have joined.
    m_connection->release_read_buffer();
    const Room* const room = m_membership.room();
    bool settled = false;
    MessageQueue& queue = m_user->queue;
    queue.enable_direct_writes();
    ServerMetrics& metrics = ServerMetrics::instance();
    std::vector<SharedMessage> batch;
    std::string tail;  // of a sender's direct write cut short; counted by the sender
    while (!queue.cut_off()) {
        if (!settled && room->has_been_large()) {
            WaitPolicy::settle_consumer_thread();
            settled = true;
        }
        std::optional<DeliveryClock::time_point> sampled_arrival;
        if (queue.dequeue_batch(&batch, MAX_DELIVERY_WRITE_MESSAGES, MAX_DELIVERY_WRITE_BYTES,
                                &sampled_arrival, &tail) == 0) {
            if (!m_connection->service_input()) break;  // the client has gone, or the stream failed
            continue;
        }
        bool sent = tail.empty() || m_connection->send_raw(tail);
        tail.clear();
        if (sent && !batch.empty()) sent = m_connection->send_batch(batch);
        queue.finish_writes();
        if (sent && !batch.empty()) {
            if (sampled_arrival) {
                metrics.delivery_latency().observe(DeliveryClock::now() - *sampled_arrival);
            }
            std::size_t bytes = 0;
            for (const SharedMessage& message : batch) bytes += line_size(*message);
            metrics.delivered(batch.size(), bytes);
        }
        batch.clear();
        if (!sent) break;
    }
}

void serve_receiver(User* user, Connection* connection, RoomRegistry* rooms, ClusterLink* cluster,
                    std::chrono::milliseconds join_timeout) {
    ReceiverSession(user, connection, rooms, cluster, join_timeout).run();
}
