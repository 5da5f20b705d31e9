// The files of the chat page, built into the program from server/web/page
// when it is compiled (cmake/embed_files.cmake writes the table), so that
// the server reads no file to serve them and the page works offline.
//
// Thread safety: the table is constant.
#pragma once

#include <cstddef>
#include <string>

struct EmbeddedFile {
    const char* path;  // "/index.html": the file's path under the page folder
    const unsigned char* data;
    std::size_t size;
};

extern const EmbeddedFile EMBEDDED_FILES[];
extern const std::size_t EMBEDDED_FILE_COUNT;

// The file served at target (a request's path, without its query): "/" is
// index.html. Null for any other path.
const EmbeddedFile* find_page_file(const std::string& target);

// The Content-Type of the file at path, by its extension.
const char* content_type_of(const std::string& path);
