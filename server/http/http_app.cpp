#include "server/http/http_app.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "server/http/http_cors.hpp"
#include "server/http/http_file_reply.hpp"
#include "server/http/http_listener.hpp"
#include "server/http/http_static.hpp"
#include "server/http/http_text.hpp"

namespace tarvolin::http {

// ---- headers, request, response ------------------------------------------

void HttpHeaders::add(std::string name, std::string value) {
    // Appends without looking for the name, so repeated headers stay separate and in order;
    // handle() relies on this to count Host headers.
    items_.emplace_back(std::move(name), std::move(value));
}

// Leaves exactly one header of this name, compared without regard to case. An existing entry keeps
// its position and the spelling of its name.
void HttpHeaders::set(std::string_view name, std::string value) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (iequals(it->first, name)) {
            it->second = std::move(value);
            // Later duplicates go; the first keeps its place.
            for (auto rest = std::next(it); rest != items_.end();) {
                // erase() already returns the following item, so stepping on as well would skip
                // one.
                rest = iequals(rest->first, name) ? items_.erase(rest) : std::next(rest);
            }
            return;
        }
    }
    items_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(items_, [&](const auto& item) { return iequals(item.first, name); });
}

// The first of several duplicates wins. An absent header gives nullopt, which differs from one
// present with an empty value.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [key, value] : items_) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

namespace {

// The charset parameter of Content-Type, lower-cased; empty when none.
std::string request_charset(const HttpRequest& request) {
    auto type = request.headers.get("Content-Type");
    if (!type) return {};
    std::string lower = to_lower(*type);
    auto pos = lower.find("charset=");
    if (pos == std::string::npos) return {};
    std::string_view value(lower);
    value = value.substr(pos + 8);
    value = value.substr(0, value.find(';'));
    value = trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// Numbers beyond the range of a double become the largest double of their
// sign, so "1e400" reads as a (too) large number rather than failing the
// whole body. Strings are skipped; everything else is left as it is.
std::string clamp_overflowing_numbers(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            // An unterminated string, or a backslash as the last character, can carry `end` beyond
            // the text; the rest is then copied as it stands and the parser judges it.
            end = std::min(end + 1, text.size());
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i + 1;
            while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) ++end;
            const std::string token = text.substr(i, end - i);
            errno = 0;
            const double value = std::strtod(token.c_str(), nullptr);
            // strtod also reports ERANGE for numbers too close to zero, such as 1e-400; the
            // infinity test leaves those unchanged.
            if (errno == ERANGE && std::isinf(value)) {
                out += value < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308";
            } else {
                out += token;
            }
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

}  // namespace

std::string HttpRequest::text() const {
    if (body_too_large) {
        throw HttpBodyError("Request body is larger than " + std::to_string(kHttpMaxBodySize) + " bytes");
    }
    const std::string charset = request_charset(*this);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") {
        if (!text::is_valid_utf8(as_bytes(body))) throw HttpBodyError("Request body is not valid UTF-8");
        return body;
    }
    if (charset == "us-ascii" || charset == "ascii") {
        for (char c : body) {
            if (static_cast<unsigned char>(c) >= 0x80) throw HttpBodyError("Request body is not valid ASCII");
        }
        return body;
    }
    if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1") {
        return latin1_to_utf8(body);
    }
    throw HttpBodyError("Unknown charset: " + charset);
}

nlohmann::ordered_json HttpRequest::json() const {
    std::string content = text();
    try {
        try {
            return json_text::parse(content);
        } catch (const nlohmann::json::out_of_range&) {
            return json_text::parse(clamp_overflowing_numbers(content));
        }
    } catch (const nlohmann::json::exception& e) {
        throw HttpInvalidJson(e.what());
    } catch (const json_text::Refused& e) {
        throw HttpJsonRefused(e.what());
    }
}

HttpResponse HttpResponse::json(const nlohmann::ordered_json& value, int status) {
    HttpResponse reply;
    reply.status = status;
    reply.headers.add("Content-Type", "application/json; charset=utf-8");
    // Written compactly on one line. With `replace`, bytes that are not UTF-8 become the
    // replacement character; the default handler would throw.
    reply.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return reply;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
    HttpResponse reply;
    reply.status = status;
    reply.headers.add("Content-Type", std::move(content_type));
    reply.body = std::move(body);
    return reply;
}

