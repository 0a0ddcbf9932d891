#pragma once
// One message of a relay's gathered send: an audio or video frame, or a data
// message that travels with the media (on the audio's timeline). A plain
// value, used by one thread at a time; it owns a share of its payload
// (never copied). Nothing here throws.

#include <cstdint>

#include "common/bytes.hpp"
#include "common/medium.hpp"

namespace tarvolin::relay {

struct RelayMedia {
    Medium medium = Medium::video;
    SharedBytes data;
    std::int64_t timestamp = 0;
};

}  // namespace tarvolin::relay
