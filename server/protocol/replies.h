// What the server says to its clients: every reply text in one table, and
// the one receive that answers a line that is no message. Clients match
// these texts byte for byte; a change here is a change of the protocol.
//
// Thread safety: the texts are constants; receive_request uses only the
// connection it is given, which belongs to the calling thread.
#pragma once

#include <string>
#include <vector>

#include "connection.h"
#include "message.h"

// The tags of the two kinds of reply.
constexpr char OK_TAG[] = "ok";
constexpr char ERR_TAG[] = "err";

// The payloads of "ok" replies; a prefix is followed by a name.
constexpr char LOGGED_IN_PREFIX[] = "logged in as ";
constexpr char JOINED_ROOM_PREFIX[] = "joined room ";
constexpr char LEFT_ROOM_PREFIX[] = "left room ";
constexpr char MESSAGE_SENT[] = "message sent";
constexpr char BYE[] = "bye!";
constexpr char WELCOME[] = "welcome";

// The payloads of "err" replies; the prefix is followed by the tag received.
constexpr char INVALID_MESSAGE_FORMAT[] = "invalid message format";
constexpr char INVALID_LOGIN[] = "did not receive valid login message";
constexpr char INVALID_ROOM_NAME[] = "invalid room name";
constexpr char INVALID_MESSAGE_TAG[] = "invalid message tag";
constexpr char NOT_IN_A_ROOM[] = "not in a room";
constexpr char EXPECTED_JOIN_PREFIX[] = "expected join message, received ";
// To a connection that sent no valid login in time, and to a receiver that
// sent no join in time (see LOGIN_DEADLINE).
constexpr char LOGIN_TIMED_OUT[] = "login timed out";
constexpr char JOIN_TIMED_OUT[] = "join timed out";
// To a login on a TLS listener that asks for client certificates, whose
// name is not the common name of the certificate the client presented.
constexpr char NOT_YOUR_CERTIFICATES_NAME[] = "login name does not match your certificate";
// To a connection turned away at the cap on connections, or at the cap on
// connections from one address.
constexpr char TOO_MANY_CONNECTIONS[] = "too many connections";
constexpr char TOO_MANY_FROM_ADDRESS[] = "too many connections from your address";
// A chat line that reached this server's members but could not be handed to
// the cluster: an "err", so that a line the other servers never got is not
// reported as sent.
constexpr char CLUSTER_DOWN[] = "message sent to this server only: cluster link down";
// A chat line that reached this server's members and was written to the
// cluster, which then did not answer: the other servers may get it, or not,
// so that a client that sends it again may make a duplicate.
constexpr char CLUSTER_UNKNOWN[] =
    "message sent to this server; other servers may get it or not: cluster link timed out";

// The reply to "who" in a room: "ROOM: N here: NAME NAME ...", or with
// WHO_LOCAL_ONLY in place of WHO_HERE when the names are this server's alone
// (a cluster whose link is down). Names past the line's limit are left out
// and counted at its end: "... NAME +K more".
constexpr char WHO_HERE[] = " here: ";
constexpr char WHO_LOCAL_ONLY[] = " here (this server only): ";
// The longest "who" reply, line feed included: what every client reads in
// one line (CLIENT_LINE_LIMIT), less one byte for a reader that keeps a
// terminator in its buffer.
constexpr std::size_t WHO_LINE_LIMIT = CLIENT_LINE_LIMIT - 1;

inline Message ok_reply(const std::string& payload) { return Message(OK_TAG, payload); }
inline Message err_reply(const std::string& payload) { return Message(ERR_TAG, payload); }

// The "ok" reply to "who" in room, whose members bear names: sorted byte by
// byte, each once. As many as fit in WHO_LINE_LIMIT, in that order, then
// the count of the rest. local_only: the names are this server's alone.
Message who_reply(const std::string& room, const std::vector<std::string>& names, bool local_only);

// What receive_request found on the connection.
enum class Received {
    MESSAGE,    // a message, now in the caller's Message
    MALFORMED,  // a line that is no message, already answered
    NOTHING,    // the end of the stream, a read error, or an answer that could not be written
    TIMED_OUT,  // no line before the connection's receive deadline; nothing was sent
};

// Receives one request into message, and counts it by its tag (a line
// that is no message as malformed; see server_metrics.h). A line that is no
// message is answered with "err" / INVALID_MESSAGE_FORMAT here; when that answer cannot be
// written, NOTHING comes back, as for a failed read. Unless a message came,
// message keeps what it held. REQUIRES: connection open.
Received receive_request(Connection* connection, Message& message);
