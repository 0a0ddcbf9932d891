#pragma once
// Injectable time. Ages, deadlines and back-off use the monotonic clock; the
// wall clock is only for times that are reported. Tests pass a FakeClock.
// Any clock may be read from any thread (FakeClock's counters are atomic);
// none owns anything or throws.

#include <atomic>
#include <chrono>

namespace tarvolin {

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual SteadyTime steady_now() const = 0;
    // Seconds since the Unix epoch.
    virtual double wall_seconds() const = 0;

    // Monotonic time in seconds, convenient for float arithmetic.
    double steady_seconds() const {
        return std::chrono::duration<double>(steady_now().time_since_epoch()).count();
    }
};

class SystemClock final : public Clock {
public:
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    double wall_seconds() const override;
};

// The process-wide real clock.
const Clock& system_clock();

// Starts at an arbitrary fixed point and moves only when told to.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double wall_start = 1'700'000'000.0) : wall_us_(to_us(wall_start)) {}

    SteadyTime steady_now() const override {
        return SteadyTime(std::chrono::microseconds(steady_us_.load()));
    }
    double wall_seconds() const override { return static_cast<double>(wall_us_.load()) / 1e6; }

    // Moves both clocks forward.
    void advance(std::chrono::microseconds step) {
        steady_us_ += step.count();
        wall_us_ += step.count();
    }
    void advance_ms(double ms) { advance(std::chrono::microseconds(static_cast<long long>(ms * 1000.0))); }
    // Steps only the wall clock (as an NTP correction would).
    void step_wall(double seconds) { wall_us_ += to_us(seconds); }

private:
    static long long to_us(double seconds) { return static_cast<long long>(seconds * 1e6); }
    std::atomic<long long> steady_us_{1'000'000'000};
    std::atomic<long long> wall_us_;
};

}  // namespace tarvolin
