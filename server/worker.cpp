#include "worker.h"

#include <unistd.h>

#include <new>
#include <utility>

#include "connection.h"
#include "deadline.h"
#include "receiver_session.h"
#include "replies.h"
#include "rules.h"
#include "sender_session.h"
#include "server_metrics.h"
#include "user.h"

namespace {

// Reads the login and serves the session it asks for on connection; state
// is the connection's, logging in until then.
void serve_chat(WorkerArgs* args, Connection* connection, const Deadline& login_deadline,
                ConnectionStateHold* state) {
    connection->set_receive_deadline(login_deadline);
    Message login;
    const Received received = receive_request(connection, login);
    if (received == Received::TIMED_OUT) {
        ServerMetrics::instance().login_timed_out();
        connection->send(err_reply(LOGIN_TIMED_OUT));
    }
    if (received != Received::MESSAGE) return;
    if (!is_valid_login(login)) {
        connection->send(err_reply(INVALID_LOGIN));
        return;
    }
    // Where the listener asks for client certificates, a name is the one
    // the certificate gives its holder, and no other.
    if (args->tls != nullptr && args->tls->asks_for_client_certificate() &&
        login.payload != connection->stream()->certified_name()) {
        ServerMetrics::instance().certificate_login_refused();
        connection->send(err_reply(NOT_YOUR_CERTIFICATES_NAME));
        return;
    }
    const bool is_sender = login.tag == "slogin";
    // The name is the whole payload, a trailing colon included. The user
    // ends before the connection, whose stream its queue may abort.
    const std::unique_ptr<User> user = std::make_unique<User>(
        login.payload, !is_sender, connection->stream(), args->context->budget);
    connection->set_receive_deadline(Deadline::never());
    state->move_to(is_sender ? ConnectionState::SENDER : ConnectionState::RECEIVER);
    connection->send(ok_reply(LOGGED_IN_PREFIX + user->name));
    if (is_sender) {
        serve_sender(user.get(), connection, args->context->rooms, args->context->cluster);
    } else {
        serve_receiver(user.get(), connection, args->context->rooms, args->context->cluster,
                       args->context->login_timeout);
    }
}

}  // namespace

WorkerArgs::WorkerArgs(ConnectionSlot slot, int fd, ListenerKind kind,
                       std::shared_ptr<const TlsServerContext> tls, const WorkerContext* context)
    : state(ConnectionState::LOGGING_IN),
      slot(std::move(slot)),
      fd(fd),
      kind(kind),
      tls(std::move(tls)),
      context(context) {}

WorkerArgs::~WorkerArgs() {
    if (fd >= 0) (void)close(fd);
}

void WorkerArgsDeleter::operator()(WorkerArgs* args) const {
    args->~WorkerArgs();
    ::operator delete(args);
}

void* chat_worker(void* arg) {
    const WorkerArgsPtr args(static_cast<WorkerArgs*>(arg));
    // Counted from the start of the worker, a moment after the accept, and
    // spanning the handshake and the login line.
    const Deadline login_deadline = Deadline::after(args->context->login_timeout);
    std::unique_ptr<Connection> connection;
    try {
        const int fd = std::exchange(args->fd, -1);
        std::unique_ptr<ByteStream> stream = open_stream(args->kind, fd, args->tls.get());
        if (args->kind == ListenerKind::WEB) {
            // The pages a browser asks for first, until one of its
            // requests upgrades to the WebSocket the chat goes over.
            if (!stream->handshake(login_deadline)) return nullptr;
            stream = serve_web(std::move(stream), args->tls != nullptr, *args->context->web,
                               login_deadline, SERVER_LINE_LIMIT);
            if (!stream) return nullptr;
        }
        connection = std::make_unique<Connection>(std::move(stream));
    } catch (const std::bad_alloc&) {
        // No memory for the stream or the connection: the socket is closed
        // (by open_stream, or by the stream's end) and the place given back.
        return nullptr;
    }
    if (!connection->handshake(login_deadline)) {
        if (args->kind == ListenerKind::TLS) ServerMetrics::instance().tls_handshake_failed();
        return nullptr;
    }
    serve_chat(args.get(), connection.get(), login_deadline, &args->state);
    return nullptr;
}
