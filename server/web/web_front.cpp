#include "web_front.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>
#include <utility>

#include "web_origin.h"
#include "web_page.h"
#include "web_socket_stream.h"

namespace http = boost::beast::http;

namespace {

// The request line and headers together, as most servers bound them; a
// request of the page has no body.
constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 8 * 1024;

// Where the page's script opens its WebSocket.
const char* const WEBSOCKET_PATH = "/ws";

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// The page may load its own scripts and styles, and connect to its own
// WebSocket (spelled out too, since some browsers do not count ws: and
// wss: as 'self'); nothing else, inline code included.
std::string content_security_policy(bool secure, const std::string& host) {
    return std::string(
               "default-src 'none'; script-src 'self'; style-src 'self'; "
               "img-src 'self'; connect-src 'self' ") +
           (secure ? "wss://" : "ws://") + host +
           "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// A response of status with the headers every response carries; host is
// empty where the request named none that could be used.
Response respond(http::status status, unsigned version, bool secure, const std::string& host) {
    Response response(status, version);
    response.set(http::field::server, "chathub");
    if (!host.empty())
        response.set("Content-Security-Policy", content_security_policy(secure, host));
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    return response;
}

Response error_response(http::status status, unsigned version, bool secure,
                        const std::string& host) {
    Response response = respond(status, version, secure, host);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::string(http::obsolete_reason(status)) + "\n";
    // The connection ends after it, unless the caller keeps it.
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// The path of target without its query.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// True when the upgrade comes from a page the WebSocket may serve: the
// server's own, or one the operator allowed. A request without an Origin
// comes from no browser's page (browsers always send one), so no page can
// be hijacking it.
bool origin_allowed(const Request& request, bool secure, const std::string& host,
                    const WebSettings& settings) {
    const auto found = request.find(http::field::origin);
    if (found == request.end()) return true;
    const std::optional<std::string> origin = normalize_origin(std::string(found->value()));
    if (!origin) return false;
    if (*origin == origin_of_host(secure, host)) return true;
    return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), *origin) !=
           settings.allowed_origins.end();
}

// Writes response; to a HEAD request, the same headers (Content-Length
// included) without the body.
void write_response(StreamLayer& layer, Response& response, bool head,
                    boost::beast::error_code& ec) {
    if (!head) {
        http::write(layer, response, ec);
        return;
    }
    http::response_serializer<http::string_body> serializer(response);
    serializer.split(true);
    http::write_header(layer, serializer, ec);
}

// What came of one request.
enum class Outcome { SERVED, CLOSE, UPGRADED };

// Answers request on stream; UPGRADED once the WebSocket is open on it.
Outcome answer(WebSocketStream* stream, const Request& request, bool secure,
               const WebSettings& settings) {
    StreamLayer& layer = stream->layer();
    boost::beast::error_code ec;
    const unsigned version = request.version();
    const bool head = request.method() == http::verb::head;
    const auto host_field = request.find(http::field::host);
    const std::string host =
        host_field == request.end() ? std::string() : std::string(host_field->value());
    if (!is_valid_host(host)) {
        Response response = error_response(http::status::bad_request, version, secure, "");
        write_response(layer, response, head, ec);
        return Outcome::CLOSE;
    }
    const http::verb method = request.method();
    if (method != http::verb::get && method != http::verb::head) {
        Response response = error_response(http::status::method_not_allowed, version, secure, host);
        response.set(http::field::allow, "GET, HEAD");
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        http::write(layer, response, ec);
        return ec || !response.keep_alive() ? Outcome::CLOSE : Outcome::SERVED;
    }
    const std::string path = path_of(std::string(request.target()));
    if (path == WEBSOCKET_PATH && method == http::verb::get &&
        boost::beast::websocket::is_upgrade(request)) {
        if (!origin_allowed(request, secure, host, settings)) {
            Response response = error_response(http::status::forbidden, version, secure, host);
            http::write(layer, response, ec);
            return Outcome::CLOSE;
        }
        // Beast answers a malformed upgrade (no key, another version) itself.
        stream->beast().accept(request, ec);
        return ec ? Outcome::CLOSE : Outcome::UPGRADED;
    }
    const EmbeddedFile* const file = path == WEBSOCKET_PATH ? nullptr : find_page_file(path);
    Response response = file != nullptr
                            ? respond(http::status::ok, version, secure, host)
                            : error_response(path == WEBSOCKET_PATH ? http::status::upgrade_required
                                                                    : http::status::not_found,
                                             version, secure, host);
    if (file != nullptr) {
        response.set(http::field::content_type, content_type_of(file->path));
        // Each start of the program may bring another page.
        response.set(http::field::cache_control, "no-cache");
        response.body().assign(reinterpret_cast<const char*>(file->data), file->size);
    }
    if (path == WEBSOCKET_PATH) response.set(http::field::upgrade, "websocket");
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    write_response(layer, response, head, ec);
    return ec || !response.keep_alive() ? Outcome::CLOSE : Outcome::SERVED;
}

}  // namespace

bool web_built_in() { return true; }

std::unique_ptr<ByteStream> serve_web(std::unique_ptr<ByteStream> stream, bool secure,
                                      const WebSettings& settings, const Deadline& deadline,
                                      std::size_t line_limit) {
    auto web = std::make_unique<WebSocketStream>(std::move(stream), line_limit);
    StreamLayer& layer = web->layer();
    layer.set_deadline(deadline);
    boost::beast::flat_buffer buffer(MAX_REQUEST_HEADER_BYTES);
    try {
        for (;;) {
            http::request_parser<http::empty_body> parser;
            parser.header_limit(MAX_REQUEST_HEADER_BYTES);
            parser.body_limit(0);
            boost::beast::error_code ec;
            http::read(layer, buffer, parser, ec);
            if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) return nullptr;
            if (ec) {
                // Too long, malformed, or with a body: told, then closed.
                if (ec.category() != boost::system::system_category()) {
                    boost::beast::error_code ignored;
                    http::write(layer, error_response(http::status::bad_request, 11, secure, ""),
                                ignored);
                }
                return nullptr;
            }
            const Outcome outcome = answer(web.get(), parser.get(), secure, settings);
            if (outcome == Outcome::CLOSE) return nullptr;
            if (outcome == Outcome::UPGRADED) {
                // What the client sent past its request is the WebSocket's.
                const auto rest = buffer.data();
                layer.push_back(static_cast<const char*>(rest.data()), rest.size());
                return web;
            }
        }
    } catch (const ReadWouldWait&) {
        // The deadline passed in the middle of a request, or between two.
        return nullptr;
    }
}
