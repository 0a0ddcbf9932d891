// The relay's connection sequence against a scripted server on loopback: the
// exact bytes of every command, the failure table (each row with its log
// lines and last error), the reply waits, the server's stream id, the
// server's control messages during the connect, and TLS verification.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "relay_test_peer.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "support/hex.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"

namespace tarvolin::relay {
namespace {

using test::from_hex;
using test::PeerScript;
using test::ScriptedRtmpServer;
using test::to_hex;
using C = wire::RtmpConstants;
namespace asio = boost::asio;

constexpr const char* kClosedOnPublish =
    "The target refused the stream: it closed the connection when asked to publish. Check the stream key, and that "
    "the server allows publishing with it";

// The tests compare the returned list as a whole, so an extra, missing or reordered message at
// that level fails them, not just wrong text.
std::vector<std::string> levels(const logging::LogCapture& cap, const std::string& level) {
    return cap.messages("rtmp_server", level);
}

TEST(RelayConnect, WritesThePublishingSequenceByteForByte) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        ScriptedRtmpServer server(ex, PeerScript{});
        auto url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/app/inst";
        auto relay = std::make_shared<RelayForwarder>(ex, url, "key1");
        EXPECT_EQ(relay->_chunk_size(), 128u);
        EXPECT_EQ(relay->_txn_id(), 0);
        EXPECT_TRUE(co_await relay->connect());
        EXPECT_TRUE(relay->is_connected());
        EXPECT_EQ(relay->_chunk_size(), 4096u);
        EXPECT_EQ(relay->_read_chunk_size(), 128u);
        EXPECT_EQ(relay->_txn_id(), 4);
        EXPECT_EQ(relay->reconnect_attempts(), 0);
        EXPECT_FALSE(relay->last_connection_error());
        EXPECT_TRUE(relay->stats.is_connected);
        EXPECT_TRUE(relay->stats.start_time.has_value());
        co_await test::pause_ms(50);

        const auto& m = server.messages();
        EXPECT_EQ(m.size(), 6u);
        if (m.size() != 6) co_return;
        EXPECT_EQ(to_hex(m[0].wire), to_hex(from_hex("02 000000 000004 01 00000000 00001000")));
        EXPECT_EQ(server.command_names(),
                  (std::vector<std::string>{"connect", "releaseStream", "FCPublish", "createStream", "publish"}));

