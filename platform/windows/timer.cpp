#include "platform/timer.hpp"

#include <windows.h>
#include <timeapi.h>

#include <mutex>

namespace tarvolin::platform {

void raise_timer_resolution_once() {
    // Timers and sleeps otherwise tick at about 15.6 ms, too coarse for pacing frames.
    static std::once_flag once;
    std::call_once(once, [] { ::timeBeginPeriod(1); });
}

}  // namespace tarvolin::platform
