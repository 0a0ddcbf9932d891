// Draining a departed publisher's buffer: what is held leaves on schedule,
// then the buffer reports that it is empty, once; a cut ends it at once and
// counts what it discarded. Fake clock, one tick per millisecond.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frames.hpp"
#include "ring_buffer/media_sync_buffer.hpp"
#include "support/process.hpp"

namespace tarvolin::buffer {
namespace {

using test::make_frame;

// What reached the owner, in order: "v3@1200" for a frame released at
// 1200 ms, "drained 0@1500" for the end of the drain.
class Owner {
public:
    explicit Owner(const FakeClock& clock) : clock_(clock), origin_(test::ms_of(clock.steady_now())) {}

    void frame(const PacketPtr& f) { log_.push_back(test::tag_of(*f) + at()); }
    MediaSyncBuffer::DrainedCallback drained() {
        return [this](std::int64_t dropped) { log_.push_back("drained " + std::to_string(dropped) + at()); };
    }
    const std::vector<std::string>& log() const { return log_; }

private:
    std::string at() const { return "@" + std::to_string(static_cast<long>(test::ms_of(clock_.steady_now()) - origin_)); }
    const FakeClock& clock_;
    double origin_;
    std::vector<std::string> log_;
};

class MediaSyncBufferDrain : public ::testing::Test {
protected:
    FakeClock clock;
    Owner owner{clock};
    MediaSyncBuffer buffer{120.0,
                           1000,
                           [this](const PacketPtr& f) { owner.frame(f); },
                           [this](const PacketPtr& f) { owner.frame(f); },
                           clock,
                           DispatchMode::manual,
                           [this](ReleasedFrames&& frames) {
                               for (const auto& f : frames.video) owner.frame(f);
                               for (const auto& f : frames.audio) owner.frame(f);
                           }};

    // One video frame at 0 ms and 400 ms, one audio frame at 200 ms (pts = arrival).
    void publish_and_leave_at(int leave_ms) {
        buffer.start();
        for (int t = 0; t < leave_ms; ++t) tick(t);
    }
    void tick(int t) {
        if (t == 0 || t == 400) buffer.enqueue_video(make_frame(t));
        if (t == 200) buffer.enqueue_audio(make_frame(t));
        buffer.dispatch_once();
        clock.advance_ms(1);
    }
    void ticks_until(int to_ms) {
        while (test::ms_of(clock.steady_now()) - test::ms_of(start_) < to_ms) {
            buffer.dispatch_once();
            clock.advance_ms(1);
        }
    }

