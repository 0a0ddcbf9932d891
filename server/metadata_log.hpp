#pragma once
// The logger of the metadata operations and the form in which they log names
// that come from the publisher.

#include <string>
#include <string_view>

#include "common/logging.hpp"

namespace tarvolin::metadata {

// The "server" logger.
const logging::Logger& log();

// A peer-supplied name for a log line: control bytes as \xNN, at most 200
// bytes of it, then "...".
std::string loggable_name(std::string_view name);

}  // namespace tarvolin::metadata

namespace tarvolin::metadata {

// The text of the exception being handled; call only inside a catch block.
std::string current_failure();

}  // namespace tarvolin::metadata
