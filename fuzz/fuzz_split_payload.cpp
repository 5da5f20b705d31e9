// Checks Message::split_payload on arbitrary payloads against the rules that
// every caller relies on: no field holds a colon; joining the fields with
// colons gives back the payload less at most one trailing colon; and there
// are as many fields as colons plus one, less one when the payload ends with
// a colon, with no field at all for an empty payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "message.h"

namespace {

[[noreturn]] void fail(const std::string& payload, const char* what) {
    std::fprintf(stderr, "fuzz_split_payload: payload of %zu bytes: %s\n", payload.size(), what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const Message message("tag", payload);
    const std::vector<std::string> fields = message.split_payload();

    if (message.tag != "tag" || message.payload != payload)
        fail(payload, "splitting changed the message");

    std::size_t colons = 0;
    for (const char c : payload) colons += c == ':';
    const bool trailing_colon = !payload.empty() && payload.back() == ':';
    const std::size_t want_count = payload.empty() ? 0 : colons + 1 - (trailing_colon ? 1 : 0);
    if (fields.size() != want_count) fail(payload, "wrong number of fields");

    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].find(':') != std::string::npos) fail(payload, "a field holds a colon");
        if (i > 0) joined += ':';
        joined += fields[i];
    }
    const std::string want_joined =
        trailing_colon ? payload.substr(0, payload.size() - 1) : payload;
    if (joined != want_joined) fail(payload, "joined fields differ from the payload");
    return 0;
}