    const Clock::SteadyTime start_ = clock.steady_now();
};

TEST_F(MediaSyncBufferDrain, ReleasesOnScheduleThenReportsEmptyOnce) {
    publish_and_leave_at(500);
    buffer.drain(owner.drained());
    EXPECT_TRUE(buffer.is_draining());
    EXPECT_FALSE(buffer.enqueue_video(make_frame(9)));  // the publisher is gone
    ticks_until(3000);
    EXPECT_EQ(owner.log(), (std::vector<std::string>{"v0@1000", "a200@1200", "v400@1400", "drained 0@1400"}));
    EXPECT_FALSE(buffer.is_draining());
    const BufferStats stats = buffer.stats();
    EXPECT_EQ(stats.video.frames_sent, 2);
    EXPECT_EQ(stats.audio.frames_sent, 1);
    EXPECT_EQ(stats.video.frames_dropped + stats.audio.frames_dropped, 0);
}

// The status shows how long a drain has left; a delay change does not move
// its schedule (only a skip to live reaches it).
TEST_F(MediaSyncBufferDrain, TellsWhatIsLeftAndKeepsItsSchedule) {
    EXPECT_EQ(buffer.drain_remaining_ms(), 0);
    publish_and_leave_at(500);
    EXPECT_EQ(buffer.drain_remaining_ms(), 0);  // not draining
    buffer.drain(owner.drained());
    EXPECT_EQ(buffer.drain_remaining_ms(), 900);  // v400 leaves at 1400
    buffer.set_delay_ms(5000);
    EXPECT_FALSE(buffer.is_buffering());
    ticks_until(1200);
    EXPECT_EQ(buffer.drain_remaining_ms(), 200);
    buffer.set_delay_ms(100);
    ticks_until(3000);
    EXPECT_EQ(owner.log(), (std::vector<std::string>{"v0@1000", "a200@1200", "v400@1400", "drained 0@1400"}));
    EXPECT_EQ(buffer.drain_remaining_ms(), 0);
}

TEST_F(MediaSyncBufferDrain, CutShortDropsAndCountsWhatIsLeft) {
    publish_and_leave_at(500);
    buffer.drain(owner.drained());
    ticks_until(1100);
    buffer.cut_drain();
    buffer.cut_drain();  // over already: nothing
    ticks_until(3000);
    EXPECT_EQ(owner.log(), (std::vector<std::string>{"v0@1000", "drained 2@1100"}));
    const BufferStats stats = buffer.stats();
    EXPECT_EQ(stats.video.frames_dropped, 1);
    EXPECT_EQ(stats.audio.frames_dropped, 1);
    EXPECT_EQ(stats.total_bytes_buffered, 0);
}

// A drain has nothing to wait for when nothing is held: it ends at once, on
// the calling thread.
TEST_F(MediaSyncBufferDrain, EndsAtOnceWhenNothingIsHeld) {
    for (bool started : {false, true}) {
        SCOPED_TRACE(started);
        MediaSyncBuffer idle(120.0, 1000, {}, {}, clock, DispatchMode::manual);
        if (started) idle.start();
        std::optional<std::int64_t> dropped;
        idle.drain([&dropped](std::int64_t n) { dropped = n; });
        EXPECT_EQ(dropped, std::optional<std::int64_t>(0));
        EXPECT_FALSE(idle.is_draining());
    }
}

// A build would only hold what is left longer and then repeat it: the drain
// ends it at the applied delay, and what the build already passed on is gone.
TEST_F(MediaSyncBufferDrain, EndsABuildAtTheAppliedDelay) {
    buffer.start();
    buffer.set_delay_ms(3000);
    for (int t = 0; t < 1500; ++t) tick(t);  // v0 passed on at 1000, a200 at 1200, v400 at 1400
    buffer.drain(owner.drained());
    EXPECT_FALSE(buffer.is_buffering());
    ticks_until(6000);
    EXPECT_EQ(owner.log(), (std::vector<std::string>{"v0@1000", "a200@1200", "v400@1400", "drained 0@1500"}));
}

TEST_F(MediaSyncBufferDrain, AStopAbandonsItWithoutReport) {
    publish_and_leave_at(500);
    buffer.drain(owner.drained());
    buffer.stop();
    EXPECT_FALSE(buffer.is_draining());
    buffer.cut_drain();
    EXPECT_TRUE(owner.log().empty());
}

// With its own thread: the report comes on the dispatch thread after the
// last frame was handed over, and the thread then ends.
TEST(MediaSyncBufferDrainThread, ReportsAfterTheLastBatchFromTheDispatchThread) {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::thread::id drained_on;
    MediaSyncBuffer buffer(120.0, 50, {}, {}, system_clock(), DispatchMode::own_thread, [&](ReleasedFrames&& frames) {
        std::lock_guard lock(mutex);
        for (const auto& f : frames.video) seen.push_back("v" + std::to_string(*f->pts));
    });
    buffer.start();
    for (int pts : {1, 2}) buffer.enqueue_video(make_frame(pts));
    buffer.drain([&](std::int64_t dropped) {
        std::lock_guard lock(mutex);
        seen.push_back("drained " + std::to_string(dropped));
        drained_on = std::this_thread::get_id();
    });
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 3;
    }));
    buffer.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"v1", "v2", "drained 0"}));
    EXPECT_NE(drained_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarvolin::buffer
