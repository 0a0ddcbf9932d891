// Release accuracy and idle cost of a real MediaSyncBuffer.
//
// Feeds 60 fps video and 48 kHz AAC-sized audio (1024 samples a frame) in real
// time and prints, for delay 0 and 2000 ms, the release error (callback time
// minus due time: at delay 0 frames leave on arrival, at 2000 ms from the
// dispatch thread) and the CPU time an idle started buffer takes per second.
// Targets on an idle machine: p99 <= 1.5 ms, max <= 5 ms, idle <= 1% of a core.
//
//   build/bench/bench_delay_buffer

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "ring_buffer/media_sync_buffer.hpp"

namespace {

using namespace std::chrono_literals;
using tarvolin::buffer::MediaSyncBuffer;
using tarvolin::buffer::Packet;
using tarvolin::buffer::PacketPtr;
using Steady = std::chrono::steady_clock;

// Measures each delay twice with separate buffers. release_errors feeds one in real time from the
// calling thread while its callback logs how late packets come out; idle_cpu_percent then starts
// another, feeds it nothing and reads the process CPU clock. main folds both results into one
// verdict. The error samples are read only after stop(), and the two buffers are never alive
// together.
constexpr auto kFeedTime = 5s;
constexpr auto kIdleTime = 2s;
constexpr auto kVideoInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr auto kAudioInterval = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 48'000);

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Result {
    double p50_ms, p99_ms, max_ms;
    std::size_t frames;
};

Result release_errors(std::int64_t delay_ms) {
    // Frames leave on the feeding thread or the dispatch thread.
    std::mutex mutex;
    std::vector<double> errors;
    errors.reserve(4000);
    const auto delay = std::chrono::milliseconds(delay_ms);
    auto record = [&](const PacketPtr& frame) {
        const auto late = Steady::now() - (*frame->arrival + delay);
        const double error = std::chrono::duration<double, std::milli>(late).count();
        std::lock_guard lock(mutex);
        errors.push_back(error);
    };
    MediaSyncBuffer buffer(120.0, delay_ms, record, record);
    buffer.start();

    const auto video = tarvolin::share_bytes(tarvolin::Bytes(20'000, 0x17));
    const auto keyframe = tarvolin::share_bytes(tarvolin::Bytes(150'000, 0x17));
    const auto audio = tarvolin::share_bytes(tarvolin::Bytes(372, 0xAF));
    const auto begin = Steady::now();
    const auto end = begin + kFeedTime;
    auto next_video = begin, next_audio = begin;
    std::int64_t frame_no = 0;
    while (next_video < end || next_audio < end) {
        const auto next = std::min(next_video, next_audio);
        std::this_thread::sleep_until(next);
        auto frame = std::make_shared<Packet>();
        if (next == next_video) {
            frame->data = (frame_no % 120 == 0) ? keyframe : video;
            frame->pts = frame_no++ * 1000 / 60;
            buffer.enqueue_video(frame);
            next_video += kVideoInterval;
        } else {
            frame->data = audio;
            buffer.enqueue_audio(frame);
            next_audio += kAudioInterval;
        }
    }
    std::this_thread::sleep_for(delay + 50ms);  // the last frames come due
    buffer.stop();
    std::sort(errors.begin(), errors.end());
    if (errors.empty()) return {0, 0, 0, 0};
    auto at = [&](double q) { return errors[std::min(errors.size() - 1, static_cast<std::size_t>(q * errors.size()))]; };
    return {at(0.50), at(0.99), errors.back(), errors.size()};
}

double idle_cpu_percent(std::int64_t delay_ms) {
    MediaSyncBuffer buffer(120.0, delay_ms);
    buffer.start();
    // Keeps the cost of starting the buffer out of the reading.
    std::this_thread::sleep_for(100ms);
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = Steady::now();
    std::this_thread::sleep_for(kIdleTime);
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Steady::now() - wall_before).count();
    buffer.stop();
    // 20 ms of CPU over 2 s of wall time gives 1%.
    return 100.0 * cpu / wall;
}

}  // namespace

int main() {
    std::printf("delay buffer: 60 fps video + 48 kHz AAC frames, %lld s fed per delay\n",
                static_cast<long long>(kFeedTime.count()));
    std::printf("%8s %8s %10s %10s %10s %14s\n", "delay_ms", "frames", "p50_ms", "p99_ms", "max_ms", "idle_cpu_%core");
    bool ok = true;
    for (std::int64_t delay_ms : {0, 2000}) {
        const Result r = release_errors(delay_ms);
        const double idle = idle_cpu_percent(delay_ms);
        std::printf("%8lld %8zu %10.3f %10.3f %10.3f %14.3f\n", static_cast<long long>(delay_ms), r.frames, r.p50_ms,
                    r.p99_ms, r.max_ms, idle);
        ok = ok && r.p99_ms <= 1.5 && r.max_ms <= 5.0 && idle <= 1.0;
    }
    std::printf("targets (p99 <= 1.5 ms, max <= 5 ms, idle <= 1%%): %s\n", ok ? "met" : "NOT met");
    return 0;
}
