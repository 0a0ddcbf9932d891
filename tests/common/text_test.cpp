#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "support/hex.hpp"

namespace tarvolin::text {
namespace {

using test::from_hex;

struct Utf8Case {
    const char* name;
    const char* hex;
    bool valid;
    const char* lenient;  // what survives the forgiving decode
};

// The forgiving decode drops bad bytes and puts nothing in their place: 61 ff 62 becomes "ab". An
// unfinished sequence does not swallow what follows, so e2 82 41 still yields "A".
const Utf8Case kUtf8Cases[] = {
    {"ascii", "6c697665", true, "live"},
    {"two byte", "c3a9", true, "\xc3\xa9"},
    {"four byte", "f09f8eA5", true, "\xf0\x9f\x8e\xa5"},
    {"invalid start byte", "61ff62", false, "ab"},
    {"lone continuation", "8061", false, "a"},
    {"truncated three byte before ascii", "e28241", false, "A"},
    {"truncated at end", "61e282", false, "a"},
    {"overlong two byte", "c0af61", false, "a"},
    {"overlong three byte", "e080af", false, ""},
    {"surrogate", "eda080", false, ""},
    {"above U+10FFFF", "f4908080", false, ""},
    {"last code point", "f48fbfbf", true, "\xf4\x8f\xbf\xbf"},
    {"valid after invalid keeps both ends", "c3a9fec3a9", false, "\xc3\xa9\xc3\xa9"},
};

TEST(Utf8, StrictAndLenientDecoding) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = from_hex(c.hex);
        EXPECT_EQ(is_valid_utf8(bytes), c.valid);
        EXPECT_EQ(decode_utf8_lenient(bytes), c.lenient);
        // A valid input must come back byte for byte from the strict decode; an invalid one must
        // throw, even where the lenient decode saves part of it.
        if (c.valid) {
            EXPECT_EQ(decode_utf8_strict(bytes), std::string(as_text(bytes)));
        } else {
            EXPECT_THROW(decode_utf8_strict(bytes), Utf8Error);
        }
    }
}

// The error may end up in a log, so its full text is compared: the input's readable part must not
// appear in it. Positions count from 0, so the byte after the six letters of "secret" is at 6.
TEST(Utf8, StrictErrorNamesByteAndPositionOnly) {
    try {
        decode_utf8_strict(as_bytes("secret\xff"));
        FAIL() << "no error";
    } catch (const Utf8Error& e) {
        EXPECT_STREQ(e.what(), "invalid UTF-8 byte 0xff at position 6");
    }
}

// Up to four characters are hidden completely; from five on, the last four show after "***".
// Counting bytes would treat the four-character, 8-byte key as long enough to reveal its end.
TEST(MaskKey, CountsCharactersNotBytes) {
    const struct {
        const char* key;
        const char* masked;
    } cases[] = {
        {"", "****"},
        {"abcd", "****"},
        {"abcde", "***bcde"},
        {"live_123456789", "***6789"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "****"},                        // 4 characters, 8 bytes
        {"x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "***\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // 5 characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(mask_key(c.key), c.masked);
    }
}

TEST(RedactUrl, DropsUserInformationAndQueryAndMasksThePathAfterTheApp) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtmp://H:1935/app", "rtmp://H:1935/app"},
        {"rtmp://H/app?token=secret", "rtmp://H/app"},
        {"rtmps://user:pass@H:443/app/key?x=1", "rtmps://H:443/app/****"},
        {"rtmp://tok@H/app", "rtmp://H/app"},
        {"rtmp://H/app/a@bcdef", "rtmp://H/app/***cdef"},  // an "@" in the path is not user information
        {"rtmp://H/app/live_123456789/more", "rtmp://H/app/***more"},
        {"rtmp://H/app/", "rtmp://H/app/"},
        {"rtmp://H/", "rtmp://H/"},
        {"H:1936", "H:1936"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
    EXPECT_EQ(redact_host("user@H"), "H");
    EXPECT_EQ(redact_host("H"), "H");
}

// The rows fix the switch to exponent form: 1e15 is written out but 1e16 is not, and 0.0001 is but
// 0.00001 is not. Whole numbers keep ".0", negative zero keeps its sign, and exponents have at
// least two digits.
TEST(FormatNumber, ShortestRoundTripInPythonSpelling) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1920.0, "1920.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-5.0, "-5.0"},
        {0.5, "0.5"},
        {1279.9, "1279.9"},
        {0.1 + 0.2, "0.30000000000000004"},
        {29.97002997002997, "29.97002997002997"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_number(c.value), c.text);
    }
}

// A backslash is doubled, so a real line break and a typed "\n" stay distinguishable. The "..."
// comes on top of the limit: six characters cut at 4 give "abcd...", while exactly four stay
// unmarked.
TEST(EscapeForLog, EscapesControlsAndCutsByCharacters) {
    const struct {
        const char* name;
        std::string text;
        std::size_t max_chars;
        const char* escaped;
    } cases[] = {
        {"plain", "live/key", 200, "live/key"},
        {"line breaks cannot forge a second line", "a\n2026-01-01 - x - ERROR - b", 200,
         "a\\n2026-01-01 - x - ERROR - b"},
        {"tab, return, backslash", "a\tb\rc\\d", 200, "a\\tb\\rc\\\\d"},
        {"other controls as hex", std::string("a\x01" "b\x7f", 4), 200, "a\\x01b\\x7f"},
        {"cut after max characters", "abcdef", 4, "abcd..."},
        {"exactly max characters", "abcd", 4, "abcd"},
        {"multi-byte characters count once", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_for_log(c.text, c.max_chars), c.escaped);
    }
}

// An absent value prints as "None", distinct from any number.
TEST(FormatValues, BooleansAndNone) {
    EXPECT_EQ(format_bool(true), "True");
    EXPECT_EQ(format_bool(false), "False");
    EXPECT_EQ(format_optional(std::nullopt), "None");
    EXPECT_EQ(format_optional(-5), "-5");
}

}  // namespace
}  // namespace tarvolin::text
