// The Windows build has no TLS: an rtmps:// target fails at once with a clear reason.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rtmp_server/relay/relay_transport.hpp"

namespace tarvolin::relay {
namespace {

namespace asio = boost::asio;

TEST(WindowsRelay, RtmpsTargetIsRefusedBeforeAnyConnection) {
    asio::io_context io;
    // A listener that must never see a connection.
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    auto transport = RelayTransport::create(io.get_executor(), {.tls = true, .ca_file = {}});
    std::string error;
    asio::co_spawn(io, transport->open("127.0.0.1", listener.local_endpoint().port(), std::chrono::seconds(5)),
                   [&](std::exception_ptr e) {
                       try {
                           if (e) std::rethrow_exception(e);
                       } catch (const std::exception& failure) {
                           error = failure.what();
                       }
                   });
    io.run();
    EXPECT_EQ(error, "rtmps:// is not supported in this build");
    listener.non_blocking(true);
    boost::system::error_code ec;
    asio::ip::tcp::socket peer(io);
    listener.accept(peer, ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace tarvolin::relay
