// A StreamRelay on its own, with a fake controller side and a fake link whose
// failed sends leave it connected: what its sends count and when it asks for
// a rebuild. One count for all relays of a controller; only video counts.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "common/log_capture.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

namespace asio = boost::asio;

// The controller as a relay sees it: one target, always wanted.
class FakeHost final : public RelayHost {
public:
    explicit FakeHost(asio::io_context& io) : io_(io) {}

    int rebuilt = 0;

    StoredMessages stored(const std::string&) const override { return {}; }
    bool video_has_keyframes(const std::string&) const override { return false; }
    bool is_twitch_direct() const override { return false; }
    std::optional<RelayDestination> target_for(const std::string&) override {
        return RelayDestination{.endpoint = {.server_url = "rtmp://127.0.0.1/live", .broadcast_key = "k"},
                                .orientation = "horizontal"};
    }
    asio::awaitable<void> clear_way_to(const RelayEndpoint&) override { co_return; }
    bool relay_wanted(const std::string&) const override { return true; }
    bool lost_after_departure(const std::string&) override { return false; }
    void relay_rebuilt() override { ++rebuilt; }
    void frame_sent(const std::string&) override {}
    // The job lives until its task has ended, as the controller keeps it.
    void spawn(asio::awaitable<void> task, std::shared_ptr<RelayJob> job) override {
        auto slot = job ? job->cancellation_slot() : asio::cancellation_slot();
        asio::co_spawn(io_, std::move(task), asio::bind_cancellation_slot(slot, [job](std::exception_ptr) {}));
    }

private:
    asio::io_context& io_;
};

class StreamRelayAlone : public ::testing::Test {
protected:
    StreamRelayAlone() {
        relay->open();
        settle();
        link = std::static_pointer_cast<FakeRelay>(relay->link());
    }
    ~StreamRelayAlone() override {
        relay->cancel_job();
        relay->drop();
        settle();
    }

    void settle() {
        for (int i = 0; i < 50; ++i) {
            io.restart();
            io.poll();
        }
    }
    // One released frame, handed on while the relay is usable.
    void send(Medium medium, bool ok) {
        ASSERT_TRUE(relay->usable());
        link->send_result = ok;
        buffer::Packet frame;
        frame.data = medium == Medium::video ? kKeyFrame : bytes_of({0xAF, 0x01, 0x21});
        frame.media_type = medium;
        frame.keyframe = medium == Medium::video;
        frame.pts = pts += 20;
        relay->forward(frame);
        settle();
    }

    // A link whose failed sends leave it connected, so that the count, not
    // the lost connection, asks for the rebuild.
    static std::shared_ptr<RelayLink> make_link(asio::io_context& io, const RelayEndpoint& target) {
        auto fake = std::make_shared<FakeRelay>(io, target);
        fake->failed_send_disconnects = false;
        return fake;
    }

    asio::io_context io;
    FakeClock clock;
    FakeHost host{io};
    RelayCounters counters;
    RelayTools tools{.io = io, .clock = clock, .relay_factory = make_link, .sleep = nullptr, .retry_longest_seconds = 30.0};
    std::shared_ptr<StreamRelay> relay = std::make_shared<StreamRelay>(host, tools, counters, "stream_1");
    std::shared_ptr<FakeRelay> link;
    std::int64_t pts = 0;
};

