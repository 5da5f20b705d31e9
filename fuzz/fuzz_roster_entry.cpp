// Checks the form in which servers keep their members' names in Redis
// (roster_entry.h) on arbitrary bytes. Any client of that Redis may write a
// room's hash, so reading an entry must hold for every value:
//  1. decode_roster_entry never crashes, and a value it accepts is exactly
//     what encode_roster_entry makes of the entry it read, and names only
//     names a login could give.
//  2. An entry built from the input (a time and names cut at line feeds)
//     comes back unchanged through encode and decode exactly when every
//     name is one a login could give, and is refused otherwise.
//  3. redis_time_ms accepts only two numbers of digits, the second below a
//     million, and gives their time in milliseconds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connection.h"
#include "roster_entry.h"
#include "rules.h"

namespace {

[[noreturn]] void fail(const std::string& input, const char* what) {
    std::fprintf(stderr, "fuzz_roster_entry: input of %zu bytes: %s\n", input.size(), what);
    std::abort();
}

// A name a login could give, judged without the decoder: "slogin:NAME" is
// a line the server reads whole (at most SERVER_LINE_LIMIT bytes, cut
// there without its line feed, with no NUL or line feed inside and no white
// space at its end) whose payload is one valid name, or one with a colon
// at its end. The server reads "slogin:" as no name at all, and
// "slogin::" as the name ":" (one empty field and its colon).
bool login_name(const std::string& name) {
    if (name.empty() || 7 + name.size() > SERVER_LINE_LIMIT) return false;
    std::string bare = name;
    if (bare.back() == ':') bare.pop_back();
    return is_valid_name(bare);
}

void check_decode(const std::string& value) {
    RosterEntry entry;
    if (!decode_roster_entry(value, &entry)) return;
    if (encode_roster_entry(entry) != value) fail(value, "decoded entry re-encodes otherwise");
    for (const std::string& name : entry.names) {
        if (!login_name(name)) fail(value, "decoded a name no login could give");
    }
}

void check_round_trip(const std::string& input) {
    if (input.size() < 2) return;
    RosterEntry entry;
    entry.written_ms = static_cast<unsigned char>(input[0]) * 1000LL + input[1];
    if (entry.written_ms < 0) return;
    const std::string rest = input.substr(2);
    bool all_names = true;
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t end = rest.find('\n', start);
        const std::string name = rest.substr(start, end == std::string::npos ? end : end - start);
        entry.names.push_back(name);
        all_names = all_names && login_name(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    RosterEntry back;
    const bool decoded = decode_roster_entry(encode_roster_entry(entry), &back);
    if (decoded != all_names) {
        fail(input,
             decoded ? "accepted a name no login could give" : "refused names a login could give");
    }
    if (decoded && (back.written_ms != entry.written_ms || back.names != entry.names)) {
        fail(input, "an entry came back changed");
    }
}

void check_time(const std::string& input) {
    const std::size_t cut = input.find('\n');
    if (cut == std::string::npos) return;
    const std::vector<std::string> elements{input.substr(0, cut), input.substr(cut + 1)};
    long long ms = -1;
    if (!redis_time_ms(elements, &ms)) {
        if (ms != -1) fail(input, "a refused time changed the result");
        return;
    }
    for (const std::string& digits : elements) {
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            fail(input, "accepted a time that is not digits");
        }
    }
    const long long seconds = std::atoll(elements[0].c_str());
    const long long microseconds = std::atoll(elements[1].c_str());
    if (microseconds >= 1000000 || ms != seconds * 1000 + microseconds / 1000) {
        fail(input, "a time read wrong");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_decode(input);
    check_round_trip(input);
    check_time(input);
    return 0;
}