        // connect: chunk stream 3, message stream 0, the object's keys in order.
        const Bytes& connect = m[1].wire;
        EXPECT_EQ(to_hex(ByteView(connect).first(12)),
                  to_hex(test::cat({from_hex("03 000000"),
                                    Bytes{0, Byte(m[1].message.body.size() >> 8), Byte(m[1].message.body.size())},
                                    from_hex("14 00000000")})));
        const Bytes& body = m[1].message.body;
        EXPECT_EQ(to_hex(ByteView(body).first(26)),
                  to_hex(from_hex("02 0007 636f6e6e656374 00 3ff0000000000000 03 0003 617070 02")));
        wire::amf0::Reader r(body);
        r.read_string_strict();
        r.read_number();
        const wire::amf0::Object obj = r.read_object();
        std::vector<std::string> keys;
        for (const auto& [k, v] : obj) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"app", "type", "flashVer", "swfUrl", "tcUrl", "fpad", "capabilities",
                                                  "audioCodecs", "videoCodecs", "videoFunction", "objectEncoding"}));
        EXPECT_EQ(obj.find("app")->as_string(), "app/inst");
        EXPECT_EQ(obj.find("type")->as_string(), "nonprivate");
        EXPECT_EQ(obj.find("flashVer")->as_string(), "FMLE/3.0 (compatible; FMSc/1.0)");
        EXPECT_EQ(obj.find("swfUrl")->as_string(), "rtmp://127.0.0.1/app/inst");  // never a port
        EXPECT_EQ(obj.find("tcUrl")->as_string(), url);
        EXPECT_EQ(*obj.find("fpad"), wire::amf0::Value(false));
        EXPECT_EQ(obj.find("capabilities")->as_number(), 239.0);
        EXPECT_EQ(obj.find("audioCodecs")->as_number(), 3575.0);
        EXPECT_EQ(obj.find("videoCodecs")->as_number(), 252.0);
        EXPECT_EQ(obj.find("videoFunction")->as_number(), 1.0);
        EXPECT_EQ(obj.find("objectEncoding")->as_number(), 0.0);
        EXPECT_NE(to_hex(body).find(to_hex(from_hex("0004 66706164 0100"))), std::string::npos);
        EXPECT_EQ(to_hex(ByteView(body).last(3)), "00 00 09");

        EXPECT_EQ(to_hex(m[2].message.body),
                  to_hex(from_hex("02 000d 72656c6561736553747265616d 00 4000000000000000 05 02 0004 6b657931")));
        EXPECT_EQ(to_hex(m[4].wire),
                  to_hex(from_hex("03 000000 000019 14 00000000 02 000c 63726561746553747265616d 00 4010000000000000 05")));
        // publish on chunk stream 4 and the relay's message stream 1.
        EXPECT_EQ(to_hex(m[5].wire),
                  to_hex(from_hex("04 000000 000022 14 01000000 02 0007 7075626c697368 00 0000000000000000 05 "
                                  "02 0004 6b657931 02 0004 6c697665")));
        co_await relay->disconnect();
    });
    const auto info = levels(cap, "INFO");
    const auto port_line = std::find_if(info.begin(), info.end(), [](const std::string& s) { return s.starts_with("Connecting to 127.0.0.1:"); });
    EXPECT_NE(port_line, info.end());
    for (const char* line : {"Forwarder handshake complete", "Forwarder received command: _result",
                             "Forwarder: connect response received (1 messages)",
                             "Forwarder: createStream response received (1 messages)",
                             "Forwarder received command: onStatus", "Forwarder: publish response received (1 messages)"}) {
        EXPECT_TRUE(cap.contains(line)) << line;
    }
    // Publish.Start ends the publish step at once: one publish line only.
    EXPECT_EQ(cap.count_containing("Forwarder: publish response received"), 1u);
    EXPECT_EQ(cap.count_containing("Connected to Twitch: rtmp://127.0.0.1:"), 1u);
}

// One way for connect() to fail, paired with everything the caller and the log must show for it.
// error_lines is the complete list of ERROR messages in order.
struct FailureRow {
    const char* name;
    // Applied to a default PeerScript, so a row sets only the one thing that departs from a server
    // that accepts the publish.
    std::function<void(PeerScript&)> script;
    const char* last_error;
    std::vector<std::string> error_lines;
    // False for rows whose URL does not lead to the scripted server. The test then swaps the URL
    // and skips the check that the server saw its client close.
    bool opens_tcp = true;
};

class RelayConnectFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(RelayConnectFailure, ReportsTheRowsLinesAndLastError) {
    const auto& row = GetParam();
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        row.script(script);
        ScriptedRtmpServer server(ex, script);
        std::string url = server.url();
        if (!row.opens_tcp) {
            // The port is picked as free and nothing listens on it, so loopback refuses the
            // connection at once.
            const auto closed = testing::free_tcp_port();
            url = "rtmp://127.0.0.1:" + std::to_string(closed) + "/live";
        }
        // Must come after the block above: this row also has opens_tcp false, so its URL has just
        // been set to the closed port and is replaced here.
        if (std::string(row.name) == "port_out_of_range") url = "rtmp://127.0.0.1:70000/live";
        auto relay = std::make_shared<RelayForwarder>(ex, url, "k", 1, test::quick_relay_options());
        EXPECT_FALSE(co_await relay->connect());
        EXPECT_FALSE(relay->is_connected());
        EXPECT_FALSE(relay->stats.is_connected);
        EXPECT_EQ(relay->last_connection_error().value_or("<none>"), row.last_error);
        // Sends are refused without a word.
        EXPECT_FALSE(co_await relay->send_video(share_bytes(from_hex("17 01")), 0));
        // Gives the server time to see the relay's close before client_closed() is asked. A failed
        // connect() must itself release the socket, as the test makes no disconnect() call.
        co_await test::pause_ms(100);
        if (row.opens_tcp && server.connections() > 0) {
            EXPECT_TRUE(server.client_closed());
        }
    });
    EXPECT_EQ(levels(cap, "ERROR"), row.error_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayConnectFailure,
    ::testing::Values(
        FailureRow{"refused", [](PeerScript&) {}, "Connection refused", std::vector<std::string>{"Failed to connect: Connection refused"}, false},
        FailureRow{"port_out_of_range", [](PeerScript&) {}, "port must be 0-65535",
                   std::vector<std::string>{"Failed to connect: port must be 0-65535"}, false},
        FailureRow{"silent_server", [](PeerScript& s) { s.handshake = PeerScript::Handshake::silent; }, "Handshake failed",
                   std::vector<std::string>{"Handshake timeout", "Handshake failed"}},
        FailureRow{"closes_after_s1", [](PeerScript& s) { s.handshake = PeerScript::Handshake::close_after_s1; },
                   "Handshake failed", std::vector<std::string>{"Handshake error: End of file", "Handshake failed"}},
        FailureRow{"connect_error", [](PeerScript& s) { s.connect_reply = "_error"; }, "Connect command failed",
                   std::vector<std::string>{"Connect failed: server returned _error", "Connect command failed"}},
        FailureRow{"connect_unanswered", [](PeerScript& s) { s.connect_reply.clear(); }, "Connect command failed",
                   std::vector<std::string>{"Connect command failed"}},
        FailureRow{"publish_refused_status",
                   [](PeerScript& s) {
                       s.publish_status = wire::amf0::Object{{"level", "error"}, {"code", "NetStream.Publish.BadName"},
                                                             {"description", "Invalid stream key\n"}};
                   },
                   "The target refused the stream (Invalid stream key\\n). Check the stream key",
                   std::vector<std::string>{
                       "Failed to connect: The target refused the stream (Invalid stream key\\n). Check the stream key"}},
        FailureRow{"publish_error_reply", [](PeerScript& s) { s.publish_error_reply = true; },
                   "The target refused the stream (Publishing denied). Check the stream key",
                   std::vector<std::string>{
                       "Failed to connect: The target refused the stream (Publishing denied). Check the stream key"}},
        // nginx's "deny publish": the connection ends, no status comes.
        FailureRow{"publish_closed", [](PeerScript& s) { s.close_on_publish = true; }, kClosedOnPublish,
                   std::vector<std::string>{std::string("Failed to connect: ") + kClosedOnPublish}},
        FailureRow{"create_stream_error", [](PeerScript& s) { s.create_stream_error = true; }, "No streams left",
                   std::vector<std::string>{"Failed to connect: No streams left"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayConnect, SilentServerTimesOutAfterTenSeconds) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        script.handshake = PeerScript::Handshake::silent;
        ScriptedRtmpServer server(ex, script);
        // Built without options, unlike the table's silent_server row, so this measures the
        // relay's default handshake deadline.
        RelayForwarder relay(ex, server.url(), "k");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await relay.connect());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The lower bound sits just under ten seconds to absorb timer rounding; the upper one
        // leaves room for a loaded machine.
        EXPECT_GE(took, 9.9);
        EXPECT_LT(took, 12.0);
        co_await test::pause_ms(100);
        EXPECT_TRUE(server.client_closed());
    });
    EXPECT_EQ(levels(cap, "ERROR"), (std::vector<std::string>{"Handshake timeout", "Handshake failed"}));
}

