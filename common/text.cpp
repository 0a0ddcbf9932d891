#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tarvolin::text {
namespace {

bool is_continuation(Byte b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at bytes[pos], or 0.
std::size_t sequence_length(ByteView bytes, std::size_t pos) {
    const Byte b0 = bytes[pos];
    const std::size_t left = bytes.size() - pos;
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    Byte lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which fit in
    // one byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;         // overlong
        if (b0 == 0xED) hi = 0x9F;         // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;         // overlong
        if (b0 == 0xF4) hi = 0x8F;         // above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the input counts as
    // malformed.
    if (left < n) return 0;
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    if (bytes[pos + 1] < lo || bytes[pos + 1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (!is_continuation(bytes[pos + i])) return 0;
    return n;
}

std::string describe_bad_byte(ByteView bytes, std::size_t pos) {
    char buf[96];
    // The position is that of the sequence's first byte, even if a later byte broke it: 41 E2 28
    // reports 0xe2 at position 1.
    std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at position %zu", bytes[pos], pos);
    return buf;
}

}  // namespace

bool is_valid_utf8(ByteView bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = sequence_length(bytes, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string decode_utf8_strict(ByteView bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = sequence_length(bytes, pos);
        if (n == 0) throw Utf8Error(describe_bad_byte(bytes, pos));
        pos += n;
    }
    return std::string(as_text(bytes));
}

std::string decode_utf8_lenient(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = sequence_length(bytes, pos);
        // Only the lead byte is skipped, so valid text right after it survives: E2 28 yields "(".
        if (n == 0) {
            ++pos;  // a continuation byte is never a valid start, so dropping
            continue;  // one byte at a time drops the whole bad sequence
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + pos), n);
        pos += n;
    }
    return out;
}

namespace {
// Byte offsets at which the characters of `text` start.
std::vector<std::size_t> character_starts(std::string_view text) {
    const ByteView bytes = as_bytes(text);
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < bytes.size();) {
        starts.push_back(pos);
        const std::size_t n = sequence_length(bytes, pos);
        // A malformed byte counts as one character, which also keeps the loop moving.
        pos += n == 0 ? 1 : n;
    }
    return starts;
}
}  // namespace

std::string mask_key(std::string_view key) {
    const std::vector<std::size_t> starts = character_starts(key);
    // Short keys get a fixed mask, which shows neither their characters nor their length. For
    // "abcdefgh" the fourth start from the end is 4, giving "***efgh".
    if (starts.size() <= 4) return "****";
    return "***" + std::string(key.substr(starts[starts.size() - 4]));
}

std::string format_number(double value) {
    // NaN and infinities must leave here, as their text has no exponent to find below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char sci[64];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    // s is "[-]d[.ddd]e(+|-)XX": the shortest digits that read back exactly.
    const std::size_t e_pos = s.find('e');
    const int exponent = std::stoi(std::string(s.substr(e_pos + 1)));
    // 1e16 stays "1e+16" and 0.00001 stays "1e-05"; exponents from -4 to 15 are written out in
    // full.
    if (exponent < -4 || exponent >= 16) return std::string(s);

    const bool negative = s.front() == '-';
    std::string digits;
    for (char c : s.substr(0, e_pos))
        if (c >= '0' && c <= '9') digits.push_back(c);
    std::string out = negative ? "-" : "";
    if (exponent < 0) {
        // 0.00015 has digits "15" and exponent -4, so three zeros go in between: "0.00015".
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        // 1920 arrives as "1.92e+03": digits "192" are padded to four places, giving "1920.0".
        // Zero becomes "0.0".
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
        // 12.5 arrives as "1.25e+01", so the point goes after two digits.
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    return out;
}

std::string format_bool(bool value) { return value ? "True" : "False"; }

std::string format_optional(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "None";
}

std::string escape_for_log(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars) + 3);
    std::size_t chars = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool starts_char = (byte & 0xC0) != 0x80;
        // Counts only bytes that start a character, so the cut never splits a multi-byte one. Text
        // of exactly max_chars characters gets no "...", and an escape counts as the one character
        // it replaces.
        if (starts_char && chars++ == max_chars) {
            out += "...";
            return out;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Bytes from 0x80 up pass unchanged, keeping multi-byte characters readable; 0x1b
                // becomes \x1b.
                if (byte < 0x20 || byte == 0x7F) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string redact_url(std::string_view url) {
    url = url.substr(0, url.find('?'));
    std::string_view scheme;
    if (auto sep = url.find("://"); sep != std::string_view::npos) {
        scheme = url.substr(0, sep + 3);
        url.remove_prefix(sep + 3);
    }
    std::string_view authority = url.substr(0, url.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    // What follows the application name is a key wherever a service takes one
    // in the path: shown like a key.
    const auto app = url.find('/');
    const auto rest = app == std::string_view::npos ? app : url.find('/', app + 1);
    if (rest == std::string_view::npos || rest + 1 == url.size()) return std::string(scheme) + std::string(url);
    return std::string(scheme) + std::string(url.substr(0, rest + 1)) + mask_key(url.substr(rest + 1));
}

std::string_view redact_host(std::string_view host) {
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return host;
}

}  // namespace tarvolin::text
