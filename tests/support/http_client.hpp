#pragma once
// A blocking HTTP/1.1 client for tests against a server on 127.0.0.1.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvolin::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    HeaderList headers;
    std::string body;
    // First value of that header (case-insensitive name).
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    HeaderList headers;       // sent after Host (unless they name Host themselves)
    std::string body;         // sent with Content-Length when not empty or method is POST
    std::string host;         // Host header; empty: "127.0.0.1:<port>"
};

// One request on a fresh connection. Throws on connection failure or time-out.
HttpReply http_call(unsigned short port, const HttpCall& call,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

HttpReply http_get(unsigned short port, const std::string& target, HeaderList headers = {});
HttpReply http_post(unsigned short port, const std::string& target, std::string body, HeaderList headers = {});

// Sends raw bytes and returns everything the server writes until it closes
// the connection or `timeout` passes.
std::string http_raw(unsigned short port, const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace tarvolin::testing
