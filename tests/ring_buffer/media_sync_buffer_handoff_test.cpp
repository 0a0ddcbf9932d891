// A buffer that releases on its owner's loop: frames due on arrival leave at
// once on the enqueuing thread, the dispatch thread hands each due time's
// frames over as one batch, and neither path overtakes the other.

#include <atomic>
#include <chrono>
#include <mutex>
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

// What reached the owner, in order: "v1" for a frame given to a callback,
// "[v2 a3]" for a batch handed over.
class Owner {
public:
    FrameCallback callback() {
        return [this](const PacketPtr& frame) {
            std::lock_guard lock(mutex_);
            seen_.push_back(test::tag_of(*frame));
            threads_.push_back(std::this_thread::get_id());
        };
    }
    MediaSyncBuffer::ReleaseHandoff handoff() {
        return [this](ReleasedFrames&& frames) {
            std::lock_guard lock(mutex_);
            std::string batch = "[";
            for (const auto* list : {&frames.video, &frames.audio}) {
                for (const auto& frame : *list) {
                    batch += (batch.size() > 1 ? " " : "") + test::tag_of(*frame);
                }
            }
            seen_.push_back(batch + "]");
            if (keep_batches) kept_.push_back(std::move(frames));
        };
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // Batches kept stand for batches still on their way to the loop.
    void deliver_kept() {
        std::lock_guard lock(mutex_);
        kept_.clear();
    }
    bool keep_batches = false;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<std::thread::id> threads_;
    std::vector<ReleasedFrames> kept_;
};

class MediaSyncBufferHandoff : public ::testing::Test {
protected:
    FakeClock clock;
    Owner owner;
    // Live by default; `delay` for a buffer that starts delayed.
    MediaSyncBuffer& make(std::int64_t delay = 0) {
        buffer_ = std::make_unique<MediaSyncBuffer>(120.0, delay, owner.callback(), owner.callback(), clock,
                                                    DispatchMode::manual, owner.handoff());
        return *buffer_;
    }

private:
    std::unique_ptr<MediaSyncBuffer> buffer_;
};

TEST_F(MediaSyncBufferHandoff, LiveFramesLeaveOnArrivalOnTheEnqueuingThreadAndCount) {
    MediaSyncBuffer& buffer = make();
    buffer.start();
    EXPECT_TRUE(buffer.enqueue_video(make_frame(1)));
    EXPECT_TRUE(buffer.enqueue_audio(make_frame(2)));
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"v1", "a2"}));
    EXPECT_EQ(owner.threads(), (std::vector<std::thread::id>(2, std::this_thread::get_id())));
    buffer.dispatch_once();
    EXPECT_EQ(owner.seen().size(), 2u);  // nothing was left for the dispatch
    const BufferStats stats = buffer.stats();
    for (const QueueStats& queue : {stats.video, stats.audio}) {
        EXPECT_EQ(queue.frames_received, 1);
        EXPECT_EQ(queue.frames_sent, 1);
        EXPECT_EQ(queue.frames_buffered, 0);
        EXPECT_EQ(queue.applied_delay_ms, 0);
    }
    buffer.stop();
    EXPECT_FALSE(buffer.enqueue_video(make_frame(3)));
    EXPECT_EQ(owner.seen().size(), 2u);
}

TEST_F(MediaSyncBufferHandoff, NothingLeavesOnArrivalWhileABatchIsOnItsWay) {
    MediaSyncBuffer& buffer = make(100);
    buffer.start();
    buffer.enqueue_video(make_frame(1));
    buffer.enqueue_audio(make_frame(2));
    clock.advance_ms(100);
    owner.keep_batches = true;
    buffer.dispatch_once();
    buffer.set_delay_ms(0);  // skip to live: frames now arrive due
    buffer.enqueue_video(make_frame(3));
    buffer.enqueue_audio(make_frame(4));
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"[v1 a2]"}));  // queued behind the batch
    buffer.dispatch_once();
    owner.deliver_kept();
    buffer.enqueue_video(make_frame(5));  // nothing is out any more
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"[v1 a2]", "[v3 a4]", "v5"}));
    buffer.stop();
}

TEST_F(MediaSyncBufferHandoff, AFrameDueOnArrivalWaitsBehindHeldFramesOfEitherMedium) {
    MediaSyncBuffer& buffer = make(100);
    buffer.start();
    buffer.enqueue_video(make_frame(1));
    clock.advance_ms(100);
    owner.keep_batches = true;
    buffer.dispatch_once();
    buffer.set_delay_ms(0);
    buffer.enqueue_audio(make_frame(2));  // held: the batch is still out
    owner.deliver_kept();
    buffer.enqueue_video(make_frame(3));  // held: audio is queued before it
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"[v1]"}));
    buffer.dispatch_once();
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"[v1]", "[v3 a2]"}));
    buffer.stop();
}

