// The buffer's coordination of its two queues, driven tick by tick on a fake
// clock (no dispatch thread). Without a handoff, what a tick releases goes to
// the callbacks.

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "frames.hpp"
#include "ring_buffer/media_sync_buffer.hpp"

namespace tarvolin::buffer {
namespace {

using test::make_frame;

class MediaSyncBufferManual : public ::testing::Test {
protected:
    FakeClock clock;
    test::Recorder recorder{clock};  // both media, in the order released
    MediaSyncBuffer buffer{120.0, 0, recorder.callback(), recorder.callback(), clock, DispatchMode::manual};

    std::vector<std::string> released() const {
        std::vector<std::string> out;
        for (const auto& r : recorder.releases()) out.push_back(medium_name(r.media_type)[0] + std::to_string(r.pts));
        return out;
    }
};

TEST_F(MediaSyncBufferManual, StartAndStopLogAsTheyShould) {
    logging::LogCapture logs;
    buffer.stop();  // never started: still stops both queues
    buffer.start();
    // A second start on a running buffer logs nothing: the list below holds a single group of
    // three start messages between the two stop groups.
    buffer.start();
    buffer.stop();
    EXPECT_EQ(logs.messages("ring_buffer"),
              (std::vector<std::string>{"DelayQueue stopped", "DelayQueue stopped", "MediaSyncBuffer stopped",
                                        "DelayQueue started", "DelayQueue started",
                                        "MediaSyncBuffer started (single coordinated dispatch)", "DelayQueue stopped",
                                        "DelayQueue stopped", "MediaSyncBuffer stopped"}));
}

TEST_F(MediaSyncBufferManual, RefusedFramesStillGetTheirMediaType) {
    for (bool after_stop : {false, true}) {
        if (after_stop) {
            buffer.start();
            buffer.stop();
        }
        auto video = make_frame(1), audio = make_frame(2);
        auto data = make_frame(3);
        video->media_type = Medium::audio;
        audio->media_type = Medium::video;
        EXPECT_FALSE(buffer.enqueue_video(video));
        EXPECT_FALSE(buffer.enqueue_audio(audio));
        EXPECT_FALSE(buffer.enqueue(Medium::data, data));
        EXPECT_EQ(video->media_type, Medium::video);
        EXPECT_EQ(audio->media_type, Medium::audio);
        EXPECT_EQ(data->media_type, Medium::data);
    }
    EXPECT_FALSE(buffer.enqueue_video(nullptr));
}

TEST_F(MediaSyncBufferManual, EachTickReleasesAllDueVideoBeforeAnyAudio) {
    MediaSyncBuffer delayed(120.0, 100, recorder.callback(), recorder.callback(), clock, DispatchMode::manual);
    delayed.start();
    delayed.enqueue_video(make_frame(1));
    delayed.enqueue_audio(make_frame(1));
    delayed.enqueue_video(make_frame(2));
    delayed.enqueue_audio(make_frame(2));
    delayed.enqueue_video(make_frame(3));
    clock.advance_ms(100);
    delayed.dispatch_once();
    EXPECT_EQ(released(), (std::vector<std::string>{"v1", "v2", "v3", "a1", "a2"}));
}

// With B-frames the last reference frame sent shows after the B-frames that
// follow it in decode order: a skip keeps those (the decoder would have a
// hole before the keyframe it resumes at), then jumps to the keyframe held.
TEST_F(MediaSyncBufferManual, ASkipCompletesThePicturesAlreadySentBeforeItsKeyframe) {
    struct Coded {
        std::int64_t pts;
        std::int32_t composition_ms;
        bool key;
    };
    const Coded stream[] = {{0, 33, true},    {33, 100, false},  {66, 0, false},  {100, 0, false}, {133, 100, false},
                            {166, 0, false},  {200, 0, false},   {233, 33, true}, {266, 100, false}};
    MediaSyncBuffer delayed(120.0, 1000, recorder.callback(), recorder.callback(), clock, DispatchMode::manual);
    delayed.start();
    for (const Coded& coded : stream) {
        auto frame = make_frame(coded.pts);
        frame->composition_ms = coded.composition_ms;
        frame->keyframe = coded.key;
        delayed.enqueue_video(frame);
        clock.advance_ms(33);
    }
    clock.advance_ms(1040 - 33 * 9);  // the first two are due
    delayed.dispatch_once();
    ASSERT_EQ(released(), (std::vector<std::string>{"v0", "v33"}));
    delayed.reset_to_live();
    delayed.dispatch_once();
    EXPECT_EQ(released(), (std::vector<std::string>{"v0", "v33", "v66", "v100", "v233", "v266"}));
}

// Data messages ride with the audio, in order, and count as no frame.
TEST_F(MediaSyncBufferManual, DataMessagesTravelWithTheAudio) {
    MediaSyncBuffer delayed(120.0, 100, recorder.callback(), recorder.callback(), clock, DispatchMode::manual);
    delayed.start();
    delayed.enqueue_audio(make_frame(1));
    delayed.enqueue(Medium::data, make_frame(2));
    delayed.enqueue_audio(make_frame(3));
    clock.advance_ms(100);
    delayed.dispatch_once();
    EXPECT_EQ(released(), (std::vector<std::string>{"a1", "d2", "a3"}));
    EXPECT_EQ(delayed.stats().audio.frames_received, 2);
    EXPECT_EQ(delayed.stats().audio.frames_sent, 2);
}

// What a tick releases goes to the callbacks one frame at a time: one that
// throws costs only its own frame.
TEST_F(MediaSyncBufferManual, AFailingCallbackCostsOnlyItsFrame) {
    logging::LogCapture logs;
    int calls = 0;
    auto failing = [&calls](const PacketPtr&) {
        ++calls;
        throw std::runtime_error("relay gone");
    };
    MediaSyncBuffer delayed(120.0, 100, failing, failing, clock, DispatchMode::manual);
    delayed.start();
    delayed.enqueue_video(make_frame(1));
    delayed.enqueue_video(make_frame(2));
    delayed.enqueue_audio(make_frame(3));
    clock.advance_ms(100);
    delayed.dispatch_once();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(logs.messages("ring_buffer", "ERROR"),
              std::vector<std::string>(3, "Error in frame callback: relay gone"));
    EXPECT_EQ(delayed.stats().video.frames_sent, 2);
    EXPECT_EQ(delayed.stats().audio.frames_sent, 1);
}

TEST_F(MediaSyncBufferManual, BothQueuesSwitchInTheSameTickAndReleaseAtTheNewDelay) {
    buffer.start();
    // Capture begins after start, so only the messages of the delay change are compared, one from
    // each queue.
    logging::LogCapture logs;
    buffer.set_delay_ms(1000);
    EXPECT_EQ(logs.messages("ring_buffer"),
              std::vector<std::string>(2, "Building delay: will switch from 0ms to 1000ms in 1000ms"));
    EXPECT_EQ(buffer.delay_ms(), 0);
    EXPECT_TRUE(buffer.is_buffering());
    buffer.enqueue_video(make_frame(1));
    buffer.enqueue_audio(make_frame(1));
    EXPECT_EQ(released(), (std::vector<std::string>{"v1", "a1"}));  // passed on at once
    // The same two frames are expected a second time after the switch, so their first release must
    // not stay in the record.
    recorder.clear();

    // One millisecond short of the switch: the build still runs, and the held copies stay put.
    clock.advance_ms(999);
    buffer.dispatch_once();
    EXPECT_TRUE(buffer.is_buffering());
    EXPECT_TRUE(released().empty());

    logs.clear();
    clock.advance_ms(1);
    buffer.dispatch_once();
    // At the switch both frames are exactly 1000 ms old, which counts as due and not as already
    // sent, so none is removed.
    EXPECT_EQ(logs.messages("ring_buffer"),
              std::vector<std::string>(2, "Delay buffer ready: switching to 1000ms delay (removed 0 already-sent frames)"));
    EXPECT_EQ(buffer.delay_ms(), 1000);
    EXPECT_FALSE(buffer.is_buffering());
    EXPECT_EQ(released(), (std::vector<std::string>{"v1", "a1"}));  // the same tick already uses the new delay
}

TEST_F(MediaSyncBufferManual, DelayChangesReachBothQueuesAlsoWhenStopped) {
    buffer.set_delay_ms(3000);
    const BufferStats stats = buffer.stats();
    EXPECT_TRUE(stats.video.is_building);
    EXPECT_TRUE(stats.audio.is_building);
    EXPECT_EQ(buffer.delay_ms(), 0);
    // Well past the 3000 ms the build needs, so only the missing start keeps the switch from
    // happening.
    clock.advance_ms(5000);
    buffer.dispatch_once();  // a stopped buffer does not tick
    EXPECT_TRUE(buffer.is_buffering());
}

TEST_F(MediaSyncBufferManual, SkipToLiveAndResetEmptyBothQueues) {
    buffer.start();
    // Build up to an applied delay of 2000 ms first, so that the two frames below are really held
    // when the reset comes.
    buffer.set_delay_ms(2000);
    clock.advance_ms(2000);
    buffer.dispatch_once();
    buffer.enqueue_video(make_frame(1));
    buffer.enqueue_audio(make_frame(1));

    logging::LogCapture logs;
    buffer.reset_to_live();
    EXPECT_EQ(logs.messages("ring_buffer"), std::vector<std::string>(2, "Delay changed to 0ms (skip to live)"));
    EXPECT_EQ(buffer.stats().total_bytes_buffered, 0);
    EXPECT_EQ(buffer.delay_ms(), 0);

    // Gives reset_stats something to clear: a video frame received and sent, a build towards 500
    // ms in progress, and an audio frame that came in during it.
    buffer.enqueue_video(make_frame(2));
    buffer.dispatch_once();
    buffer.set_delay_ms(500);
    buffer.enqueue_audio(make_frame(2));
    buffer.reset_stats();
    const BufferStats stats = buffer.stats();
    // Counts do not go below zero, so a zero sum means that each of them was reset.
    EXPECT_EQ(stats.video.frames_received + stats.video.frames_sent + stats.audio.frames_received, 0);
    EXPECT_EQ(stats.total_bytes_buffered, 0);
    EXPECT_FALSE(stats.is_building);
    // The reset ends the build and drops held frames but does not stop the queues.
    EXPECT_TRUE(stats.video.is_running);
}

// Frames the buffer discards must be freed after it has let go of its own
// lock as well as the queue's: freeing a long queue takes a while.
struct BufferFreeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and get the buffer and
    // clock passed in.
    void (*remove)(MediaSyncBuffer&, FakeClock&);
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const BufferFreeCase& c, std::ostream* os) { *os << c.name; }

class BufferFreesOutsideItsLocks : public ::testing::TestWithParam<BufferFreeCase> {};

TEST_P(BufferFreesOutsideItsLocks, WhenDiscarding) {
    FakeClock clock;
    MediaSyncBuffer buffer(120.0, 0, {}, {}, clock, DispatchMode::manual);
    // Takes the video queue's lock and then the buffer's.
    test::FreeWatch watch([&] { buffer.enqueue_video(make_frame(9)); });
    buffer.start();
    // Starts a build, during which frames are kept for the later switch as well as passed on.
    buffer.set_delay_ms(1000);
    clock.advance_ms(1);
    for (int i = 0; i < 3; ++i) {
        auto frame = watch.frame();
        // At 5000 ms old they are past the 1000 ms being built, so the switch case discards them
        // too.
        frame->arrival = clock.steady_now() - std::chrono::seconds(5);  // older than any delay here
        buffer.enqueue_video(frame);
    }
    GetParam().remove(buffer, clock);
    // Joined before the counters are read, so that they are final.
    watch.join();
    // Checked along with the zero below, which would prove nothing if no frame had been freed.
    EXPECT_EQ(watch.freed.load(), 3);
    EXPECT_EQ(watch.freed_under_lock.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BufferFreesOutsideItsLocks,
    ::testing::Values(BufferFreeCase{"skip_to_live", [](MediaSyncBuffer& b, FakeClock&) { b.set_delay_ms(0); }},
                      BufferFreeCase{"reset_to_live", [](MediaSyncBuffer& b, FakeClock&) { b.reset_to_live(); }},
                      BufferFreeCase{"reset_stats", [](MediaSyncBuffer& b, FakeClock&) { b.reset_stats(); }},
                      BufferFreeCase{"switch",
                                     [](MediaSyncBuffer& b, FakeClock& c) {
                                         // With the 1 ms from the test body this makes 1001 ms
                                         // since the build began, so the next tick switches.
                                         c.advance_ms(1000);
                                         b.dispatch_once();
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin::buffer
