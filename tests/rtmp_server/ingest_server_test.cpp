// IngestServer: listening, numbering, statistics and stop.

#include <atomic>

#include <boost/system/system_error.hpp>

#include "ingest_test_harness.hpp"
#include "support/process.hpp"

namespace tarvolin::testing {
using namespace tarvolin::ingest;
namespace {

using ::testing::ElementsAre;

class IngestServerLifecycleTest : public IngestServerTest {
protected:
    wire::ConnectionStats stats() { return loop.call([&] { return server->stats(); }); }
    bool listed() { return loop.call([&] { return server->is_connected(); }); }
    std::vector<std::string> listed_ids() {
        return loop.call([&] {
            std::vector<std::string> ids;
            for (const auto& c : server->_connections()) ids.push_back(c->stream_id());
            return ids;
        });
    }
    std::vector<std::string> connected_ids() {
        std::vector<std::string> ids;
        for (const auto& e : recorder.of("connect")) ids.push_back(e.stream_id);
        return ids;
    }
};

TEST_F(IngestServerLifecycleTest, StreamIdsGoOnAcrossStopAndStart) {
    start_server();
    // The log names the configured port, 0 here, not the one the system picked.
    EXPECT_TRUE(logs.contains("RTMP server started on rtmp://127.0.0.1:0/live"));
    {
        auto a = connected_client();
        // A socket that leaves during its handshake consumes its number too.
        ScriptedClient b(port);
        // One byte is C0 without C1, so this handshake cannot finish: b takes stream_2 but never
        // causes a connect event.
        b.send({0x03});
        // Both must be listed before c connects, so that b surely holds number 2 and c gets 3.
        ASSERT_TRUE(eventually([&] { return listed_ids().size() == 2; }));
        auto c = connected_client();
        EXPECT_THAT(connected_ids(), ElementsAre("stream_1", "stream_3"));
    }
    loop.await(server->stop());
    EXPECT_TRUE(logs.contains("RTMP server stopped"));
    loop.await(server->start());
    // With bind_port 0 the new listener may get a different port, so the old value can't be
    // reused.
    port = loop.call([&] { return server->local_port(); });
    auto d = connected_client();
    EXPECT_THAT(connected_ids(), ElementsAre("stream_1", "stream_3", "stream_4"));
}

TEST_F(IngestServerLifecycleTest, RestartOnTheSamePortWorksAtOnceButASecondListenerFails) {
    IngestConfig config;
    config.bind_port = free_tcp_port();
    // Built by hand because start_server() binds port 0, while this test needs a fixed port to
    // bind again.
    server = std::make_unique<IngestServer>(config, recorder.callbacks());
    loop.await(server->start());
    port = config.bind_port;
    {
        auto client = connected_client();
        client->publish();
        // Stopping closes the server side first, leaving it in TIME_WAIT.
        loop.await(server->stop());
    }
    loop.await(server->start());
    EXPECT_THROW(loop.await(server->start()), boost::system::system_error);
    IngestServer other(config);
    EXPECT_THROW(loop.await(other.start()), boost::system::system_error);
    auto client = connected_client();  // the first listener still serves
    // The first client was stream_1; the two failed starts used up no number.
    EXPECT_EQ(recorder.of("connect").back().stream_id, "stream_2");
}

TEST_F(IngestServerLifecycleTest, StatsOfANewServerAreEmpty) {
    start_server();
    const wire::ConnectionStats s = stats();
    EXPECT_EQ(s, wire::ConnectionStats{});
    EXPECT_FALSE(listed());
}

TEST_F(IngestServerLifecycleTest, StatsKeepTheLeaversBytesButNotTheirFrames) {
    start_server();
    auto first = connected_client();
    auto second = connected_client();
    const std::string second_ip = "127.0.0.1:" + std::to_string(second->local_port());
    first->send_message(6, 9, 1, 0, Bytes(300, 1));
    second->send_message(6, 9, 1, 0, Bytes(10, 2));
    second->send_message(4, 8, 1, 0, Bytes(4, 3));
    ASSERT_TRUE(recorder.wait_count("audio", 1));
    ASSERT_TRUE(recorder.wait_count("video", 2));
    const wire::ConnectionStats both = stats();
    EXPECT_EQ(both.packets_received, 3u);
    EXPECT_EQ(both.video_frames, 2u);
    EXPECT_EQ(both.client_ip, second_ip);

    second->close();  // the latest handshake's publisher leaves
    ASSERT_TRUE(recorder.wait_count("disconnect", 1));
    const wire::ConnectionStats after = stats();
    EXPECT_EQ(after.packets_received, 3u);
    EXPECT_EQ(after.bytes_received, 314u);
    EXPECT_EQ(after.video_frames, 1u);
    EXPECT_EQ(after.audio_frames, 0u);
    EXPECT_EQ(after.client_ip, second_ip);
    EXPECT_TRUE(after.is_connected);

    wire::ConnectionStats copy = stats();
    copy.packets_received = 999;
    EXPECT_EQ(stats().packets_received, 3u);
}

TEST_F(IngestServerLifecycleTest, ANewPeriodStartsWhenAllHaveLeft) {
    start_server();
    {
        auto client = connected_client();
        client->send_message(6, 9, 1, 0, Bytes(50, 1));
        ASSERT_TRUE(recorder.wait_count("video", 1));
    }
    ASSERT_TRUE(recorder.wait_count("disconnect", 1));
    EXPECT_FALSE(listed());
    EXPECT_EQ(stats().packets_received, 1u);

    ScriptedClient next(port);
    ASSERT_TRUE(eventually([&] { return listed(); }));
    wire::ConnectionStats fresh = stats();
    EXPECT_EQ(fresh.packets_received, 0u);
    EXPECT_EQ(fresh.bytes_received, 0u);
    EXPECT_FALSE(fresh.start_time.has_value());
    EXPECT_FALSE(fresh.client_ip.has_value());
    EXPECT_TRUE(fresh.is_connected);
    next.handshake();
    ASSERT_TRUE(recorder.wait_count("connect", 2));
    EXPECT_TRUE(stats().start_time.has_value());
}

// The parameter says whether the disconnect callback throws; stopping has to behave the same
// either way.
class StopWhileStreamingTest : public IngestServerLifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopWhileStreamingTest, StopReturnsAndTheDisconnectStillArrives) {
    if (GetParam()) recorder.set_throw_on({"disconnect"});
    start_server();
    auto client = connected_client();
    client->publish();
    std::atomic<bool> streaming{true};
    std::thread publisher([&] {
        const Bytes frame = chunked(6, 9, 1, 0, Bytes(4000, 7));
        // Stopping the server breaks the connection under this loop, and an exception leaving a
        // thread function would terminate the process.
        try {
            while (streaming) client->send(frame);
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(recorder.wait_count("video", 20));
    EXPECT_NO_THROW(loop.await(server->stop(), 5s));
    EXPECT_TRUE(listed_ids().empty());
    EXPECT_TRUE(logs.contains("RTMP server stopped"));
    EXPECT_TRUE(recorder.wait_count("disconnect", 1));
    // This line is expected in the throwing case too: an exception from the callback must not cut
    // the connection's clean-up short.
    EXPECT_TRUE(log_eventually("Connection closed: 127.0.0.1:" + std::to_string(client->local_port())));
    // Cleared before join(), which would otherwise wait for as long as sends still succeed.
    streaming = false;
    publisher.join();
    EXPECT_EQ(recorder.of("disconnect").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(DisconnectHandler, StopWhileStreamingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "throwing" : "quiet"; });

TEST_F(IngestServerLifecycleTest, StopWithoutStartOnlyLogs) {
    server = std::make_unique<IngestServer>(IngestConfig{}, recorder.callbacks());
    loop.await(server->stop());
    loop.await(server->stop());
    // Each stop() logs, even with no listener running.
    EXPECT_EQ(logs.count_containing("RTMP server stopped"), 2u);
    EXPECT_EQ(loop.call([&] { return server->local_port(); }), 0u);
}

TEST_F(IngestServerLifecycleTest, DestroyingTheServerSilencesItsConnections) {
    start_server();
    auto client = connected_client();
    // Destroyed without stop(), on the loop. TearDown() then finds a null pointer and skips its
    // own stop.
    loop.call([&] { server.reset(); });
    EXPECT_TRUE(client->wait_closed());
    // Waiting for the close to be logged gives the check below its meaning: the connection has
    // ended, and still no disconnect was reported.
    EXPECT_TRUE(log_eventually("Connection closed: 127.0.0.1:" + std::to_string(client->local_port())));
    EXPECT_TRUE(recorder.of("disconnect").empty());
}

}  // namespace
}  // namespace tarvolin::testing
