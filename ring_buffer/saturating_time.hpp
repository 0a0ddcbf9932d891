#pragma once
// Time-point arithmetic that saturates at the clock's ends instead of
// overflowing: a delay may be any 64-bit number of milliseconds, and a wake-up
// that wrapped into the past would have the dispatch thread spin.
// Free functions of values only: any thread, nothing owned, nothing thrown.

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace tarvolin::buffer {

namespace saturating_detail {

using Rep = Clock::SteadyTime::rep;

// `ms` (negative counts as 0) in clock ticks; false when that overflows.
inline bool ticks_of_ms(std::int64_t ms, Rep& ticks) {
    constexpr Rep per_ms =
        std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::milliseconds(1)).count();
    return !__builtin_mul_overflow(static_cast<Rep>(ms < 0 ? 0 : ms), per_ms, &ticks);
}

inline Clock::SteadyTime at(Rep ticks) { return Clock::SteadyTime(Clock::SteadyTime::duration(ticks)); }

}  // namespace saturating_detail

// `t` plus `ms` milliseconds, or the latest time point when that lies beyond it.
inline Clock::SteadyTime later_by(Clock::SteadyTime t, std::int64_t ms) {
    saturating_detail::Rep step = 0, sum = 0;
    if (!saturating_detail::ticks_of_ms(ms, step) || __builtin_add_overflow(t.time_since_epoch().count(), step, &sum))
        return Clock::SteadyTime::max();
    return saturating_detail::at(sum);
}

// `t` minus `ms` milliseconds, or the earliest time point.
inline Clock::SteadyTime earlier_by(Clock::SteadyTime t, std::int64_t ms) {
    saturating_detail::Rep step = 0, difference = 0;
    if (!saturating_detail::ticks_of_ms(ms, step) ||
        __builtin_sub_overflow(t.time_since_epoch().count(), step, &difference))
        return Clock::SteadyTime::min();
    return saturating_detail::at(difference);
}

// `t` rounded up to the millisecond; the latest time point stays as it is.
inline Clock::SteadyTime ceil_to_ms(Clock::SteadyTime t) {
    if (t > Clock::SteadyTime::max() - std::chrono::milliseconds(1)) return Clock::SteadyTime::max();
    return std::chrono::ceil<std::chrono::milliseconds>(t);
}

}  // namespace tarvolin::buffer
