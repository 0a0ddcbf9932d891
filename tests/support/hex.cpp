/*
 * Converts between byte vectors and hex text for tests and joins byte vectors; to_hex output can
 * be fed back to from_hex.
 */
#include "support/hex.hpp"

#include <stdexcept>

namespace tarvolin::test {
namespace {
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}
}  // namespace

Bytes from_hex(std::string_view hex) {
    Bytes out;
    // -1 means that no first digit is waiting; 0 could not, being a digit itself. For "2a", high
    // becomes 2, then 2 * 16 + 10 gives 42. Spaces and newlines are skipped even between the two
    // digits of a pair.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        const int d = digit(c);
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<Byte>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string to_hex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (Byte b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace tarvolin::test
