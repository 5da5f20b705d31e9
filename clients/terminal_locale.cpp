#include "terminal_locale.h"

#include <clocale>
#include <cwchar>

namespace {

// True when the locale's character set takes bytes of 128 and above: the
// lead byte of a UTF-8 "\u00e9" is a character of Latin-1 and the start of
// one in UTF-8, but nothing in ASCII, the set of "C" and "POSIX".
bool decodes_high_bytes() {
    std::mbstate_t state{};
    wchar_t decoded;
    return std::mbrtowc(&decoded, "\xc3", 1, &state) != static_cast<std::size_t>(-1);
}

}  // namespace

bool use_typed_characters() {
    std::setlocale(LC_CTYPE, "");
    if (decodes_high_bytes()) return true;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && decodes_high_bytes()) return true;
    std::setlocale(LC_CTYPE, "C");
    return false;
}
