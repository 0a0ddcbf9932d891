// Life cycle of one publisher connection: the server handshake, the connect
// and disconnect notifications and the clean-up on every way out.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ingest_test_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::ingest;
namespace {

using ::testing::ElementsAre;

// Only the server is started here. Each test opens its own client, because the tests differ in how
// far the handshake gets.
class IngestConnectionTest : public IngestServerTest {
protected:
    void SetUp() override { start_server(); }
    // The server names a peer by address and port, which on the client's side is its local port.
    std::string client_ip(const ScriptedClient& client) {
        return "127.0.0.1:" + std::to_string(client.local_port());
    }
};

struct VersionCase {
    Byte c0;
    bool warns;
};

class HandshakeVersionTest : public IngestConnectionTest, public ::testing::WithParamInterface<VersionCase> {};

// Version 3 is accepted quietly, 0 and 6 only add a warning. In each case the answer has the same
// form and the connection is reported.
TEST_P(HandshakeVersionTest, AnswersWithThePlainHandshakeWhateverTheVersion) {
    ScriptedClient client(port);
    Bytes c0c1(1537);
    c0c1[0] = GetParam().c0;
    // The bytes vary with their position, so an echo that is shifted or filled with a constant
    // would not match.
    for (std::size_t i = 1; i < c0c1.size(); ++i) c0c1[i] = static_cast<Byte>(i * 13 + 1);
    client.send(c0c1);
    // The answer is S0 with 1 byte, then S1 and S2 with 1536 each, 3073 in total.
    const Bytes answer = client.read(3073);
    client.send(Bytes(1536, 0xEE));  // any C2 is accepted

    EXPECT_EQ(answer[0], 3);
    EXPECT_EQ(Bytes(answer.begin() + 1, answer.begin() + 1537), Bytes(1536, 0));
    Bytes expected_s2(c0c1.begin() + 1, c0c1.end());
    // S2 repeats C1 except for bytes 4 to 7, which the server sets to zero.
    std::fill(expected_s2.begin() + 4, expected_s2.begin() + 8, 0);
    EXPECT_EQ(Bytes(answer.begin() + 1537, answer.end()), expected_s2);

    ASSERT_TRUE(recorder.wait_count("connect", 1));
    EXPECT_EQ(recorder.of("connect")[0].stream_id, "stream_1");
    EXPECT_TRUE(log_eventually("Handshake complete with " + client_ip(client)));
    EXPECT_EQ(logs.contains("Unexpected RTMP version: " + std::to_string(GetParam().c0)), GetParam().warns);
    const auto ip = loop.call([&] { return server->_connections().at(0)->stats().client_ip; });
    EXPECT_EQ(ip, client_ip(client));
}

INSTANTIATE_TEST_SUITE_P(Versions, HandshakeVersionTest,
                         ::testing::Values(VersionCase{3, false}, VersionCase{6, true}, VersionCase{0, true}),
                         [](const auto& info) { return "c0_" + std::to_string(info.param.c0); });

TEST_F(IngestConnectionTest, AnswersOnlyOnceAllOfC1HasArrived) {
    ScriptedClient client(port);
    // C0 and C1 together take 1537 bytes. The first send stops at 1001, and the remaining 536
    // complete them.
    client.send(Bytes(1 + 1000, 0x03));
    EXPECT_TRUE(client.silent_for(300ms));
    client.send(Bytes(536, 0x01));
    EXPECT_EQ(client.read(3073).size(), 3073u);
}

TEST_F(IngestConnectionTest, PeerLeavingDuringTheHandshakeIsDisconnectedWithoutConnect) {
    {
        // The client lives only in this block, so its socket closes after S2 has been read and
        // before any C2 is sent.
        ScriptedClient client(port);
        client.send(Bytes(1537, 0x03));
        client.read(3073);
    }
    ASSERT_TRUE(recorder.wait_count("disconnect", 1));
    EXPECT_THAT(recorder.kinds(), ElementsAre("disconnect"));
    // The closing line must be there before the log is copied below, as that copy does not grow.
    EXPECT_TRUE(eventually([&] { return logs.count_containing("Connection closed: 127.0.0.1:") == 1; }));
    const auto lines = logs.messages("rtmp_server");
    // Returns the first line with the given prefix, or end() if there is none. Comparing two such
    // positions then compares the order in which the lines were logged.
    const auto at = [&](const std::string& prefix) {
        return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("Handshake error: End of file"), lines.end());
    EXPECT_LT(at("Handshake error: "), at("Handshake failed"));
    EXPECT_LT(at("Handshake failed"), at("Connection closed: "));
    EXPECT_FALSE(loop.call([&] { return server->stats().start_time.has_value(); }));
}

TEST_F(IngestConnectionTest, FailingOnConnectEndsTheConnectionAndStillDisconnects) {
    recorder.set_throw_on({"connect"});
    ScriptedClient client(port);
    client.handshake();
    EXPECT_TRUE(client.wait_closed());
    ASSERT_TRUE(recorder.wait_count("disconnect", 1));
    // The connect event is recorded even though its callback throws, and the clean-up still
    // reports the disconnect.
    EXPECT_THAT(recorder.kinds(), ElementsAre("connect", "disconnect"));
    EXPECT_TRUE(log_eventually("Connection error: connection to the owner closed"));
    EXPECT_FALSE(logs.contains("Starting message processing. read_chunk_size=128"));
    EXPECT_TRUE(log_eventually("Connection closed: " + client_ip(client)));
}

TEST_F(IngestConnectionTest, FailingOnDisconnectStillClosesTheSocketAndLogsTheEnd) {
    recorder.set_throw_on({"disconnect"});
    ScriptedClient client(port);
    client.handshake();
    ASSERT_TRUE(recorder.wait_count("connect", 1));
    // The port is read while the socket is open, since a closed socket has no local port to ask
    // for.
    const std::string ip = client_ip(client);
    client.close();
    ASSERT_TRUE(recorder.wait_count("disconnect", 1));
    EXPECT_TRUE(log_eventually("Connection closed: " + ip));
    EXPECT_TRUE(logs.contains("Disconnect handler failed for stream_1: connection to the owner closed"));
}

TEST_F(IngestConnectionTest, ConnectionIsNotReportedBeforeItsHandshake) {
    ScriptedClient client(port);
    // The server counts as connected once it holds a connection, even before the handshake, while
    // the connection's own is_connected below stays false.
    ASSERT_TRUE(eventually([&] { return loop.call([&] { return server->is_connected(); }); }));
    EXPECT_TRUE(client.silent_for(200ms));
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(loop.call([&] { return server->_connections().at(0)->stats().is_connected; }));
}

// The connection on its own, so that its task can be cancelled.
TEST(IngestConnectionCancelTest, CancellingTheTaskRunsTheCleanUpAndEndsNormally) {
    // The capture and the recorder come before the loop, so they are destroyed after it; code on
    // its thread writes to both.
    logging::LogCapture logs;
    Recorder recorder;
    LoopThread loop;
    // Port 0 lets the system choose a free port, which is then read back for the client.
    asio::ip::tcp::acceptor acceptor(loop.io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    auto accepted = acceptor.async_accept(asio::use_future);
    ScriptedClient client(port);
    auto conn = std::make_shared<IngestConnection>(accepted.get(), recorder.callbacks(), "stream_7");

    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> ended;
    asio::co_spawn(loop.io, conn->run(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));
    client.handshake();
    ASSERT_TRUE(recorder.wait_count("connect", 1));
    // Waiting for this line makes sure that the cancellation meets the message loop and not the
    // handshake.
    ASSERT_TRUE(eventually([&] { return logs.contains("Starting message processing. read_chunk_size=128"); }));
    // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the
    // coroutine.
    loop.call([&] { cancel.emit(asio::cancellation_type::terminal); });

    auto result = ended.get_future();
    // The wait is bounded, because get() would block forever if the task never ended.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    // A null exception pointer means that run() returned normally: the cancellation ends inside it
    // and is not passed on.
    EXPECT_EQ(result.get(), nullptr);
    EXPECT_THAT(recorder.kinds(), ElementsAre("connect", "disconnect"));
    EXPECT_TRUE(logs.contains("Connection cancelled"));
    EXPECT_TRUE(logs.contains("Connection closed: 127.0.0.1:" + std::to_string(client.local_port())));
    EXPECT_TRUE(client.wait_closed());
    EXPECT_FALSE(loop.call([&] { return conn->is_open(); }));
    // The test gives up its reference on the loop's thread, where the connection did its work.
    loop.call([&] { conn.reset(); });
}

}  // namespace
}  // namespace tarvolin::testing
