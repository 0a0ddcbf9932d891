/*
 * Turns 16 random bytes into printable text that fits in an HTTP header.
 */
#include "desktop_app/instance_token.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/random_bytes.hpp"

namespace tarvolin::desktop {

std::string make_instance_token() {
    std::array<unsigned char, 16> bytes{};
    platform::fill_random(bytes);
    std::string token;
    // Two digits per byte keep the length fixed: 10 gives "0a", not "a".
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

}  // namespace tarvolin::desktop
