#pragma once
// Byte vectors written as hex in tests: "02 000000 000004" (spaces ignored).

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tarvolin::test {

// Throws std::invalid_argument on a non-hex digit or an odd digit count.
Bytes from_hex(std::string_view hex);

// Lower-case hex pairs separated by single spaces (readable test failures).
std::string to_hex(ByteView bytes);

// The pieces one after another.
Bytes cat(std::initializer_list<Bytes> parts);

}  // namespace tarvolin::test
