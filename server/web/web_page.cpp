/*
 * Finds a request path in the embedded table by exact comparison and picks a content type by
 * suffix; the type should be asked for the found entry's path, since "/" itself has no extension.
 */
#include "web_page.h"

namespace {

bool ends_with(const std::string& text, const std::string& end) {
    // The size test must come first: for "/a" and ".html", 2 - 5 would wrap around and compare
    // would throw.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

const EmbeddedFile* find_page_file(const std::string& target) {
    const std::string path = target == "/" ? "/index.html" : target;
    for (std::size_t i = 0; i < EMBEDDED_FILE_COUNT; ++i) {
        if (path == EMBEDDED_FILES[i].path) return &EMBEDDED_FILES[i];
    }
    return nullptr;
}

const char* content_type_of(const std::string& path) {
    if (ends_with(path, ".html")) return "text/html; charset=utf-8";
    if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(path, ".css")) return "text/css; charset=utf-8";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    if (ends_with(path, ".png")) return "image/png";
    if (ends_with(path, ".ico")) return "image/x-icon";
    // Suffixes match case-sensitively, so "/A.PNG" ends here too.
    return "application/octet-stream";
}
