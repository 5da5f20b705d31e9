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
    // Rooms are named by valid names only; no local room has another.
    std::string name = channel.substr(CHANNEL_PREFIX.size());
    if (!is_valid_name(name)) return false;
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
    // Only what a local sender could have sent is delivered: a valid login
    // name as sender (which may end in one colon), a valid recipient, and a
    // text that fits a request line.
    std::string sender = fields[3];
    if (!sender.empty() && sender.back() == ':') sender.pop_back();
    const bool to_user = fields[2] == "u";
    if (!is_valid_name(sender) || (to_user && !is_valid_name(fields[4])) ||
        text.size() > SERVER_LINE_LIMIT || text.find('\0') != std::string::npos) {
        return false;
    }
    *server_id = fields[1];
    line->to_user = to_user;
    line->sender = fields[3];
    line->recipient = fields[4];
    line->text = text;
    return true;
}
