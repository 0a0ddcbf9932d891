// The relay's TLS on Windows (SChannel) against a scripted TLS server on the
// host (tests/windows/tls_peer.py, which runs this program): a 1 MiB message
// each way in records and TCP pieces cut anywhere, the server's close_notify,
// and the refusals with the reasons the Linux build gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log_capture.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "rtmp_server/relay/relay_transport.hpp"
#include "rtmp_server/relay_tls_reasons.hpp"

namespace tarvolin::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string(name) + " is not set: run this under tests/windows/tls_peer.py");
    return value;
}

// The port of one of the peer's scripts ("name=port,...").
std::uint16_t peer_port(const std::string& script) {
    std::istringstream list(env("TARVOLIN_TLS_PEER"));
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.starts_with(script + "=")) return static_cast<std::uint16_t>(std::stoi(item.substr(script.size() + 1)));
    }
    throw std::runtime_error("the TLS peer has no script " + script);
}

void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(WindowsRelayTls, SendsAndReadsAMebibyteInPartialRecordsUntilCloseNotify) {
    Bytes message(1u << 20);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<Byte>(i * 7 + (i >> 12));
    // The certificate names both; an address is checked against its IP entry.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto transport = RelayTransport::create(ex, {.tls = true, .ca_file = env("TARVOLIN_TLS_CA")});
            co_await transport->open(host, peer_port("echo"), 10s);
            transport->write(OutgoingMessage(share_bytes(message)));
            co_await transport->drain(30s);
            Bytes back(message.size());
            co_await transport->read_exact(back, 30s);
            EXPECT_TRUE(back == message);
            // The peer's close_notify ends the stream.
            boost::system::error_code end;
            try {
                Byte more[1];
                co_await transport->read_some(more);
            } catch (const boost::system::system_error& e) {
                end = e.code();
            }
            EXPECT_EQ(end, asio::error::eof);
        });
    }
}

// Every rtmps:// target the relay must refuse, with its log line and status.
TEST(WindowsRelayTls, RefusesWithTheReasonsOfTheLinuxBuild) {
    struct Row {
        const char* script;
        bool own_ca;  // trust the test authority (else the system's store)
        const char* reason;
    };
    const Row rows[] = {
        {"echo", false, test::kTlsNotVerified},  // an authority the system does not trust
        {"self-signed", true, test::kTlsNotVerified},
        {"other-host", true, test::kTlsNotVerified},
        {"expired", true, test::kTlsNotVerified},
        {"plain-rtmp", true, test::kTlsNotTls},
        {"close-in-handshake", true, test::kTlsClosedInHandshake},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        logging::LogCapture cap;
        std::string error;
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            RelayOptions options;
            options.ca_file = row.own_ca ? env("TARVOLIN_TLS_CA") : "";
            options.timeouts.tcp_connect = 5;
            RelayForwarder relay(ex, "rtmps://localhost:" + std::to_string(peer_port(row.script)) + "/live", "k", 1,
                                 options);
            EXPECT_FALSE(co_await relay.connect());
            error = relay.last_connection_error().value_or("");
            co_await relay.disconnect();
        });
        EXPECT_EQ(error, row.reason);
        EXPECT_EQ(cap.count_containing(std::string("Failed to connect: ") + row.reason), 1u);
    }
}

}  // namespace
}  // namespace tarvolin::relay
