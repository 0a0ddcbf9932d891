/*
 * Sends one small HTTP request over a private event loop and parses just the head of the answer.
 * Connect, write and read are chained callbacks, each started by the success of the one before, so
 * an error at any step leaves the result empty. The loop runs on the calling thread under a single
 * time limit that covers the whole chain.
 */
#include "desktop_app/status_probe.hpp"

#include <istream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace tarvolin::desktop {
namespace asio = boost::asio;

namespace {

// The status line and the headers up to the blank line.
std::optional<ProbeReply> parse_head(std::istream& head, const std::string& header_name) {
    std::string version;
    ProbeReply reply;
    // The prefix test turns away servers that speak another protocol, even if a number follows
    // their first word.
    if (!(head >> version >> reply.status) || version.rfind("HTTP/", 0) != 0) return std::nullopt;
    std::string line;
    // For "HTTP/1.1 200 OK" the stream now stands before " OK", which would otherwise be read as a
    // header line.
    std::getline(head, line);  // rest of the status line
    // getline drops the "\n" but keeps the "\r", so the blank line that ends the head arrives as
    // "\r".
    while (std::getline(head, line) && line != "\r" && !line.empty()) {
        auto colon = line.find(':');
        if (colon == std::string::npos || header_name.empty()) continue;
        if (!boost::algorithm::iequals(line.substr(0, colon), header_name)) continue;
        // Trimming removes the space after the colon and the trailing "\r". The first matching
        // header wins.
        reply.header = boost::algorithm::trim_copy(line.substr(colon + 1));
        break;
    }
    return reply;
}

}  // namespace

std::optional<ProbeReply> http_probe(const std::string& host, unsigned short port, const std::string& path,
                                     const std::string& header_name, std::chrono::milliseconds timeout) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::streambuf reply;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    std::optional<ProbeReply> result;
    boost::system::error_code address_error;
    auto address = asio::ip::make_address(host, address_error);
    // Only a literal IP address is accepted. A name such as "localhost" ends here, since no lookup
    // is made.
    if (address_error) return std::nullopt;
    asio::ip::tcp::endpoint endpoint(address, port);

    socket.async_connect(endpoint, [&](boost::system::error_code ec) {
        if (ec) return;
        asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            asio::async_read_until(socket, reply, "\r\n\r\n", [&](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                std::istream head(&reply);
                result = parse_head(head, header_name);
            });
        });
    });
    // Returns when the chain has ended or the time is up. The callbacks run nowhere else, so their
    // references to the locals stay valid; those still pending at the deadline are dropped without
    // running.
    io.run_for(timeout);
    return result;
}

std::optional<int> http_get_status(const std::string& host, unsigned short port, const std::string& path,
                                   std::chrono::milliseconds timeout) {
    // The empty header name makes parse_head skip every header comparison.
    auto reply = http_probe(host, port, path, "", timeout);
    if (!reply) return std::nullopt;
    return reply->status;
}

}  // namespace tarvolin::desktop
