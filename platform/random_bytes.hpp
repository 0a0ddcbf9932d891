#pragma once
// The system's cryptographic random source.

#include <span>

namespace tarvolin::platform {

// Fills `out` from the system's cryptographic random source. Throws
// std::runtime_error when the source fails.
void fill_random(std::span<unsigned char> out);

}  // namespace tarvolin::platform