TEST_F(StreamRelayAlone, TheTenthFailedVideoSendInARowAsksForOneRebuild) {
    logging::LogCapture logs;
    ASSERT_TRUE(link);
    const char* limit_line = "Video send failed 10 times consecutively, triggering reconnection (stream: stream_1)";

    // A failed audio send waits for video; it never counts, and a success of
    // audio resets nothing.
    send(Medium::audio, false);
    EXPECT_EQ(logs.count_containing(
                  "Audio send failed, but waiting for video failure confirmation (stream: stream_1)"),
              1u);
    for (int i = 0; i < 5; ++i) send(Medium::video, false);
    send(Medium::audio, true);
    send(Medium::audio, false);
    EXPECT_EQ(counters.fail_count, 5);
    // A video send that succeeds starts the count again.
    send(Medium::video, true);
    EXPECT_EQ(counters.fail_count, 0);

    for (int i = 0; i < 9; ++i) send(Medium::video, false);
    EXPECT_EQ(counters.fail_count, 9);
    EXPECT_FALSE(relay->job());
    EXPECT_FALSE(logs.contains(limit_line));
    EXPECT_EQ(link->call_names(), std::vector<std::string>(
                                      {"connect", "audio", "video", "video", "video", "video", "video", "audio",
                                       "audio", "video", "video", "video", "video", "video", "video", "video",
                                       "video", "video", "video"}));

    send(Medium::video, false);
    EXPECT_EQ(logs.count_containing(limit_line), 1u);
    EXPECT_TRUE(logs.contains("Twitch connection lost, attempting to reconnect (stream: stream_1)..."));
    EXPECT_EQ(link->call_names().back(), "reconnect");
    EXPECT_TRUE(logs.contains("Successfully reconnected (stream: stream_1)"));
    EXPECT_EQ(counters.fail_count, 0);  // the rebuild starts the count again
    EXPECT_TRUE(counters.relaying);
    EXPECT_EQ(host.rebuilt, 1);
    EXPECT_EQ(relay->link(), link);
    EXPECT_TRUE(relay->usable());
}

// What a relay keeps while it opens: from the latest keyframe on, never
// more than its caps (then nothing until the next keyframe).
TEST(OpeningBacklog, KeepsFromTheLatestKeyframeWithinItsCaps) {
    const auto frame = [](Medium medium, bool key, std::size_t size) {
        auto packet = std::make_shared<buffer::Packet>();
        packet->media_type = medium;
        packet->keyframe = key;
        packet->data = share_bytes(Bytes(size, 0x01));
        return buffer::PacketPtr(packet);
    };
    struct Case {
        const char* name;
        std::vector<buffer::PacketPtr> frames;
        std::size_t kept;
        bool within_caps;  // what the last keep returned
    };
    const std::size_t big = OpeningBacklog::kMaxBytes / 2;
    const Case cases[] = {
        {"nothing before a keyframe", {frame(Medium::audio, false, 10), frame(Medium::video, false, 10)}, 0, true},
        {"from the keyframe on",
         {frame(Medium::audio, false, 10), frame(Medium::video, true, 10), frame(Medium::audio, false, 10),
          frame(Medium::data, false, 10)},
         3, true},
        {"a later keyframe starts again",
         {frame(Medium::video, true, 10), frame(Medium::video, false, 10), frame(Medium::video, true, 10)}, 1, true},
        {"byte cap",
         {frame(Medium::video, true, big), frame(Medium::video, false, big), frame(Medium::video, false, 10)}, 0,
         false},
        {"waits for the next keyframe after the cap",
         {frame(Medium::video, true, big), frame(Medium::video, false, big), frame(Medium::video, false, 10),
          frame(Medium::audio, false, 10), frame(Medium::video, true, 10)},
         1, true},
    };
    for (const Case& c : cases) {
        OpeningBacklog backlog;
        bool within = true;
        for (const auto& f : c.frames) within = backlog.keep(f);
        EXPECT_EQ(within, c.within_caps) << c.name;
        const auto kept = backlog.take();
        EXPECT_EQ(kept.size(), c.kept) << c.name;
        if (!kept.empty()) EXPECT_TRUE(kept.front()->resumes_video()) << c.name;
        EXPECT_EQ(backlog.size(), 0u) << c.name;
    }
    OpeningBacklog many;
    many.keep(frame(Medium::video, true, 1));
    for (std::size_t i = 1; i < OpeningBacklog::kMaxFrames; ++i) EXPECT_TRUE(many.keep(frame(Medium::audio, false, 1)));
    EXPECT_FALSE(many.keep(frame(Medium::audio, false, 1)));
    EXPECT_EQ(many.size(), 0u);
}

}  // namespace
}  // namespace tarvolin::testing
