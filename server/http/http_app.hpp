#pragma once
// The local HTTP application: a router of exact-path routes plus one static
// folder, the CORS rule for the server's own origin, and the guards that keep
// other web sites out. It is served on the caller's io_context by start(); the
// network side (Boost.Beast) lives in http_listener.cpp only.
//
// Handlers are coroutines on the loop thread: they take the request and return
// the response. A handler that throws gets a plain-text 500 reply. HttpApp
// owns its routes and, once started, its listener; it is set up and used on
// the loop thread. add_static() and start() throw (see each).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tarvolin::http {

// The logger of the one line per request (at INFO).
inline constexpr const char* kHttpAccessLogger = "http.access";

// Request bodies above this size are not read: such a request is answered
// 413 before any handler runs.
inline constexpr std::size_t kHttpMaxBodySize = 1'048'576;

// Header names compare case-insensitively; order of arrival is kept.
class HttpHeaders {
public:
    void add(std::string name, std::string value);
    // Replaces every header of that name (or adds it).
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);
    // First value of that name.
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Reading a body failed: larger than kHttpMaxBodySize, or not text in the
// charset the request names.
class HttpBodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The body is text but not JSON.
class HttpInvalidJson : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The body is JSON beyond the limits of json_text (nesting deeper than
// kMaxDepth, an object of more than kMaxMembers members); a handler answers
// it with 400 and this text.
class HttpJsonRefused : public HttpInvalidJson {
public:
    using HttpInvalidJson::HttpInvalidJson;
};

struct HttpRequest {
    std::string method;   // "GET", "POST", ... as sent
    std::string target;   // as sent: path and query
    std::string path;     // percent-decoded path, without the query
    std::string query;    // raw text after '?', without it
    HttpHeaders headers;
    std::string body;             // raw bytes (empty when too large)
    bool body_too_large = false;  // the body was not read: see text()

    // The body decoded as UTF-8 text (or the charset of Content-Type), checked.
    // Throws HttpBodyError.
    std::string text() const;
    // text() parsed as JSON. Throws HttpBodyError or HttpInvalidJson
    // (HttpJsonRefused beyond the nesting or member limit).
    nlohmann::ordered_json json() const;
};

// An open file and the part of it to send (http_file_reply.hpp).
struct HttpFileSource;

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
    // Set for a file response: the listener sends that file (content type from
    // its name, conditional and range requests honoured) in place of body;
    // missing -> 404, a folder or unreadable -> 403, both with an empty body.
    std::optional<std::filesystem::path> file;
    // Filled by the server from `file`: what is left to send after the headers.
    std::shared_ptr<HttpFileSource> file_source;

    // {"...": ...} with Content-Type application/json; charset=utf-8.
    static HttpResponse json(const nlohmann::ordered_json& value, int status = 200);
    static HttpResponse text(int status, std::string body,
                             std::string content_type = "text/plain; charset=utf-8");
    static HttpResponse file_at(std::filesystem::path path);
    // "404: Not Found" and the like.
    static HttpResponse error(int status);
};

// "Not Found" for 404 and so on.
const char* http_reason(int status);

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&)>;

// The cross-origin rule: the one origin that is granted everything (every
// method, every request header, every response header exposed).
struct CorsRule {
    std::string origin;  // e.g. "http://127.0.0.1:3000"
    bool allow_credentials = true;
};

struct HttpRoute {
    std::string method;  // "GET", "HEAD", "POST"
    std::string path;    // exact path; for the static route its prefix
    bool is_static = false;
    bool cors = false;
};

class HttpApp {
public:
    HttpApp();
    ~HttpApp();
    HttpApp(const HttpApp&) = delete;
    HttpApp& operator=(const HttpApp&) = delete;

    // A GET route, which also answers HEAD with the same handler.
    void add_get(const std::string& path, HttpHandler handler);
    void add_post(const std::string& path, HttpHandler handler);
    // Files below `folder` for GET and HEAD of every path below `prefix`.
    // Throws std::runtime_error when the folder is missing or not a folder.
    void add_static(const std::string& prefix, const std::filesystem::path& folder);

    // Routes in registration order.
    const std::vector<HttpRoute>& routes() const;

    // The CORS defaults; then each route that should follow them is added.
    void setup_cors(CorsRule rule);
    void add_cors(std::size_t route_index);

    // Host names accepted in the Host header besides 127.0.0.1, localhost and
    // [::1]; the port must always be the listening port.
    void allow_host(std::string host);

    // A header that every reply past the guards carries (pages, files, API,
    // 404 and 405 alike), set before start(). The desktop app puts a per-run
    // secret here to tell its own server's pages from another program's.
    void set_reply_header(std::string name, std::string value);

    // Starts listening on host:port (port 0 picks a free one). Throws
    // boost::system::system_error at once when the address is taken.
    boost::asio::awaitable<void> start(std::string host, unsigned short port);
    // The port listened on (after start).
    unsigned short port() const;
    // Stops listening, closes every connection and waits until every request
    // in progress has finished. Harmless when not started; safe to repeat.
    boost::asio::awaitable<void> stop();

    // Answers one request as the server would (guards, CORS, routing,
    // handler); file responses are still to be sent. Used by the listener.
    boost::asio::awaitable<HttpResponse> handle(HttpRequest& request);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvolin::http