TEST_F(MediaSyncBufferHandoff, FramesPassedThroughDuringABuildStillGoToTheCallbacks) {
    MediaSyncBuffer& buffer = make();
    buffer.start();
    buffer.set_delay_ms(1000);
    buffer.enqueue_video(make_frame(1));
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"v1"}));
    clock.advance_ms(1000);
    buffer.dispatch_once();  // the switch, then the frame again once it is 1000 ms old
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"v1", "[v1]"}));
    buffer.stop();
}

// A frame that waits only because a batch is on its way is due at once: a
// skip to live (here one that ends a build from live) must let it go, not
// drop it, and the output has not jumped, so no cut is counted.
TEST_F(MediaSyncBufferHandoff, ASkipKeepsFramesAlreadyDueAndCountsNoCutWhenNothingWasHeld) {
    MediaSyncBuffer& buffer = make(100);
    buffer.start();
    buffer.enqueue_video(make_frame(1));
    clock.advance_ms(100);
    owner.keep_batches = true;
    buffer.dispatch_once();
    buffer.set_delay_ms(0);
    buffer.set_delay_ms(60'000);
    auto frame = make_frame(2);
    buffer.enqueue_video(frame);  // queued behind the batch, due at the applied delay 0
    buffer.set_delay_ms(0);
    owner.deliver_kept();
    buffer.dispatch_once();
    EXPECT_EQ(owner.seen(), (std::vector<std::string>{"[v1]", "[v2]"}));
    EXPECT_EQ(frame->cuts_before, 0u);
    EXPECT_EQ(buffer.stats().video.frames_sent, 2);
    buffer.stop();
}

// The real-clock batches: each one's pts, in order; whether any frame left
// before its delay had passed.
class RealClockBatches {
public:
    static constexpr auto kDelay = std::chrono::milliseconds(100);

    MediaSyncBuffer::ReleaseHandoff handoff() {
        return [this](ReleasedFrames&& frames) {
            std::vector<std::int64_t> pts;
            for (const auto* list : {&frames.video, &frames.audio}) {
                for (const auto& frame : *list) {
                    if (std::chrono::steady_clock::now() < *frame->arrival + kDelay) early_ = true;
                    pts.push_back(*frame->pts);
                }
            }
            std::lock_guard lock(mutex_);
            batches_.push_back(std::move(pts));
        };
    }
    // Waits for `count` batches, then a little more for any that should not come.
    bool await(std::size_t count) {
        const bool arrived = testing::eventually([&] {
            std::lock_guard lock(mutex_);
            return batches_.size() >= count;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return arrived;
    }
    std::vector<std::vector<std::int64_t>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    bool early() const { return early_; }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::int64_t>> batches_;
    std::atomic<bool> early_{false};
};

// On the real clock: one batch per due time, video and audio due within the
// same millisecond in one batch, none before its time.
TEST(MediaSyncBufferHandoffThread, EachDueMillisecondComesAsOneBatchNeverEarly) {
    using Steady = std::chrono::steady_clock;
    RealClockBatches out;
    MediaSyncBuffer buffer(120.0, RealClockBatches::kDelay.count(), {}, {}, system_clock(), DispatchMode::own_thread,
                           out.handoff());
    buffer.start();
    // Pairs 25 ms apart; in each, the audio frame arrives 0.4 ms after the
    // video frame, inside the same millisecond.
    const auto base = std::chrono::ceil<std::chrono::milliseconds>(Steady::now()) + std::chrono::microseconds(100);
    for (int i = 0; i < 10; ++i) {
        const auto at = base + i * std::chrono::milliseconds(25);
        auto video = make_frame(2 * i), audio = make_frame(2 * i + 1);
        video->arrival = at;
        audio->arrival = at + std::chrono::microseconds(400);
        buffer.enqueue_video(video);
        buffer.enqueue_audio(audio);
    }
    ASSERT_TRUE(out.await(10));
    buffer.stop();
    std::vector<std::vector<std::int64_t>> expected;
    for (int i = 0; i < 10; ++i) expected.push_back({2 * i, 2 * i + 1});
    EXPECT_EQ(out.batches(), expected);
    EXPECT_FALSE(out.early());
}

// The audio frame of a pair arrives after the thread has planned its wake
// for the video frame: the wake moves to take it in, and the pair leaves
// together.
TEST(MediaSyncBufferHandoffThread, AFrameArrivingAfterThePlanJoinsItsWake) {
    RealClockBatches out;
    MediaSyncBuffer buffer(120.0, RealClockBatches::kDelay.count(), {}, {}, system_clock(), DispatchMode::own_thread,
                           out.handoff());
    buffer.start();
    const auto at = std::chrono::steady_clock::now();
    auto video = make_frame(0), audio = make_frame(1);
    video->arrival = at;
    audio->arrival = at + std::chrono::microseconds(400);
    buffer.enqueue_video(video);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread sleeps towards the video's time
    buffer.enqueue_audio(audio);
    ASSERT_TRUE(out.await(1));
    buffer.stop();
    EXPECT_EQ(out.batches(), (std::vector<std::vector<std::int64_t>>{{0, 1}}));
    EXPECT_FALSE(out.early());
}

}  // namespace
}  // namespace tarvolin::buffer
