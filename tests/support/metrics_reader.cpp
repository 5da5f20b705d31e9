/*
 * Makes single HTTP requests over loopback and turns a metrics page into a map of values.
 * http_request builds the bytes for http_exchange, which splits the reply into status, head and
 * body; parse_page works on a body alone. A failed connect or send, or a reply without an HTTP/1.1
 * start and a complete head, leaves the status at 0.
 */
#include "metrics_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "chathub_fixture.h"
#include "test_support.h"

namespace chathub_test {

HttpResponse http_exchange(int port, const std::string& request) {
    HttpResponse response;
    const int fd = test_support::connect_raw(port);
    if (fd < 0) return response;
    const bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
    const std::string text = sent ? read_until_closed(fd) : std::string();
    close(fd);
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) return response;
    // "HTTP/1.1 " is nine characters long, so the code in "HTTP/1.1 200 OK" starts at index 9.
    response.status = std::stoi(text.substr(9, 3));
    response.head = text.substr(0, end);
    response.body = text.substr(end + 4);
    return response;
}

HttpResponse http_request(int port, const std::string& method, const std::string& path) {
    return http_exchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

Series parse_page(const std::string& page) {
    Series series;
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Label values may hold blanks, so the last one splits the line: 'a{b="c d"} 3' gives the
        // key 'a{b="c d"}' and 3.
        const std::size_t blank = line.rfind(' ');
        if (blank == std::string::npos) {
            ADD_FAILURE() << "no value in line: " << line;
            continue;
        }
        series[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return series;
}

}  // namespace chathub_test