TEST(RelayConnect, ServerThatAnswersOnlyConnectKeepsTheWaits) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        // With no stream id the peer leaves createStream unanswered, and with no status it leaves
        // publish unanswered. Only the connect reply is required: connect() still returns true
        // after waiting out the rest.
        script.create_stream_id.reset();
        script.publish_status.reset();
        ScriptedRtmpServer server(ex, script);
        // The fourth argument, 2, is the message stream the relay falls back to when the server
        // gives none.
        RelayForwarder relay(ex, server.url(), "k", 2);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(co_await relay.connect());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 5 s after createStream, 2 s + 5 s after publish.
        EXPECT_GE(took, 11.9);
        // The waits add up to 5 + 2 + 5 = 12 seconds, so the range catches both a skipped wait and
        // an added one.
        EXPECT_LT(took, 14.0);
        const auto* publish = server.command("publish");
        EXPECT_NE(publish, nullptr);
        if (publish) {
            // Bytes 8 to 11 of the wire form are the message stream id: they follow 1 byte of
            // basic header, 3 of timestamp, 3 of length and 1 of type. Little-endian 02 is the
            // constructor's fallback.
            EXPECT_EQ(to_hex(ByteView(publish->wire).subspan(8, 4)), "02 00 00 00");
        }
        co_await relay.disconnect();
    });
    // One timeout for createStream and two for publish, which waits twice when nothing comes. The
    // next check counts the same two publish waits.
    EXPECT_EQ(cap.count_containing("Timeout reading messages, got 0 so far"), 3u);
    EXPECT_EQ(cap.count_containing("Forwarder: publish response received (0 messages)"), 2u);
    EXPECT_TRUE(cap.contains("Forwarder: createStream response received (0 messages)"));
}

TEST(RelayConnect, PublishesOnTheStreamIdTheServerGave) {
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        script.create_stream_id = 7;
        script.answer_release_and_fcpublish = true;  // earlier answers do not end the createStream wait
        ScriptedRtmpServer server(ex, script);
        auto relay = std::make_shared<RelayForwarder>(ex, server.url(), "k", 1, test::quick_relay_options());
        EXPECT_TRUE(co_await relay->connect());
        EXPECT_EQ(relay->publish_stream_id(), 7u);
        EXPECT_TRUE(co_await relay->send_video(share_bytes(from_hex("17 00")), 0));
        co_await relay->disconnect();
        co_await test::pause_ms(50);
        const auto* publish = server.command("publish");
        EXPECT_TRUE(publish && publish->message.header.stream_id == 7);
        const auto video = server.messages_of_type(C::MSG_VIDEO);
        EXPECT_TRUE(video.size() == 1 && video[0].message.header.stream_id == 7);
        const auto* del = server.command("deleteStream");
        EXPECT_TRUE(del && to_hex(del->message.body).ends_with(to_hex(from_hex("00 401c000000000000"))));
    });
}

TEST(RelayConnect, AnswersTheServersWindowMessagesAndAppliesItsChunkSize) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        script.after_handshake = {wire::control_message(C::MSG_WINDOW_ACK_SIZE, wire::window_ack_size_body(2500000)),
                                  wire::control_message(C::MSG_SET_PEER_BW, wire::set_peer_bandwidth_body(2500000, 2)),
                                  wire::control_message(C::MSG_SET_CHUNK_SIZE, wire::set_chunk_size_body(4096))};
        script.reply_chunk_size = 4096;
        ScriptedRtmpServer server(ex, script);
        RelayForwarder relay(ex, server.url(), "k", 1, test::quick_relay_options());
        EXPECT_TRUE(co_await relay.connect());
        EXPECT_EQ(relay._read_chunk_size(), 4096u);
        co_await test::pause_ms(50);
        const auto acks = server.messages_of_type(C::MSG_WINDOW_ACK_SIZE);
        EXPECT_EQ(acks.size(), 2u);
        for (const auto& a : acks) EXPECT_EQ(to_hex(a.wire), to_hex(from_hex("02 000000 000004 05 00000000 002625a0")));
        co_await relay.disconnect();
    });
    EXPECT_TRUE(cap.contains("Forwarder: window ack size 2500000"));
    EXPECT_TRUE(cap.contains("Forwarder: peer bandwidth 2500000"));
    EXPECT_TRUE(cap.contains("Forwarder: server chunk size set to 4096"));
}

