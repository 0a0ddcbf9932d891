/*
 * Reads wall time as fractional seconds and supplies one shared real clock, created on first use.
 */
#include "common/clock.hpp"

namespace tarvolin {

double SystemClock::wall_seconds() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace tarvolin
