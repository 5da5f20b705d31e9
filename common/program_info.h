// The --help, -h and --version options that all three programs answer the
// same way, before they look at their other arguments.
#pragma once

#include <string>

// True when an argument is "--help", "-h" or "--version", after writing to
// standard output help (for either of the first two) or the program's name
// and the project's version, as "sender 1.0.0"; the program then exits with
// status 0. No host, port, address or name the programs take can be one of
// these words, so they are looked for in every place.
bool print_info_if_asked(int argc, char** argv, const char* program, const std::string& help);
