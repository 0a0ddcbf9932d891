#pragma once
// One audio or video message of a relay's gathered send.

#include <cstdint>

#include "common/bytes.hpp"

namespace tarvolin {

struct RelayMedia {
    bool video = true;
    SharedBytes data;
    std::int64_t timestamp = 0;
};

}  // namespace tarvolin
