#include "server/http/http_cors.hpp"

#include <array>
#include <string_view>

#include "server/http/http_text.hpp"

namespace tarvolin::http {

namespace {

constexpr std::array<const char*, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};

// Response headers a page may always read (Fetch standard).
constexpr std::array<const char*, 7> kSafelisted = {"Cache-Control", "Content-Language", "Content-Length",
                                                    "Content-Type", "Expires", "Last-Modified", "Pragma"};

bool is_safelisted(std::string_view name) {
    for (const char* s : kSafelisted) {
        if (iequals(name, s)) return true;
    }
    return false;
}

bool origin_is(const HttpRequest& request, const std::string& origin) {
    auto value = request.headers.get("Origin");
    return value && !origin.empty() && iequals(trim(*value), origin);
}

}  // namespace

bool host_allowed(const HttpRequest& request, unsigned short port, const std::vector<std::string>& extra_hosts) {
    auto host = request.headers.get("Host");
    if (!host) return false;
    std::string_view value = trim(*host);
    const std::string suffix = ":" + std::to_string(port);
    if (value.size() <= suffix.size() || value.substr(value.size() - suffix.size()) != suffix) return false;
    std::string_view name = value.substr(0, value.size() - suffix.size());
    for (const char* allowed : kLoopbackNames) {
        if (iequals(name, allowed)) return true;
    }
    for (const std::string& allowed : extra_hosts) {
        if (iequals(name, allowed)) return true;
    }
    return false;
}

bool is_cross_site_write(const HttpRequest& request, const std::string& own_origin) {
    if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") return false;
    auto fetch_site = request.headers.get("Sec-Fetch-Site");
    if (fetch_site && iequals(trim(*fetch_site), "cross-site")) return true;
    auto origin = request.headers.get("Origin");
    if (!origin) return false;
    if (origin_is(request, own_origin)) return false;
    auto host = request.headers.get("Host");
    return !(host && iequals(trim(*origin), "http://" + std::string(trim(*host))));
}

bool is_preflight(const HttpRequest& request) {
    return request.method == "OPTIONS" && request.headers.contains("Origin") &&
           request.headers.contains("Access-Control-Request-Method");
}

HttpResponse cors_preflight_reply(const CorsRule& rule, const HttpRequest& request) {
    if (!is_preflight(request) || !origin_is(request, rule.origin)) return HttpResponse::error(403);
    HttpResponse reply;
    reply.headers.add("Access-Control-Allow-Origin", rule.origin);
    if (rule.allow_credentials) reply.headers.add("Access-Control-Allow-Credentials", "true");
    auto method = request.headers.get("Access-Control-Request-Method");
    reply.headers.add("Access-Control-Allow-Methods", std::string(trim(*method)));
    auto wanted_headers = request.headers.get("Access-Control-Request-Headers");
    if (wanted_headers && !trim(*wanted_headers).empty()) {
        reply.headers.add("Access-Control-Allow-Headers", std::string(trim(*wanted_headers)));
    }
    reply.headers.set("Content-Length", "0");
    return reply;
}

void add_cors_headers(const CorsRule& rule, const HttpRequest& request, HttpResponse& response) {
    if (!origin_is(request, rule.origin)) return;
    // Gathered before the grants below are set, so those are not listed: Content-Type, ETag and
    // Content-Range give "ETag,Content-Range".
    std::string exposed;
    for (const auto& [name, value] : response.headers.items()) {
        if (is_safelisted(name)) continue;
        if (!exposed.empty()) exposed += ",";
        exposed += name;
    }
    response.headers.set("Access-Control-Allow-Origin", rule.origin);
    if (rule.allow_credentials) response.headers.set("Access-Control-Allow-Credentials", "true");
    if (!exposed.empty()) response.headers.set("Access-Control-Expose-Headers", exposed);
}

}  // namespace tarvolin::http
