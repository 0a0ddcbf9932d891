#pragma once
// The logger of the metadata operations and the text of a caught failure.

#include <string>

#include "common/logging.hpp"

namespace tarvolin::metadata {

// The "server" logger.
const logging::Logger& log();

// The text of the exception being handled; call only inside a catch block.
std::string current_failure();

}  // namespace tarvolin::metadata
