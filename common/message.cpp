#include "message.h"

Message::Message(const std::string& tag, const std::string& payload) : tag(tag), payload(payload) {}

std::vector<std::string> Message::split_payload() const {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    while (start < payload.size()) {
        const std::string::size_type colon = payload.find(':', start);
        if (colon == std::string::npos) {
            fields.push_back(payload.substr(start));
            break;
        }
        fields.push_back(payload.substr(start, colon - start));
        start = colon + 1;
    }
    return fields;
}
