#include "desktop_app/status_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace tarvolin::desktop {
namespace asio = boost::asio;

std::optional<int> http_get_status(const std::string& host, unsigned short port, const std::string& path,
                                   std::chrono::milliseconds timeout) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::streambuf reply;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    std::optional<int> status;
    boost::system::error_code address_error;
    auto address = asio::ip::make_address(host, address_error);
    if (address_error) return std::nullopt;
    asio::ip::tcp::endpoint endpoint(address, port);

    socket.async_connect(endpoint, [&](boost::system::error_code ec) {
        if (ec) return;
        asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            asio::async_read_until(socket, reply, "\r\n", [&](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                std::istream line(&reply);
                std::string version;
                int code = 0;
                if (line >> version >> code && version.rfind("HTTP/", 0) == 0) status = code;
            });
        });
    });
    io.run_for(timeout);
    return status;
}

}  // namespace tarvolin::desktop