// Only notes the path. handle() opens the file once the handler has returned, because the reply
// depends on the request too.
HttpResponse HttpResponse::file_at(std::filesystem::path path) {
    HttpResponse reply;
    reply.file = std::move(path);
    return reply;
}

HttpResponse HttpResponse::error(int status) {
    return text(status, std::to_string(status) + ": " + http_reason(status));
}

// A status missing from this list reads "Unknown", which the request fuzzer treats as a failure,
// so a new status needs its line here.
const char* http_reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Unknown";
    }
}

// ---- the application ------------------------------------------------------

// Route i is answered by handler i.
struct HttpApp::Impl {
    std::vector<HttpRoute> routes;
    std::vector<HttpHandler> handlers;
    std::optional<CorsRule> cors;
    std::vector<std::string> extra_hosts;
    // Put on the reply at the end of handle(), replacing a handler's header of the same name.
    HttpHeaders reply_headers;
    unsigned short port = 0;
    // Set from a successful start() until stop().
    std::shared_ptr<HttpListener> listener;

    // Both vectors grow together here; adding to one alone would pair routes with the wrong
    // handlers.
    void add(HttpRoute route, HttpHandler handler) {
        routes.push_back(std::move(route));
        handlers.push_back(std::move(handler));
    }
};

HttpApp::HttpApp() : impl_(std::make_shared<Impl>()) {}

// A destructor cannot await stop(), so a listener still running is abandoned instead.
HttpApp::~HttpApp() {
    if (impl_->listener) impl_->listener->abandon();
}

// Takes two route indices, GET and then HEAD, which matters to callers of add_cors(). The handler
// is copied for the first and moved into the second.
void HttpApp::add_get(const std::string& path, HttpHandler handler) {
    impl_->add({"GET", path, false, false}, handler);
    impl_->add({"HEAD", path, false, false}, std::move(handler));
}

void HttpApp::add_post(const std::string& path, HttpHandler handler) {
    impl_->add({"POST", path, false, false}, std::move(handler));
}

// The GET and HEAD handlers share one StaticFolder. The captures live in the stored handler, not
// in the coroutine, so the handler must outlive each call.
void HttpApp::add_static(const std::string& prefix, const std::filesystem::path& folder) {
    auto static_folder = std::make_shared<const StaticFolder>(folder);
    HttpHandler handler = [static_folder, prefix](const HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
        // path_matches() has already checked that the path starts with the prefix, so substr()
        // cannot throw. With prefix "/" the path "/js/app.js" resolves as "js/app.js".
        auto found = static_folder->resolve(std::string_view(request.path).substr(prefix.size()));
        switch (found.outcome) {
            case StaticFolder::Outcome::file: {
                HttpResponse reply = open_file_reply(request, found.path);
                // Opening can still fail (permissions); say so the static way.
                if (reply.status == 403 || reply.status == 404) co_return HttpResponse::error(reply.status);
                co_return reply;
            }
            case StaticFolder::Outcome::forbidden: co_return HttpResponse::error(403);
            case StaticFolder::Outcome::not_found: break;
        }
        co_return HttpResponse::error(404);
    };
    impl_->add({"GET", prefix, true, false}, handler);
    impl_->add({"HEAD", prefix, true, false}, std::move(handler));
}

const std::vector<HttpRoute>& HttpApp::routes() const { return impl_->routes; }

void HttpApp::setup_cors(CorsRule rule) { impl_->cors = std::move(rule); }

// Throws without a CORS rule, and at() throws for an index that names no route. handle() applies
// the mark to the whole path, so marking one of its routes is enough.
void HttpApp::add_cors(std::size_t route_index) {
    if (!impl_->cors) throw std::logic_error("add_cors before setup_cors");
    impl_->routes.at(route_index).cors = true;
}

void HttpApp::allow_host(std::string host) { impl_->extra_hosts.push_back(std::move(host)); }

void HttpApp::set_reply_header(std::string name, std::string value) {
    impl_->reply_headers.set(name, std::move(value));
}

