/*
 * Fills the span piece by piece from the system's preferred generator and throws at the first
 * refusal; an empty span makes no call.
 */
#include "platform/random_bytes.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace tarvolin::platform {

void fill_random(std::span<unsigned char> out) {
    while (!out.empty()) {
        // The system call takes a 32-bit count, so larger spans are split.
        const ULONG chunk = out.size() > 0x10000000 ? 0x10000000 : static_cast<ULONG>(out.size());
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            throw std::runtime_error("the system has no random bytes");
        }
        out = out.subspan(chunk);
    }
}

}  // namespace tarvolin::platform
