/*
 * Answers the help and version options from one scan of the arguments.
 */
#include "program_info.h"

#include <iostream>
#include <string_view>

bool print_info_if_asked(int argc, char** argv, const char* program, const std::string& help) {
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << help << std::flush;
            return true;
        }
        // Only noted until the scan ends, so "--version --help" prints the help alone.
        version = version || arg == "--version";
    }
    if (version) std::cout << program << ' ' << CHATHUB_VERSION << '\n' << std::flush;
    return version;
}
