#include "server/controller/drain_status.hpp"

#include <algorithm>

namespace tarvolin::controller {

nlohmann::ordered_json drain_status_json(const DrainStatus& drain) {
    // A remaining time left over in a stream that no longer drains is reported as 0.
    return {{"draining", drain.draining}, {"drain_remaining_ms", drain.draining ? drain.remaining_ms : 0}};
}

void add_drain_status(nlohmann::ordered_json& reply, const std::vector<DrainStatus>& drains) {
    DrainStatus all;
    for (const DrainStatus& drain : drains) {
        if (!drain.draining) continue;
        all.draining = true;
        all.remaining_ms = std::max(all.remaining_ms, drain.remaining_ms);
    }
    const nlohmann::ordered_json keys = drain_status_json(all);
    for (const auto& [key, value] : keys.items()) reply[key] = value;
}

}  // namespace tarvolin::controller
