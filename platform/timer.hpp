#pragma once
// The system timer's resolution.

namespace tarvolin::platform {

// Raises the system timer resolution to 1 ms for the rest of the process, once.
// Errors are ignored. Linux timers are already fine-grained: a no-op there.
void raise_timer_resolution_once();

}  // namespace tarvolin::platform
