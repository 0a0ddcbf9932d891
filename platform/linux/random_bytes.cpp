/*
 * Fills the whole span from the kernel's random source, going on after partial reads and signal
 * interruptions; an empty span returns at once, other errors throw.
 */
#include "platform/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace tarvolin::platform {

void fill_random(std::span<unsigned char> out) {
    while (!out.empty()) {
        ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system has no random bytes");
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace tarvolin::platform
