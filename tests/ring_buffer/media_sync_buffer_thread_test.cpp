// What only the real dispatch thread shows: its name and number, stop with a
// blocked callback, restart while an old thread is still busy, callbacks with
// no lock held, errors that must not end the loop, and no futile wakes.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "frames.hpp"
#include "ring_buffer/media_sync_buffer.hpp"
#include "support/process.hpp"

namespace tarvolin::buffer {
namespace {

using namespace std::chrono_literals;
using test::make_frame;

const char* const kThreadName = "MediaSync-Dispa";  // "MediaSync-Dispatch" cut by the kernel

int dispatch_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == kThreadName) ++count;
    }
    return count;
}

std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Holds every callback that enters it until opened.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cond_.notify_all();
        cond_.wait(lock, [this] { return open_; });
    }
    bool someone_waiting(std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, timeout, [this] { return waiting_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int waiting_ = 0;
    bool open_ = false;
};

// A delay of 1 ms: frames then leave from the dispatch thread, not on arrival.
constexpr std::int64_t kDispatched = 1;

TEST(MediaSyncBufferThread, OneNamedThreadPerStartedBuffer) {
    ASSERT_EQ(dispatch_threads(), 0);
    std::mutex mutex;
    std::vector<std::string> names;
    MediaSyncBuffer buffer(120.0, kDispatched, [&](const PacketPtr&) {
        std::lock_guard lock(mutex);
        names.push_back(current_thread_name());
    });
    buffer.start();
    buffer.start();
    EXPECT_TRUE(testing::eventually([] { return dispatch_threads() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dispatch_threads(), 1);
    buffer.enqueue_video(make_frame(1));
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mutex);
        return !names.empty();
    }));
    EXPECT_EQ(names, std::vector<std::string>{kThreadName});

    buffer.stop();
    // Joined, but the kernel can list an ended thread for a moment longer.
    EXPECT_TRUE(testing::eventually([] { return dispatch_threads() == 0; }, 1000ms));
    buffer.start();
    EXPECT_TRUE(testing::eventually([] { return dispatch_threads() == 1; }));
    buffer.stop();
}

TEST(MediaSyncBufferThread, StopReturnsAfterTheJoinTimeoutWhenACallbackBlocks) {
    Gate gate;
    logging::LogCapture logs;
    MediaSyncBuffer buffer(120.0, kDispatched, [&](const PacketPtr&) { gate.pass(); });
    buffer.start();
    buffer.enqueue_video(make_frame(1));
    ASSERT_TRUE(gate.someone_waiting());

    const auto before = std::chrono::steady_clock::now();
    buffer.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_EQ(logs.count_containing("Dispatch thread still in a frame callback after 2000ms"), 1u);
    EXPECT_TRUE(logs.contains("MediaSyncBuffer stopped"));
    EXPECT_EQ(buffer.stats().video.frames_buffered, 0);

    gate.open();
    EXPECT_TRUE(testing::eventually([] { return dispatch_threads() == 0; }));
}

TEST(MediaSyncBufferThread, RestartWhileAnOldThreadIsBusyKeepsOneReleaser) {
    Gate gate;
    std::atomic<int> inside{0}, most_inside{0}, calls{0};
    std::mutex mutex;
    std::vector<std::thread::id> releasers;
    MediaSyncBuffer buffer(120.0, kDispatched, [&](const PacketPtr& frame) {
        const int now_inside = ++inside;
        int seen = most_inside.load();
        while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) {}
        {
            std::lock_guard lock(mutex);
            releasers.push_back(std::this_thread::get_id());
        }
        if (frame->pts == 1) gate.pass();
        ++calls;
        --inside;
    });
    buffer.start();
    buffer.enqueue_video(make_frame(1));
    ASSERT_TRUE(gate.someone_waiting());
    buffer.stop();  // gives up after 2 s; the old thread stays inside the callback

    buffer.start();
    EXPECT_TRUE(testing::eventually([] { return dispatch_threads() == 2; }));
    buffer.enqueue_video(make_frame(2));
    buffer.enqueue_video(make_frame(3));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 0);  // the new thread waits for the old one

    gate.open();
    ASSERT_TRUE(testing::eventually([&] { return calls.load() == 3; }));
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_TRUE(testing::eventually([] { return dispatch_threads() == 1; }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(releasers.size(), 3u);
        EXPECT_NE(releasers[1], releasers[0]);
        EXPECT_EQ(releasers[2], releasers[1]);
    }
    buffer.stop();
    EXPECT_TRUE(testing::eventually([] { return dispatch_threads() == 0; }, 1000ms));
}

