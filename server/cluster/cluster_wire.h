// The published form of a chat line: the channel a room's lines go to and
// the payload that carries one line from the server of its sender to every
// other. Pure functions of their arguments; what the link's threads publish
// and read goes through them and nothing else.
//
// Thread safety: none needed; nothing here has state.
#pragma once

#include <string>

// A chat line of another server, to be delivered here as if sent here.
struct ClusterLine {
    std::string room;
    std::string sender;
    bool to_user = false;   // senduser (to members named recipient) or sendall
    std::string recipient;  // empty for sendall
    std::string text;
};

// The payload published for a line: this server's id and the line, fields
// cut by line feeds, which no name or chat text contains.
std::string encode_cluster_line(const std::string& server_id, const ClusterLine& line);

// Reads a published payload back into *server_id and *line (all but the room,
// which the channel names). False when it is not of that form, or holds a
// line no local sender could have sent: a sender no login could name, a
// recipient on a sendall, a senduser no request could carry (a recipient
// that is no valid name, a colon in the text), or a request line longer
// than the server reads, or with a NUL in it, or ending in white space.
bool decode_cluster_line(const std::string& payload, std::string* server_id, ClusterLine* line);

// The channel of a room, and the room of a channel (false when the channel is
// not one of ours: another prefix, or a room that is no valid name).
std::string cluster_channel(const std::string& room);
bool cluster_room(const std::string& channel, std::string* room);
