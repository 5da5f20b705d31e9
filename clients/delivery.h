// A delivery as the clients show it: the server's "delivery" payload is
// room, colon, sender, colon, text, and only the first two colons separate
// (the text is everything after the second one, colons and emptiness
// included). Shared by receiver and chathub-chat, so that both read a
// delivery alike and show its people's text only through visible().
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>

struct Delivery {
    std::string room;
    std::string sender;
    std::string text;
};

// The three fields of payload; nothing when it has fewer than two colons.
std::optional<Delivery> parse_delivery(const std::string& payload);

// "sender: text", both made visible: what receiver prints, without a line
// feed.
std::string delivery_line(const Delivery& delivery);

// What both clients say of a payload that parse_delivery refuses.
constexpr char INVALID_DELIVERY[] = "deliver message payload is not in a valid format";
