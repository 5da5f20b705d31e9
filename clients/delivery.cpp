/*
 * Splits a delivery payload into its fields and formats the sender and text for display, leaving
 * the room out.
 */
#include "delivery.h"

#include "visible_text.h"

std::optional<Delivery> parse_delivery(const std::string& payload) {
    const std::string::size_type first = payload.find(':');
    if (first == std::string::npos) return std::nullopt;
    const std::string::size_type second = payload.find(':', first + 1);
    if (second == std::string::npos) return std::nullopt;
    // "lobby:bob:at 10:30" gives "lobby", "bob" and "at 10:30"; "lobby::" gives an empty sender
    // and text.
    return Delivery{payload.substr(0, first), payload.substr(first + 1, second - first - 1),
                    payload.substr(second + 1)};
}

std::string delivery_line(const Delivery& delivery) {
    return visible(delivery.sender) + ": " + visible(delivery.text);
}