TEST(RelayConnect, ReconnectingResetsTheReadChunkSize) {
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        script.after_handshake = {wire::control_message(C::MSG_SET_CHUNK_SIZE, wire::set_chunk_size_body(4096))};
        script.reply_chunk_size = 4096;
        auto server = std::make_unique<ScriptedRtmpServer>(ex, script);
        RelayForwarder relay(ex, server->url(), "k", 1, test::quick_relay_options());
        EXPECT_TRUE(co_await relay.connect());
        EXPECT_EQ(relay._read_chunk_size(), 4096u);
        server->script().after_handshake.clear();
        server->script().reply_chunk_size = 128;
        server->drop();
        co_await test::pause_ms(100);
        EXPECT_TRUE(co_await relay.connect());
        EXPECT_EQ(relay._read_chunk_size(), 128u);
        co_await relay.disconnect();
    });
}

// A server whose reply breaks off in the middle of a chunk fails the attempt
// instead of reading on out of step.
TEST(RelayConnect, ReplyBrokenOffMidChunkFailsTheAttempt) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        // No reply may follow the broken chunk, or its bytes would be taken for the 90 that are
        // outstanding.
        script.connect_reply.clear();
        // A command header announcing 100 bytes, then only 10 of them.
        script.after_handshake = {test::cat({from_hex("03 000000 000064 14 00000000"), Bytes(10, 0x05)})};
        ScriptedRtmpServer server(ex, script);
        RelayOptions o = test::quick_relay_options();
        RelayForwarder relay(ex, server.url(), "k", 1, o);
        EXPECT_FALSE(co_await relay.connect());
        // Differs from the connect_unanswered row, where the peer sends nothing and the error is
        // "Connect command failed". Silence between messages can simply end a wait; silence inside
        // a chunk leaves no known position to resume from.
        EXPECT_EQ(relay.last_connection_error().value_or(""), "timed out in the middle of a chunk");
    });
    EXPECT_TRUE(cap.contains("Failed to connect: timed out in the middle of a chunk"));
}

// The tests share one certificate authority, made once for the suite. The static pointers double
// as the availability flag: they stay null when openssl is absent, and SetUp() then skips each
// test.
class RelayTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testing::find_program("openssl").empty()) return;
        dir_ = new testing::TempDir();
        ca_ = new testing::TestCertificateAuthority(dir_->path());
    }
    static void TearDownTestSuite() {
        // Deleted before the directory that holds its files. Both pointers may be null here, which
        // delete accepts.
        delete ca_;
        delete dir_;
    }
    void SetUp() override {
        if (!ca_) GTEST_SKIP() << "openssl is not installed";
    }
    // Runs one TLS connection attempt and returns its result. `bind` is the address the server
    // listens on and so the host the relay checks the certificate against; `ca_file` is the
    // authority it verifies with, empty for the system store. `error` may be null.
    static bool connect_with(const char* bind, const std::string& ca_file, std::string* error) {
        bool ok = false;
        test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            ScriptedRtmpServer server(ex, PeerScript{}, ScriptedRtmpServer::Tls{ca_->cert_file(), ca_->key_file()}, bind);
            RelayOptions o = test::quick_relay_options();
            o.ca_file = ca_file;
            RelayForwarder relay(ex, server.url(), "k", 1, o);
            // The port must come from the URL and not from a default for the scheme.
            EXPECT_EQ(relay._port(), server.port());
            ok = co_await relay.connect();
            // Read before disconnect(), so the text is the one the attempt itself left behind.
            if (error) *error = relay.last_connection_error().value_or("");
            co_await relay.disconnect();
        });
        return ok;
    }
    static testing::TempDir* dir_;
    static testing::TestCertificateAuthority* ca_;
};
testing::TempDir* RelayTls::dir_ = nullptr;
testing::TestCertificateAuthority* RelayTls::ca_ = nullptr;

TEST_F(RelayTls, PublishesOverTlsWhenTheCertificateVerifies) {
    std::string error;
    EXPECT_TRUE(connect_with("127.0.0.1", ca_->ca_file().string(), &error)) << error;
}

