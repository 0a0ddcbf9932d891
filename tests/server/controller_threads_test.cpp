// Four buffers' dispatch threads hand frames to the loop while the loop opens,
// loses, rebuilds and drops relays and changes the delay. Run under TSan.

#include <gtest/gtest.h>

#include "server/controller_harness.hpp"

namespace tarvolin::testing {
namespace {

TEST(ControllerThreads, DispatchThreadsHandOffWhileTheLoopChangesRelays) {
    ControllerHarness::Options options;
    options.own_threads = true;
    options.config.relay_retry_seconds = 0.01;
    options.settings = {{"use_custom_rtmp", true}, {"custom_rtmp_server", "127.0.0.1/live"}, {"custom_stream_key", "k"}};
    ControllerHarness h(options);

    std::vector<std::string> streams;
    int next_id = 1;
    auto add_stream = [&] {
        const std::string id = "stream_" + std::to_string(next_id++);
        h.publish(id, next_id % 2 ? 1280 : 720, next_id % 2 ? 720 : 1280);
        h.video(id, bytes_of({0x17, 0x00, 0x01}), 0);
        h.metadata(id);
        streams.push_back(id);
    };
    for (int i = 0; i < 4; ++i) add_stream();

    const SharedBytes frame = bytes_of({0x27, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03});
    const SharedBytes sound = bytes_of({0xAF, 0x01, 0x21, 0x22});
    std::uint32_t ts = 0;
    for (int round = 0; round < 400; ++round, ts += 5) {
        for (const auto& id : streams) {
            h.video(id, frame, ts);
            h.audio(id, sound, ts);
        }
        if (round % 50 == 10) {
            // A target goes away: the stream's relay is rebuilt.
            if (auto relay = h.relay_of(streams[round % streams.size()])) relay->lose_connection();
        }
        if (round % 100 == 60) {
            // A publisher leaves and comes back as a new stream.
            h.run(h.controller->_on_disconnected(streams.front()));
            streams.erase(streams.begin());
            add_stream();
        }
        if (round % 80 == 40) h.controller->_change_delay(round % 160 == 40 ? 20 : 0);
        h.settle(std::chrono::milliseconds(1));
    }
    h.controller->_change_delay(0);
    h.settle(std::chrono::milliseconds(50));

    std::size_t forwarded = 0;
    for (const auto& relay : h.made) {
        for (const auto& call : relay->calls) forwarded += call.what == "video" && call.data == frame;
    }
    EXPECT_GT(forwarded, 400u);
    for (const auto& id : streams) EXPECT_TRUE(h.relay_of(id)) << id;
    EXPECT_EQ(h.relay_count(), streams.size());
}

}  // namespace
}  // namespace tarvolin::testing
