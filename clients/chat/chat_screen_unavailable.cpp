// The stand-in of a build without ncursesw: the plain lines serve at a
// terminal too.
#include "chat_screen.h"

const bool CHAT_SCREEN_BUILT_IN = false;

int run_chat_screen(ChatSession&, EventQueue&, const std::string&) { return -1; }
