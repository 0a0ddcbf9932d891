/*
 * Picks one mode by precedence: with delay_ms at 5000 and nobody connected it is still
 * MODE_DELAYED.
 */
#include "server/controller/controller_mode.hpp"

namespace tarvolin {

std::string derive_mode(bool any_running_buffer_building, long long delay_ms, bool connected) {
    if (any_running_buffer_building) return MODE_BUILDING_DELAY;
    if (delay_ms > 0) return MODE_DELAYED;
    return connected ? MODE_LIVE : MODE_DISCONNECTED;
}

}  // namespace tarvolin
