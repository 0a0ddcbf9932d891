/*
 * Gives Linux an empty body, so shared callers need no platform check.
 */
#include "platform/timer.hpp"

namespace tarvolin::platform {

void raise_timer_resolution_once() {}

}  // namespace tarvolin::platform