boost::asio::awaitable<void> HttpApp::start(std::string host, unsigned short port) {
    if (impl_->listener) throw std::logic_error("HTTP server already started");
    auto listener = make_http_listener(*this);
    co_await listener->listen(host, port);
    // Asked of the listener because port 0 lets the system choose one; the Host check needs the
    // real number.
    impl_->port = listener->port();
    // Stored only after listen() succeeded, so a failed start can be tried again.
    impl_->listener = std::move(listener);
}

unsigned short HttpApp::port() const { return impl_->port; }

boost::asio::awaitable<void> HttpApp::stop() {
    // Moved out before the wait, so a second stop() finds nothing to do.
    auto listener = std::move(impl_->listener);
    if (listener) co_await listener->stop();
}

// ---- answering one request ------------------------------------------------

namespace {

bool path_matches(const HttpRoute& route, const std::string& path) {
    // A path shorter than the prefix compares as different, and the prefix "/" matches every path.
    if (route.is_static) return path.compare(0, route.path.size(), route.path) == 0;
    return route.path == path;
}

// The query is split off and the path percent-decoded; false for a target
// that is not a path.
bool split_target(HttpRequest& request) {
    std::string_view target = request.target;
    if (target.empty() || target.front() != '/') return false;
    std::size_t q = target.find('?');
    if (q != std::string_view::npos) {
        request.query = std::string(target.substr(q + 1));
        target = target.substr(0, q);
    }
    std::size_t hash = target.find('#');
    if (hash != std::string_view::npos) target = target.substr(0, hash);
    auto decoded = percent_decode(target);
    if (!decoded) return false;
    request.path = std::move(*decoded);
    return true;
}

}  // namespace

boost::asio::awaitable<HttpResponse> HttpApp::handle(HttpRequest& request) {
    Impl& impl = *impl_;
    if (!split_target(request)) co_return HttpResponse::error(400);
    // Which of several Host headers counts is ambiguous (HTTP/1.1 refuses them).
    if (std::ranges::count_if(request.headers.items(), [](const auto& h) { return iequals(h.first, "Host"); }) > 1) {
        co_return HttpResponse::error(400);
    }
    if (!host_allowed(request, impl.port, impl.extra_hosts)) co_return HttpResponse::error(403);

    // Exact paths first; only a path that none of them names falls to the
    // static routes. A path answers just the methods of its own routes.
    const HttpHandler* handler = nullptr;
    bool path_known = false;
    bool path_has_cors = false;
    std::string allowed;
    for (bool static_pass : {false, true}) {
        for (std::size_t i = 0; i < impl.routes.size(); ++i) {
            const HttpRoute& route = impl.routes[i];
            if (route.is_static != static_pass || !path_matches(route, request.path)) continue;
            path_known = true;
            path_has_cors = path_has_cors || route.cors;
            if (!handler && route.method == request.method) handler = &impl.handlers[i];
            if (allowed.find(route.method) == std::string::npos) {
                if (!allowed.empty()) allowed += ", ";
                allowed += route.method;
            }
        }
        if (path_known) break;
    }

    if (request.method == "OPTIONS" && path_has_cors && impl.cors) {
        co_return cors_preflight_reply(*impl.cors, request);
    }
    if (is_cross_site_write(request, impl.cors ? impl.cors->origin : std::string())) {
        co_return HttpResponse::error(403);
    }

    HttpResponse reply;
    if (!path_known) {
        reply = HttpResponse::error(404);
    } else if (!handler) {
        reply = HttpResponse::error(405);
        reply.headers.add("Allow", allowed);
    } else if (request.body_too_large) {
        reply = HttpResponse::json(
            {{"success", false},
             {"error", "Request body is larger than " + std::to_string(kHttpMaxBodySize) + " bytes"}},
            413);
    } else {
        try {
            reply = co_await (*handler)(request);
        } catch (const std::exception& e) {
            logging::get("server")->error("Error handling request {} {}: {}", tarvolin::text::escape_for_log(request.method, 16),
                                          tarvolin::text::escape_for_log(request.path), e.what());
            reply = HttpResponse::error(500);
        }
        if (reply.file) reply = open_file_reply(request, *reply.file);
    }
    for (const auto& [name, value] : impl.reply_headers.items()) reply.headers.set(name, value);
    if (path_has_cors && impl.cors) add_cors_headers(*impl.cors, request, reply);
    co_return reply;
}

}  // namespace tarvolin::http
