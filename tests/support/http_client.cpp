#include "support/http_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarvolin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool same_name(const std::string& a, const std::string& b) { return beast::iequals(a, b); }

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

HttpReply http_call(unsigned short port, const HttpCall& call, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

    http::request<http::string_body> request;
    request.method_string(call.method);
    request.target(call.target);
    request.version(11);
    bool host_given = false;
    // A Host among the caller's headers suppresses the default one; insert below adds and does not
    // replace, so both would be sent otherwise.
    for (const auto& [name, value] : call.headers) host_given = host_given || same_name(name, "Host");
    if (!host_given) request.set(http::field::host, call.host.empty() ? "127.0.0.1:" + std::to_string(port) : call.host);
    for (const auto& [name, value] : call.headers) request.insert(name, value);
    request.body() = call.body;
    // Sets Content-Length from the body. A POST with an empty body thus says Content-Length: 0,
    // while an empty GET carries no length at all.
    if (!call.body.empty() || call.method == "POST") request.prepare_payload();
    request.keep_alive(false);

    beast::error_code ec;
    http::write(stream, request, ec);
    if (ec) throw std::runtime_error("write failed: " + ec.message());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser's default limit to 64 MiB; a larger body makes the read fail and http_call
    // throw.
    parser.body_limit(64 * 1024 * 1024);
    // A reply to HEAD may announce a Content-Length with no body behind it; without skip the
    // parser would wait for those bytes.
    if (call.method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser, ec);
    if (ec) throw std::runtime_error("read failed: " + ec.message());

    HttpReply reply;
    const auto& message = parser.get();
    reply.status = static_cast<int>(message.result_int());
    // Repeated names such as Set-Cookie stay separate entries in the order received.
    for (const auto& field : message) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = message.body();
    // The reply is already complete, so an error from the shutdown is left in ec and ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return reply;
}

HttpReply http_get(unsigned short port, const std::string& target, HeaderList headers) {
    return http_call(port, {"GET", target, std::move(headers), "", ""});
}

HttpReply http_post(unsigned short port, const std::string& target, std::string body, HeaderList headers) {
    return http_call(port, {"POST", target, std::move(headers), std::move(body), ""});
}

std::string http_raw(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(stream, asio::buffer(bytes));
    std::string out;
    char chunk[4096];
    for (;;) {
        beast::error_code ec;
        std::size_t n = stream.read_some(asio::buffer(chunk), ec);
        // Appended before the error is looked at, so the text received so far is kept. Any read
        // error ends the loop, not just the server's close, and none is thrown.
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

}  // namespace tarvolin::testing
