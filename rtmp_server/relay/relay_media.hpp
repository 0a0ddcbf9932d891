#pragma once
// One audio or video message of a relay's gathered send, or a data message
// that travels with the media. A plain value (the payload shared, never
// copied); nothing here throws.

#include <cstdint>

#include "common/bytes.hpp"

namespace tarvolin {

struct RelayMedia {
    bool video = true;
    SharedBytes data;
    std::int64_t timestamp = 0;
    // An AMF0 data message (type 18) on the audio's timeline; `video` is
    // not looked at.
    bool data_message = false;
};

}  // namespace tarvolin
