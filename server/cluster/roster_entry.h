// The form in which every server of a cluster keeps, in Redis, the names of
// its members of each room: one hash per room, "chathub:who:<room>", with
// one field per server (its id) whose value, the entry, holds when it was
// written (on Redis's clock) and that server's names. Pure functions; what
// the roster's thread writes and reads goes through them and nothing else.
//
// Any client of the Redis server may write there, so an entry is read only
// when a server could have written it: of the form below, of a bounded size,
// and naming only names a login could give.
//
// Thread safety: none needed; nothing here has state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The longest entry read or written: the names of more members than one
// server can hold connections (65,536 of the longest names). A longer value
// is no server's and is skipped unread.
constexpr std::size_t MAX_ROSTER_ENTRY_BYTES = 16 * 1024 * 1024;

// One server's members of one room.
struct RosterEntry {
    long long written_ms = 0;        // Redis's clock (TIME) when it was written
    std::vector<std::string> names;  // one per name, in any order
};

// The key of a room's hash.
std::string roster_key(const std::string& room);

// "1\n<written_ms>\n" and every name followed by "\n": no name holds a line
// feed. Names past MAX_ROSTER_ENTRY_BYTES are left out.
std::string encode_roster_entry(const RosterEntry& entry);

// Reads an entry back; false when value is not of that form, is longer than
// MAX_ROSTER_ENTRY_BYTES, or holds a name that no login could give.
bool decode_roster_entry(const std::string& value, RosterEntry* entry);

// The time of a reply to TIME (seconds and microseconds, as texts) in
// milliseconds; false when the texts are not two such numbers.
bool redis_time_ms(const std::vector<std::string>& elements, long long* ms);
