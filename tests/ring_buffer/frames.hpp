#pragma once
// Frames and a release recorder shared by the delay buffer tests.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/medium.hpp"
#include "ring_buffer/delay_queue.hpp"
#include "ring_buffer/packet.hpp"

namespace tarvolin::test {

inline std::shared_ptr<buffer::Packet> make_frame(std::int64_t pts, std::size_t size = 100) {
    auto frame = std::make_shared<buffer::Packet>();
    frame->data = share_bytes(Bytes(size, 0xAB));
    frame->pts = pts;
    return frame;
}

// Milliseconds on a clock's monotonic time line.
inline double ms_of(Clock::SteadyTime t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

inline Clock::SteadyTime plus_ms(Clock::SteadyTime t, double ms) {
    return t + std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::duration<double, std::milli>(ms));
}

// "v1" for the video frame with pts 1, "a2", "d3" for audio and data.
inline std::string tag_of(const buffer::Packet& frame) {
    return medium_name(frame.media_type)[0] + std::to_string(frame.pts.value_or(-1));
}

struct Release {
    std::int64_t pts = 0;
    Medium media_type = Medium::video;
    double at_ms = 0;  // clock reading when the callback ran
    const buffer::Packet* frame = nullptr;
};

// Records every frame a callback receives, with the clock reading at that moment.
class Recorder {
public:
    explicit Recorder(const Clock& clock) : clock_(clock) {}

    buffer::FrameCallback callback() {
        return [this](const buffer::PacketPtr& frame) { record(frame); };
    }
    void record(const buffer::PacketPtr& frame) {
        std::lock_guard lock(mutex_);
        releases_.push_back({frame->pts.value_or(-1), frame->media_type, ms_of(clock_.steady_now()), frame.get()});
    }
    // A queue's release step, as its owner runs it: every due frame, recorded.
    void release_due(buffer::DelayQueue& queue) {
        std::vector<buffer::PacketPtr> due;
        queue.drain_ready(due);
        for (const buffer::PacketPtr& frame : due) record(frame);
    }
    std::vector<Release> releases() const {
        std::lock_guard lock(mutex_);
        return releases_;
    }
    std::vector<std::int64_t> pts() const {
        std::vector<std::int64_t> out;
        for (const auto& r : releases()) out.push_back(r.pts);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        releases_.clear();
    }

private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Release> releases_;
};

// Runs operations on other threads to find out whether a lock is free: an
// operation that does not finish in time is blocked by the caller. Blocked
// ones finish once the caller lets go; join() waits for them.
class LockProbe {
public:
    bool finishes(std::function<void()> operation, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([operation = std::move(operation), done = std::move(done)]() mutable {
                operation();
                done.set_value();
            });
        }
        return finished.wait_for(timeout) == std::future_status::ready;
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }
    ~LockProbe() { join(); }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Frames whose payload, when freed, checks that `operation` (which takes the
// locks in question) can run on another thread meanwhile.
class FreeWatch {
public:
    explicit FreeWatch(std::function<void()> operation) : operation_(std::move(operation)) {}

    std::shared_ptr<buffer::Packet> frame() {
        auto frame = std::make_shared<buffer::Packet>();
        frame->data = SharedBytes(new Bytes(10), [this](const Bytes* bytes) {
            if (!probe_.finishes(operation_)) ++freed_under_lock;
            ++freed;
            delete bytes;
        });
        return frame;
    }
    void join() { probe_.join(); }

    std::atomic<int> freed{0};
    std::atomic<int> freed_under_lock{0};

private:
    std::function<void()> operation_;
    LockProbe probe_;
};

}  // namespace tarvolin::test
