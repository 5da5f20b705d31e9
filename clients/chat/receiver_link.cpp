/*
 * Logs in and joins a room on the caller's thread, then leaves the connection to a reader thread
 * that turns what arrives into events. The reader stops when a receive fails, and reports that
 * through the callback unless the destructor caused it. Destroying the link waits for the reader.
 */
#include "receiver_link.h"

#include <utility>

#include "delivery.h"

ReceiverLink::ReceiverLink(unsigned generation, EventQueue* events, OnEnd on_end)
    : m_generation(generation), m_events(events), m_on_end(std::move(on_end)) {}

std::unique_ptr<ReceiverLink> ReceiverLink::open(const ServerAddress& address,
                                                 const std::string& name, const std::string& room,
                                                 unsigned generation, EventQueue* events,
                                                 OnEnd on_end, LinkFailure* failure) {
    // Held from the start, so that a failed step just returns: no thread runs yet, and the
    // destructor has nothing to join.
    std::unique_ptr<ReceiverLink> link(new ReceiverLink(generation, events, std::move(on_end)));
    Connection& connection = link->m_connection;
    if (!open_logged_in(connection, address, Message("rlogin", name), failure)) return nullptr;
    Message reply;
    if (!exchange(connection, Message("join", room), &reply, failure)) return nullptr;
    if (reply.tag == "err") {
        // Tells the server's refusal from a broken connection; on a refusal, switch_room keeps the
        // session up.
        failure->refused = true;
        failure->text = reply.payload;
        return nullptr;
    }
    // Deliveries come when people talk, which may be never: no deadline.
    connection.set_receive_deadline(Deadline::never());
    // Started last, once the exchanges above are done with the connection. The raw pointer stays
    // valid because the destructor joins.
    link->m_reader = std::thread(&ReceiverLink::read_deliveries, link.get());
    return link;
}

ReceiverLink::~ReceiverLink() {
    if (m_reader.joinable()) {
        // Set before the abort, so that the reader, woken by its failed receive, finds it and
        // reports no end.
        m_closing = true;
        m_connection.stream()->abort();
        m_reader.join();
    }
}

void ReceiverLink::read_deliveries() {
    Message message;
    for (;;) {
        if (!m_connection.receive(message)) {
            if (m_closing) return;
            const std::string why = m_connection.last_result() == Connection::RESULT_INVALID_FORMAT
                                        ? "Server sent invalid message"
                                        : m_connection.failure_text();
            // Runs on the reader thread, so the callback must not destroy this link: the thread
            // would join itself.
            m_on_end(m_generation, why);
            return;
        }
        ChatEvent event;
        if (message.tag != "delivery") {
            event.kind = ChatEvent::PROBLEM;
            event.text = "received unexpected message from server";
            m_events->post(event);
        }
        std::optional<Delivery> delivery = parse_delivery(message.payload);
        if (delivery) {
            event.kind = ChatEvent::DELIVERY;
            event.delivery = std::move(*delivery);
        } else {
            event.kind = ChatEvent::PROBLEM;
            event.text = INVALID_DELIVERY;
        }
        m_events->post(std::move(event));
    }
}