// Every public operation must be usable from another thread while a callback
// runs; with a buffer or queue lock held during the callback they would hang.
TEST(MediaSyncBufferThread, CallbacksRunWithNoLockHeld) {
    test::LockProbe lock_probe;
    std::atomic<int> probes{0}, blocked{0};
    MediaSyncBuffer* self = nullptr;
    auto probe = [&](const PacketPtr&) {
        const bool finished = lock_probe.finishes([&] {
            (void)self->stats();
            (void)self->is_buffering();
            self->set_delay_ms(self->delay_ms());
            self->enqueue_audio(make_frame(99));
        });
        if (!finished) ++blocked;
        ++probes;
    };
    MediaSyncBuffer buffer(120.0, kDispatched, probe, {});
    self = &buffer;
    buffer.start();
    buffer.enqueue_video(make_frame(1));  // released on the dispatch thread
    ASSERT_TRUE(testing::eventually([&] { return probes.load() == 1; }));
    buffer.set_delay_ms(0);
    buffer.enqueue_video(make_frame(2));  // released on arrival, on this thread
    buffer.set_delay_ms(60'000);
    buffer.enqueue_video(make_frame(3));  // passed on, on this thread
    // Frame 2 leaves from the dispatch thread instead when it arrives while a
    // tick collects its batch: either way each callback runs unlocked.
    EXPECT_TRUE(testing::eventually([&] { return probes.load() == 3; }));
    EXPECT_EQ(blocked.load(), 0);
    lock_probe.join();
    buffer.stop();
}

// A clock that fails a few times when read on the dispatch thread.
class FailingClock final : public Clock {
public:
    mutable std::atomic<int> failures_left{0};
    SteadyTime steady_now() const override {
        if (current_thread_name() == kThreadName && failures_left.load() > 0) {
            --failures_left;
            throw std::runtime_error("clock failure");
        }
        return system_clock().steady_now();
    }
    double wall_seconds() const override { return system_clock().wall_seconds(); }
};

TEST(MediaSyncBufferThread, DispatchLoopLogsAnErrorOnceAndGoesOn) {
    FailingClock clock;
    std::atomic<int> released{0};
    logging::LogCapture logs;
    MediaSyncBuffer buffer(120.0, kDispatched, [&](const PacketPtr&) { ++released; }, {}, clock);
    clock.failures_left = 5;
    buffer.start();
    ASSERT_TRUE(testing::eventually([&] { return clock.failures_left.load() == 0; }));
    buffer.enqueue_video(make_frame(1));
    EXPECT_TRUE(testing::eventually([&] { return released.load() == 1; }));
    EXPECT_EQ(logs.messages("ring_buffer", "ERROR"), std::vector<std::string>{"Error in dispatch loop: clock failure"});
    buffer.stop();
}

// A frozen fake clock that counts its readings on the dispatch thread: each
// of the thread's wakes reads it.
class CountingClock final : public Clock {
public:
    mutable std::atomic<int> dispatch_reads{0};
    SteadyTime steady_now() const override {
        if (current_thread_name() == kThreadName) ++dispatch_reads;
        return fake.steady_now();
    }
    double wall_seconds() const override { return fake.wall_seconds(); }
    FakeClock fake;
};

// Frames queued behind a front that is due soon bring no wake forward, so
// they must not wake the sleeping thread (one futile wake per frame).
TEST(MediaSyncBufferThread, FramesBehindTheFrontDoNotWakeTheThread) {
    CountingClock clock;
    MediaSyncBuffer buffer(120.0, 900, [](const PacketPtr&) {}, [](const PacketPtr&) {}, clock);
    buffer.start();
    buffer.enqueue_video(make_frame(0));
    buffer.enqueue_audio(make_frame(0));
    // Settled: asleep until the fronts come due, 900 ms of real time away.
    int settled = -1;
    ASSERT_TRUE(testing::eventually([&] {
        const int reads = clock.dispatch_reads.load();
        std::this_thread::sleep_for(30ms);
        if (reads != clock.dispatch_reads.load()) return false;
        settled = reads;
        return true;
    }, 600ms));
    for (int i = 1; i <= 20; ++i) {
        clock.fake.advance_ms(1);
        buffer.enqueue_video(make_frame(i));
        buffer.enqueue_audio(make_frame(i));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock.dispatch_reads.load(), settled);
    buffer.stop();
}

}  // namespace
}  // namespace tarvolin::buffer
