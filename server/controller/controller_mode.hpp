#pragma once
// The controller's mode, derived from the buffers that run and the target delay.

#include <string>

namespace tarvolin {

inline constexpr const char* MODE_DISCONNECTED = "disconnected";
inline constexpr const char* MODE_LIVE = "live";
inline constexpr const char* MODE_BUILDING_DELAY = "building_delay";
inline constexpr const char* MODE_DELAYED = "delayed";

// "building_delay" while any running buffer builds a delay; otherwise
// "delayed" when the target delay is above 0; otherwise "live" with a
// publisher connected and "disconnected" without.
std::string derive_mode(bool any_running_buffer_building, long long delay_ms, bool connected);

}  // namespace tarvolin
