// Checks the cluster link's wire form (cluster_wire.h) on arbitrary bytes.
// What Redis hands the subscriber may come from any client of that Redis,
// so decoding must hold for every payload:
//  1. decode_cluster_line never crashes, and a payload it accepts is exactly
//     what encode_cluster_line makes of the line it read: no two payloads
//     decode to one line, and nothing of a payload is silently dropped.
//  2. A line built from the input (an id, a sender, a recipient and a text,
//     cut at line feeds) comes back unchanged through encode and decode
//     exactly when a local sender could have sent it, and is refused
//     otherwise.
//  3. cluster_room accepts a channel exactly when it is the channel of a
//     room with a valid name, and gives that room back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster_wire.h"
#include "connection.h"
#include "rules.h"

namespace {

[[noreturn]] void fail(const std::string& input, const char* what) {
    std::fprintf(stderr, "fuzz_cluster_line: input of %zu bytes: %s\n", input.size(), what);
    std::abort();
}

bool same_line(const ClusterLine& a, const ClusterLine& b) {
    return a.sender == b.sender && a.to_user == b.to_user && a.recipient == b.recipient &&
           a.text == b.text;
}

// Takes the bytes of *rest up to the next line feed (all of it when there
// is none) and drops them and the line feed from *rest.
std::string take_field(std::string* rest) {
    const std::size_t end = rest->find('\n');
    std::string field = rest->substr(0, end);
    rest->erase(0, end == std::string::npos ? rest->size() : end + 1);
    return field;
}

// What a local sender could have sent, judged without the decoder, from
// the lines it would have sent: "slogin:SENDER" (not empty, and a valid
// name once one colon at its end is taken off), then "sendall:TEXT" or "senduser:RECIPIENT:TEXT" (a
// valid name, and a text that is not empty, which the server would read as no second field, and
// holds no colon), each line with its line feed at most SERVER_LINE_LIMIT bytes, with no NUL or
// line feed inside, and no white space at its end, which the server strips.
bool fits_as_line(const std::string& line) {
    return line.size() <= SERVER_LINE_LIMIT && line.find('\0') == std::string::npos &&
           line.find('\n') == std::string::npos &&
           (line.empty() || !std::isspace(static_cast<unsigned char>(line.back())));
}

// The fields the server reads from the payload of a request line, as it
// stands (no white space at its end, which the server would strip).
bool reads_as(const std::string& payload, const std::vector<std::string>& fields) {
    return Message("x", payload).split_payload() == fields;
}

bool sendable(const std::string& id, const ClusterLine& line) {
    std::string login = line.sender;
    if (!login.empty() && login.back() == ':') login.pop_back();
    // The server reads "slogin:" as no name at all (and "slogin::" as the
    // name ":", one empty field and its colon).
    if (id.empty() || line.sender.empty() || !is_valid_name(login) ||
        !fits_as_line("slogin:" + line.sender)) {
        return false;
    }
    if (!line.to_user) return line.recipient.empty() && fits_as_line("sendall:" + line.text);
    if (!is_valid_name(line.recipient)) return false;
    // "senduser:R:T" or "senduser:R:T:", whichever the server would split
    // into exactly R and T.
    const std::vector<std::string> wanted{line.recipient, line.text};
    for (const char* end : {"", ":"}) {
        const std::string payload = line.recipient + ":" + line.text + end;
        if (fits_as_line("senduser:" + payload) && reads_as(payload, wanted)) return true;
    }
    return false;
}

void check_decode(const std::string& payload) {
    std::string id;
    ClusterLine line;
    if (!decode_cluster_line(payload, &id, &line)) return;
    if (encode_cluster_line(id, line) != payload)
        fail(payload, "decoded line re-encodes otherwise");
    if (!sendable(id, line)) fail(payload, "decoded a line no local sender could send");
}

void check_round_trip(const std::string& input) {
    if (input.empty()) return;
    std::string rest = input.substr(1);
    std::string id = take_field(&rest);
    ClusterLine line;
    line.to_user = (input[0] & 1) != 0;
    line.sender = take_field(&rest);
    line.recipient = take_field(&rest);
    line.text = rest;  // may hold line feeds: such a line must be refused
    const std::string payload = encode_cluster_line(id, line);
    std::string back_id;
    ClusterLine back;
    const bool decoded = decode_cluster_line(payload, &back_id, &back);
    if (decoded != sendable(id, line)) {
        fail(input, decoded ? "accepted a line no local sender could send"
                            : "refused a line a local sender could send");
    }
    if (decoded && (back_id != id || !same_line(back, line))) {
        fail(input, "a line came back changed");
    }
}

void check_channel(const std::string& channel) {
    std::string room = "unchanged";
    const std::string prefix = cluster_channel("");
    const bool ours = channel.compare(0, prefix.size(), prefix) == 0 &&
                      is_valid_name(channel.substr(prefix.size())) &&
                      fits_as_line("join:" + channel.substr(prefix.size()));
    const bool accepted = cluster_room(channel, &room);
    if (accepted != ours) fail(channel, "cluster_room misjudged a channel");
    if (accepted && cluster_channel(room) != channel) fail(channel, "wrong room of a channel");
    if (!accepted && room != "unchanged") fail(channel, "a refused channel changed the room");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_decode(input);
    check_round_trip(input);
    check_channel(input);
    return 0;
}
