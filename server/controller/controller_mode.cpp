#include "server/controller/controller_mode.hpp"

namespace tarvolin::controller {

std::string derive_mode(bool any_running_buffer_building, long long delay_ms, bool connected) {
    // Without a publisher nothing is live or delayed, whatever delay is set.
    if (!connected) return kModeDisconnected;
    if (any_running_buffer_building) return kModeBuildingDelay;
    return delay_ms > 0 ? kModeDelayed : kModeLive;
}

}  // namespace tarvolin::controller
