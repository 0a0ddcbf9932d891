#pragma once
// Byte vectors written as hex in tests: "02 000000 000004" (spaces ignored).

#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tarvolin::test {

// Throws std::invalid_argument on a non-hex digit or an odd digit count.
Bytes from_hex(std::string_view hex);

// Lower-case hex pairs separated by single spaces (readable test failures).
std::string to_hex(ByteView bytes);

}  // namespace tarvolin::test