TEST_F(RelayTls, RefusesACertificateTheSystemStoreDoesNotTrust) {
    std::string error;
    // Same certificate and host as the passing test, with only the authority file left out, so the
    // failure can come only from the missing trust.
    EXPECT_FALSE(connect_with("127.0.0.1", "", &error));
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

TEST_F(RelayTls, RefusesACertificateForAnotherHost) {
    std::string error;
    EXPECT_FALSE(connect_with("127.0.0.2", ca_->ca_file().string(), &error));
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarvolin::relay

namespace tarvolin::relay {
namespace {

TEST(RelayConnect, IgnoresASetChunkSizeOutsideTheValidRange) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        PeerScript script;
        script.after_handshake = {wire::control_message(C::MSG_SET_CHUNK_SIZE, wire::set_chunk_size_body(0x80000000)),
                                  wire::control_message(C::MSG_SET_CHUNK_SIZE, wire::set_chunk_size_body(0))};
        ScriptedRtmpServer server(ex, script);
        RelayForwarder relay(ex, server.url(), "k", 1, test::quick_relay_options());
        EXPECT_TRUE(co_await relay.connect());
        EXPECT_EQ(relay._read_chunk_size(), 128u);
        co_await relay.disconnect();
    });
    EXPECT_EQ(cap.count_containing("Ignoring Set Chunk Size"), 2u);
    EXPECT_EQ(cap.count_containing("Forwarder: server chunk size set to"), 0u);
}

// A listener whose accept queue is full drops further SYNs, so a connect
// to it hangs until the relay's own deadline ends it.
TEST(RelayConnect, TcpConnectHasADeadline) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks one and getsockname() below writes it back into
    // addr for the relay's URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Linux still queues a connection with a backlog of 0, so several are opened to be sure that
    // the queue is full.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a filler that finds the queue full would otherwise hang the test
        // in connect().
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // Lets the fillers' handshakes complete first; otherwise the relay could take the free place
    // in the queue and connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string error;
    double took = 0;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RelayOptions o = test::quick_relay_options();
        // In seconds. The check below allows up to 2.0, far less than the kernel spends retrying
        // SYNs by itself.
        o.timeouts.tcp_connect = 0.5;
        RelayForwarder relay(ex, "rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live", "k", 1, o);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await relay.connect());
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        error = relay.last_connection_error().value_or("");
    });
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(error, "Connection timed out");
}

// is_connected() is read by the buffers' dispatch threads while the loop
// connects and disconnects (run under ThreadSanitizer).
TEST(RelayConnect, IsConnectedMayBeReadFromAnotherThread) {
    std::atomic<bool> stop{false};
    std::atomic<int> seen_true{0};
    // Null until the relay exists, so the reader can start first and spin. It holds a bare pointer
    // and does not keep the relay alive; the coroutine's shared_ptr does.
    std::atomic<RelayForwarder*> published{nullptr};
    std::thread reader([&] {
        while (!stop) {
            if (auto* r = published.load()) seen_true += r->is_connected() ? 1 : 0;
        }
    });
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        ScriptedRtmpServer server(ex, PeerScript{});
        auto relay = std::make_shared<RelayForwarder>(ex, server.url(), "k", 1, test::quick_relay_options());
        published = relay.get();
        // Several rounds make the flag change in both directions while the reader is polling.
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(co_await relay->connect());
            // Holds the connected state long enough for the reader to see it, which the final
            // check on seen_true depends on.
            co_await test::pause_ms(20);
            co_await relay->disconnect();
        }
        // The reader is done with the relay before it goes away.
        stop = true;
        reader.join();
    });
    // Reached with the thread still running only if the coroutine ended before its own join.
    // Destroying a joinable std::thread calls std::terminate, which would take down the whole test
    // program.
    if (reader.joinable()) {
        stop = true;
        reader.join();
    }
    // Shows that the reader did overlap a live connection; without that the run would prove
    // nothing about concurrent reads.
    EXPECT_GT(seen_true.load(), 0);
}

}  // namespace
}  // namespace tarvolin::relay
