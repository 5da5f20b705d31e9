#include "cluster_wire.h"

#include "connection.h"
#include "rules.h"

namespace {

const std::string CHANNEL_PREFIX = "chathub:";
// The first field of every payload, so that a server of a later form can be
// told apart instead of misread.
const std::string WIRE_VERSION = "1";

}  // namespace

std::string cluster_channel(const std::string& room) { return CHANNEL_PREFIX + room; }

bool cluster_room(const std::string& channel, std::string* room) {
    if (channel.compare(0, CHANNEL_PREFIX.size(), CHANNEL_PREFIX) != 0) return false;
    // Rooms are named by valid names that a join can carry; no local room
    // has another.
    std::string name = channel.substr(CHANNEL_PREFIX.size());
    if (!is_valid_name(name) || !could_be_received(Message("join", name))) return false;
    *room = std::move(name);
    return true;
}

std::string encode_cluster_line(const std::string& server_id, const ClusterLine& line) {
    std::string payload;
    payload.reserve(WIRE_VERSION.size() + server_id.size() + line.sender.size() +
                    line.recipient.size() + line.text.size() + 8);
    payload.append(WIRE_VERSION).append(1, '\n');
    payload.append(server_id).append(1, '\n');
    payload.append(line.to_user ? "u" : "a").append(1, '\n');
    payload.append(line.sender).append(1, '\n');
    payload.append(line.recipient).append(1, '\n');
    payload.append(line.text);
    return payload;
}

bool decode_cluster_line(const std::string& payload, std::string* server_id, ClusterLine* line) {
    // version, id, kind, sender, recipient; the text is the rest.
    std::string fields[5];
    std::size_t start = 0;
    for (std::string& field : fields) {
        const std::size_t end = payload.find('\n', start);
        if (end == std::string::npos) return false;
        field = payload.substr(start, end - start);
        start = end + 1;
    }
    if (fields[0] != WIRE_VERSION || fields[1].empty()) return false;
    if (fields[2] != "a" && fields[2] != "u") return false;
    const std::string text = payload.substr(start);
    if (text.find('\n') != std::string::npos) return false;
    // Only what a local sender could have sent is delivered, judged as the
    // server judges a local sender's lines: the login that named it, and
    // the sendall or senduser request, as requests the server could have
    // read. Any client of the Redis server may publish to a room's channel.
    const bool to_user = fields[2] == "u";
    const Message login("slogin", fields[3]);
    if (!could_be_received(login) || !is_valid_login(login)) return false;
    if (!to_user) {
        if (!fields[4].empty() || !could_be_received(Message("sendall", text))) return false;
    } else {
        // The server splits "senduser:RECIPIENT:TEXT" at every colon and
        // drops an empty last field: a text comes from "RECIPIENT:TEXT",
        // or from "RECIPIENT:TEXT:", the only way to send an empty text or
        // one that ends in white space, which a line's end would lose.
        const std::string& recipient = fields[4];
        if (!is_valid_name(recipient) || text.find(':') != std::string::npos) return false;
        const bool as_it_stands =
            !text.empty() && could_be_received(Message("senduser", recipient + ":" + text));
        const bool with_a_colon =
            could_be_received(Message("senduser", recipient + ":" + text + ":"));
        if (!as_it_stands && !with_a_colon) return false;
    }
    *server_id = fields[1];
    line->to_user = to_user;
    line->sender = fields[3];
    line->recipient = fields[4];
    line->text = text;
    return true;
}
