// A reader of a chathub's metrics page for the suites: a small HTTP client
// for loopback, and the page read into its series.
//
// Thread safety: the functions keep no state; any thread may call them.
#pragma once

#include <map>
#include <string>

namespace chathub_test {

// An HTTP response: its status (0 when none could be read) and its body.
struct HttpResponse {
    int status = 0;
    std::string head;  // the status line and the header fields
    std::string body;
};

// Sends request (a whole HTTP request, as bytes) to 127.0.0.1:port and
// reads the response until the server closes the connection.
HttpResponse http_exchange(int port, const std::string& request);

// GET path (with method) from 127.0.0.1:port.
HttpResponse http_request(int port, const std::string& method, const std::string& path);

// Every series of a page in the text format, by its name and labels as
// written ('chathub_rooms', 'chathub_connections{state="sender"}'), with
// its value.
using Series = std::map<std::string, double>;
Series parse_page(const std::string& page);

}  // namespace chathub_test
