#pragma once
// The desktop shell's named logger.

#include "common/logging.hpp"

namespace tarvolin::desktop {

// The desktop shell's logger, "__main__".
inline logging::Logger logger() { return logging::get("__main__"); }

}  // namespace tarvolin::desktop
