#pragma once
// The controller's mode, derived from the buffers that run and the target delay.

#include <string>

namespace tarvolin::controller {

inline constexpr const char* kModeDisconnected = "disconnected";
inline constexpr const char* kModeLive = "live";
inline constexpr const char* kModeBuildingDelay = "building_delay";
inline constexpr const char* kModeDelayed = "delayed";

// "disconnected" without a publisher connected; otherwise "building_delay"
// while any running buffer builds a delay, "delayed" when the target delay is
// above 0, else "live".
std::string derive_mode(bool any_running_buffer_building, long long delay_ms, bool connected);

}  // namespace tarvolin::controller
