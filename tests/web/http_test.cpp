// The web port's HTTP side, spoken to on raw sockets and by Python's own
// clients: the page's files and their headers, the statuses of requests it
// does not serve, the Origin check of the WebSocket upgrade, the login
// deadline over requests that never end, the connection caps, and HTTPS.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_certificates.h"
#include "web_fixture.h"

namespace web_tests {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

class HttpTest : public WebTest {
  protected:
    std::string host() { return "127.0.0.1:" + std::to_string(server().web_port()); }
    // A request for target with method, headers after Host, and
    // "Connection: close".
    std::string request(const std::string& method, const std::string& target,
                        const std::string& headers = "") {
        return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
               "Connection: close\r\n\r\n";
    }
};

struct FileCase {
    std::string target;
    std::string content_type;
    std::string in_body;
};

TEST_F(HttpTest, ThePagesFilesAreServedWithTheirTypesAndAPolicyOfTheirOwn) {
    const std::vector<FileCase> cases{
        {"/", "text/html; charset=utf-8", "<script src=\"chat.js\""},
        {"/index.html?from=bookmark", "text/html; charset=utf-8", "chat.css"},
        {"/chat.js", "text/javascript; charset=utf-8", ""},
        {"/chat.css", "text/css; charset=utf-8", ""},
    };
    const std::string policy =
        "default-src 'none'; script-src 'self'; style-src 'self'; "
        "img-src 'self'; connect-src 'self' ws://" +
        host() +
        "; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'";
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string got = http_exchange(server().web_port(), request("GET", c.target));
        EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
        EXPECT_EQ(header_value(got, "Content-Type"), c.content_type);
        EXPECT_EQ(header_value(got, "Content-Security-Policy"), policy);
        EXPECT_EQ(header_value(got, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header_value(got, "Referrer-Policy"), "no-referrer");
        const std::string body = got.substr(got.find("\r\n\r\n") + 4);
        EXPECT_EQ(header_value(got, "Content-Length"), std::to_string(body.size()));
        EXPECT_FALSE(body.empty());
        EXPECT_NE(body.find(c.in_body), std::string::npos) << body;
        // HEAD: the same headers, without the body.
        const std::string head = http_exchange(server().web_port(), request("HEAD", c.target));
        EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
        EXPECT_EQ(header_value(head, "Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
    }
}

TEST_F(HttpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    const int fd = test_support::connect_raw(server().web_port());
    ASSERT_GE(fd, 0);
    const std::string two =
        "GET /chat.css HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" + request("GET", "/chat.js");
    (void)send(fd, two.data(), two.size(), MSG_NOSIGNAL);
    const std::string got = chathub_test::read_until_closed(fd);
    close(fd);
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    EXPECT_NE(got.find("Content-Type: text/css"), std::string::npos);
    EXPECT_NE(got.find("Content-Type: text/javascript"), std::string::npos) << got;
}

struct StatusCase {
    std::string what;
    std::string request;  // with HOST for the server's Host
    std::string status;
};

TEST_F(HttpTest, RequestsItDoesNotServeGetTheirStatus) {
    const std::string end = "Connection: close\r\n\r\n";
    const std::vector<StatusCase> cases{
        {"another path", "GET /nothing HTTP/1.1\r\nHost: HOST\r\n" + end, "404 Not Found"},
        {"a path out of the folder", "GET /../../etc/passwd HTTP/1.1\r\nHost: HOST\r\n" + end,
         "404 Not Found"},
        {"the page's folder's name", "GET /page/index.html HTTP/1.1\r\nHost: HOST\r\n" + end,
         "404 Not Found"},
        {"POST", "POST / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n" + end,
         "405 Method Not Allowed"},
        {"DELETE on /ws", "DELETE /ws HTTP/1.1\r\nHost: HOST\r\n" + end, "405 Method Not Allowed"},
        {"the WebSocket's path without an upgrade", "GET /ws HTTP/1.1\r\nHost: HOST\r\n" + end,
         "426 Upgrade Required"},
        {"an upgrade of another version",
         "GET /ws HTTP/1.1\r\nHost: HOST\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "426 Upgrade Required"},
        {"an upgrade without its key",
         "GET /ws HTTP/1.1\r\nHost: HOST\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         "400 Bad Request"},
        {"no request line", "hello there\r\n\r\n", "400 Bad Request"},
        {"no Host", "GET / HTTP/1.1\r\n" + end, "400 Bad Request"},
        {"a Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n" + end, "400 Bad Request"},
        {"a Host with a quote", "GET / HTTP/1.1\r\nHost: a'b\r\n" + end, "400 Bad Request"},
        {"a Host whose port is none", "GET / HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n" + end,
         "400 Bad Request"},
        {"a body", "GET / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 5\r\n" + end + "hello",
         "400 Bad Request"},
        {"headers over 8 KiB",
         "GET / HTTP/1.1\r\nHost: HOST\r\nX-Filler: " + std::string(8 * 1024, 'x') + "\r\n" + end,
         "400 Bad Request"},
        {"headers just under 8 KiB",
         "GET / HTTP/1.1\r\nHost: HOST\r\nX-Filler: " + std::string(7 * 1024, 'x') + "\r\n" + end,
         "200 OK"},
        {"an IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:4000\r\n" + end, "200 OK"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = c.request;
        const std::string::size_type at = bytes.find("HOST");
        if (at != std::string::npos) bytes.replace(at, 4, host());
        const std::string got = http_exchange(server().web_port(), bytes);
        EXPECT_EQ(status_line(got), "HTTP/1.1 " + c.status) << got.substr(0, 400);
    }
    // HEAD gets the headers of the answer a GET would get, and no body.
    const std::string head = http_exchange(server().web_port(), request("HEAD", "/nothing"));
    EXPECT_EQ(status_line(head), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
    EXPECT_EQ(header_value(head, "Content-Length"), "10");  // "Not Found\n"
    // The Host the policy names is the request's, once checked.
    const std::string got = http_exchange(
        server().web_port(), "GET / HTTP/1.1\r\nHost: [::1]:4000\r\nConnection: close\r\n\r\n");
    EXPECT_NE(
        header_value(got, "Content-Security-Policy").find("connect-src 'self' ws://[::1]:4000;"),
        std::string::npos);
}

struct OriginCase {
    std::string what;
    std::string origin;  // PORT stands for the web port; empty: no Origin
    bool accepted;
};

TEST_F(HttpTest, OnlyThePagesOwnOriginAndTheAllowedOnesMayOpenTheWebSocket) {
    const std::string port = std::to_string(server().web_port());
    const std::string other_port =
        std::to_string(server().web_port() == 65535 ? 1 : server().web_port() + 1);
    const std::vector<OriginCase> cases{
        {"no Origin: no browser's page", "", true},
        {"the page's own", "http://127.0.0.1:" + port, true},
        {"the page's own, in capitals", "HTTP://127.0.0.1:" + port, true},
        {"the allowed one", FRIEND_ORIGIN, true},
        {"the allowed host on its default port", "http://friend.example", false},
        {"another site", "http://evil.example", false},
        {"the page's host over HTTPS", "https://127.0.0.1:" + port, false},
        {"the page's host on another port", "http://127.0.0.1:" + other_port, false},
        {"an opaque origin", "null", false},
    };
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(c.what);
        Lines arguments{"ws", ws_url()};
        if (!c.origin.empty()) arguments.insert(arguments.end(), {"--origin", c.origin});
        arguments.insert(arguments.end(), {"send:slogin:origin", "recv"});
        EXPECT_EQ(run_client(arguments),
                  c.accepted ? Lines{"< ok:logged in as origin"} : Lines{"refused 403"});
    }
}

// Sends one byte of a request that never ends every so often, until the
// server closes the connection or the bound of bytes is reached; true when
// the server closed it.
bool drip_until_closed(int fd, int max_bytes) {
    const std::string start = "GET / HTTP/1.1\r\nX-Slow: ";
    if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return true;
    for (int i = 0; i < max_bytes; ++i) {
        if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) return true;
        std::this_thread::sleep_for(milliseconds(100));
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
}

TEST_F(HttpTest, SilentAndDrippingRequestsAreClosedByTheDeadlineWhileOthersAreServed) {
    const int silent = test_support::connect_raw(server().web_port());
    const int dripping = test_support::connect_raw(server().web_port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(dripping, 0);
    // Served meanwhile: a page and a chat.
    EXPECT_EQ(status_line(http_exchange(server().web_port(), request("GET", "/"))),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(run_client({"ws", ws_url(), "send:slogin:meanwhile", "recv"}),
              Lines{"< ok:logged in as meanwhile"});
    // Ten times the deadline in bytes a tenth of a second apart.
    EXPECT_TRUE(drip_until_closed(
        dripping, LOGIN_TIMEOUT_SECONDS * 100 * static_cast<int>(test_support::TIMEOUT_SCALE)));
    EXPECT_EQ(chathub_test::read_until_closed(silent), "");
    close(silent);
    close(dripping);
}

// True while the server has neither closed fd nor sent anything on it.
bool still_open(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(HttpTest, WebConnectionsCountUnderTheCaps) {
    ChathubProcess& capped = start_server({"--max-connections-per-address", "2"});
    int held[2] = {-1, -1};
    std::string third = "<not tried>";
    // The server's start-up probe may still hold a place for a moment:
    // then one of the two is turned away, and the race is tried again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        for (int& fd : held) fd = test_support::connect_raw(capped.web_port());
        ASSERT_GE(held[0], 0);
        ASSERT_GE(held[1], 0);
        // Places are taken at the accept, in order: once the third is
        // turned away, the fate of the two before it is known.
        third = http_exchange(capped.web_port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        if (still_open(held[0]) && still_open(held[1])) break;
        for (int& fd : held) close(fd);
        held[0] = held[1] = -1;
        std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_GE(held[0], 0) << "the two web connections never both held a place";
    EXPECT_EQ(third, "");
    auto chat = test_support::connect_to(capped.port());
    ASSERT_TRUE(chat);
    EXPECT_EQ(chathub_test::next(*chat), "err:too many connections from your address");
    // The deadline frees both places.
    for (const int fd : held) {
        EXPECT_EQ(chathub_test::read_until_closed(fd), "");
        close(fd);
    }
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        served =
            status_line(http_exchange(capped.web_port(),
                                      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) ==
            "HTTP/1.1 200 OK";
        if (!served) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_TRUE(served);
}

TEST_F(HttpTest, WithTheTlsFilesTheWebPortSpeaksHttpsAndWssOnly) {
    test_support::TestCertificates certificates;
    if (!certificates.ok()) GTEST_SKIP() << certificates.why();
    ChathubProcess& secure = start_server(
        {"--tls-cert", certificates.server().certificate, "--tls-key", certificates.server().key});
    const std::string address = "127.0.0.1:" + std::to_string(secure.web_port());
    EXPECT_EQ(run_client({"get", "https://" + address + "/", "--ca", certificates.ca()}),
              (Lines{"200",
                     "default-src 'none'; script-src 'self'; style-src 'self'; "
                     "img-src 'self'; connect-src 'self' wss://" +
                         address +
                         "; base-uri 'none'; form-action 'none'; "
                         "frame-ancestors 'none'"}));
    EXPECT_EQ(run_client({"ws", "wss://" + address + "/ws", "--ca", certificates.ca(), "--origin",
                          "https://" + address, "send:slogin:secure", "recv"}),
              Lines{"< ok:logged in as secure"});
    // The page's origin over plain HTTP is another origin.
    EXPECT_EQ(run_client({"ws", "wss://" + address + "/ws", "--ca", certificates.ca(), "--origin",
                          "http://" + address, "send:slogin:secure", "recv"}),
              Lines{"refused 403"});
    // Plain HTTP gets no page.
    const std::string plain = http_exchange(secure.web_port(), request("GET", "/"));
    EXPECT_EQ(plain.find("HTTP/1.1 200"), std::string::npos) << plain;
}

}  // namespace
}  // namespace web_tests
