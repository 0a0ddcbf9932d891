/*
 * Meets the console call with an empty body, changing nothing here.
 */
#include "platform/console.hpp"

namespace tarvolin::platform {

void use_utf8_console() {}

}  // namespace tarvolin::platform
