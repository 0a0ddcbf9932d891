#pragma once
// The OS layer. Each facility has its own header; this one names them all.
// Linux implementations live in platform/linux/, Windows ones in platform/windows/.

#include "platform/paths.hpp"
#include "platform/thread_name.hpp"
#include "platform/timer.hpp"
