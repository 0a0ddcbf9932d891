#pragma once
// What the status tells of a departed publisher's buffer that still airs
// what it holds: whether it drains and how long it has left.
// A plain value, any thread; owns nothing, throws nothing (the JSON forms
// only what nlohmann-json throws when out of memory).

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvolin::controller {

struct DrainStatus {
    bool draining = false;
    std::int64_t remaining_ms = 0;
};

// One stream's keys: "draining" and "drain_remaining_ms".
nlohmann::ordered_json drain_status_json(const DrainStatus& drain);

// The same keys on the whole report: draining while any stream drains, for
// as long as the longest drain has left.
void add_drain_status(nlohmann::ordered_json& reply, const std::vector<DrainStatus>& drains);

}  // namespace tarvolin::controller
