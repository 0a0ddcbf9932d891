#include "server/metadata/metadata_rewriter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "metadata_test_bytes.hpp"

namespace tarvolin::metadata {
namespace {

using namespace metadata_test;

// Inputs that the rewrite and the structure test both refuse.
const Bytes kNineBytes = hex("02 00 05 61 62 63 64 65 02");
// Ten bytes pass the size check that nine fail. The first string ends at offset 8 with the next
// marker, so the second length needs offsets 9 and 10, and only 9 exists.
const Bytes kSecondLengthBeyondInput = hex("02 00 05 61 62 63 64 65 02 00");
// The text of the first string is not compared, so "onMetaData" is taken as the first string. The
// complaint then concerns the second one, where 08 stands instead of a string marker.
const Bytes kOnMetaDataFirst = cat({str("onMetaData"), {0x08}, be32(0), kEnd});
// Long enough at 12 bytes to pass the size check, so it is the first marker, 00 instead of 02,
// that gets it refused.
const Bytes kNumberFirst = cat({num(1.0), kEnd});
const Bytes kFirstStringShort = cat({{0x02, 0x00, 0x0D}, raw("@setDataFram")});  // 15 bytes, 12 of 13
// The second string promises ten bytes and the input ends after six.
const Bytes kSecondStringShort = cat({str("@setDataFrame"), {0x02, 0x00, 0x0A}, raw("onMeta")});
// Both strings are whole and 03 stands at offset 29, where the array marker 08 is required.
const Bytes kObjectForEcma = cat({str("@setDataFrame"), str("onMetaData"), {0x03}, kEnd});
// Ends right on the array marker, 30 bytes in all. The validation accepts this, but the rewrite
// and the canvas tagging refuse it because they also need the 4-byte count.
const Bytes kEcmaMarkerLast = cat({str("@setDataFrame"), str("onMetaData"), {0x08}});
const std::string kSecondLengthError = "the 2-byte length at offset 9 lies beyond the 10-byte input";

// The three fields in the order the tagging appends them. Only the orientation varies, and an
// empty one is still written as an empty string.
Bytes canvas_fields(std::string_view orientation) {
    return cat({entry("vertical_canvas_plugin", str("1.0.3")), entry("vertical_canvas_orientation", str(orientation)),
                entry("vertical_canvas_source", str("Tarvolin"))});
}

// The two debug lines of a rewrite that wrote `out`.
std::vector<std::string> rewrite_log(const Bytes& out, std::size_t fields) {
    // `fields` counts the entries written, added ones included, and the size is that of the whole
    // message with header and end marker. The line about the modification comes first because the
    // encoder logs only once it has finished.
    return {"DEBUG Modified metadata for Twitch VOD: " + std::to_string(fields) + " fields",
            "DEBUG Successfully encoded AMF0 metadata: " + std::to_string(out.size()) + " bytes, " +
                std::to_string(fields) + " fields"};
}

// A rewrite writes at least the four audio fields, so a field count of 0 is free to mean a
// refusal. In that case `expected` repeats the input and `refusal_log` replaces the two lines of
// rewrite_log().
struct RewriteCase {
    std::string label;
    Bytes input;
    Bytes expected;
    std::size_t fields;                    // entries written; 0: the input comes back
    std::vector<std::string> refusal_log;  // the log when the input comes back
};

// Covers refused headers, the handling of names and counts, values left out or replaced, and
// nested values that are cut short. Audio fields already present are kept, missing ones are
// appended after the last entry, and the count is written anew.
TEST(ModifyAudioTrackMetadata, TableOfMessages) {
    const Bytes w = entry("w", num(1920.0));
    const Bytes k = entry("k", num(4.0));
    // Used under a header that states 2. All five entries must survive, which shows that the end
    // marker and not the count ends the reading: 5 + 4 audio fields make 9.
    const Bytes five = cat({entry("a", num(1.0)), entry("b", str("x")), entry("c", boolean(false)), entry("d", kNull),
                            entry("e", num(2.5))});
    // Order and values all differ from the defaults, so a field that was moved, or reset to 128,
    // 44100, 16 or true, would change the bytes.
    const Bytes all_audio = cat({entry("stereo", boolean(false)), entry("audiosamplerate", num(48000.0)),
                                 entry("audiosamplesize", num(24.0)), entry("audiodatarate", num(160.0))});
    // A strict array has no names and no end marker, only a marker, a 4-byte count and the
    // elements. Here that is 5 + 150 * 9 = 1355 bytes, and the next entry is found only if every
    // element is stepped over.
    Bytes numbers150 = cat({{0x0A}, be32(150)});
    for (int i = 0; i < 150; ++i) numbers150 = cat({numbers150, num(i)});

    // A field counts as present by its name, so a null "stereo" stays and three defaults join it.
    // A repeated name keeps its first place with its last value. An object or strict array becomes
    // a short text, while a top-level Date, ECMA array, long string, typed object, undefined or
    // reference is dropped and the reading goes on behind it. The case with 00 00 09 inside an
    // object forms those bytes from the last zero of 1.0 and the name length 00 09, so a plain
    // search for the end marker would stop too early.
    const std::vector<RewriteCase> cases = {
        {"empty input", {}, {}, 0,
         {"WARNING Invalid metadata for audio track modification: 0 bytes, returning original"}},
        {"nine bytes", kNineBytes, kNineBytes, 0,
         {"WARNING Invalid metadata for audio track modification: 9 bytes, returning original"}},
        {"second string's length beyond the input", kSecondLengthBeyondInput, kSecondLengthBeyondInput, 0,
         {"WARNING Failed to process metadata: " + kSecondLengthError + ", returning original"}},
        {"no leading string", kNumberFirst, kNumberFirst, 0, {"WARNING Missing @setDataFrame marker, returning original"}},
        {"first string cut short", kFirstStringShort, kFirstStringShort, 0,
         {"WARNING Invalid @setDataFrame string length, returning original"}},
        {"begins with onMetaData", kOnMetaDataFirst, kOnMetaDataFirst, 0,
         {"WARNING Missing onMetaData marker, returning original"}},
        {"second string cut short", kSecondStringShort, kSecondStringShort, 0,
         {"WARNING Invalid onMetaData string length, returning original"}},
        {"object marker for the ECMA array", kObjectForEcma, kObjectForEcma, 0,
         {"WARNING Expected ECMA array marker, returning original"}},
        {"ECMA marker and three bytes", cat({kEcmaMarkerLast, {0, 0, 0}}), cat({kEcmaMarkerLast, {0, 0, 0}}), 0,
         {"WARNING Invalid ECMA array length, returning original"}},

        // The 34-byte header alone, and its 123-byte rewrite spelled out.
        {"header without entries or end marker", header(0),
         hex("02 000D 40736574446174614672616D65 02 000A 6F6E4D65746144617461 08 00000004"
             "000D 617564696F6461746172617465 00 4060000000000000"
             "000F 617564696F73616D706C6572617465 00 40E5888000000000"
             "000F 617564696F73616D706C6573697A65 00 4030000000000000"
             "0006 73746572656F 01 01 000009"),
         4, {}},
        {"other leading texts are replaced", cat({str("abc"), str("xy"), {0x08}, be32(1), w, kEnd}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
        {"count 2 over five entries", cat({header(2), five, kEnd}), cat({header(9), five, audio_defaults(), kEnd}), 9,
         {}},
        {"count 50 over one entry", cat({header(50), w, kEnd}), cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
        {"all audio fields present keep value and place", cat({header(4), all_audio, kEnd}),
         cat({header(4), all_audio, kEnd}), 4, {}},
        {"stereo null stays null", cat({header(1), entry("stereo", kNull), kEnd}),
         cat({header(4), entry("stereo", kNull), entry("audiodatarate", num(128.0)),
              entry("audiosamplerate", num(44100.0)), entry("audiosamplesize", num(16.0)), kEnd}),
         4, {}},
        {"number cut after 5 of 8 bytes", cat({header(2), w, name("h"), {0x00, 0x40, 0x86, 0x80, 0x00, 0x00}}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
        {"name runs past the end", cat({header(2), w, be16(10), raw("abc")}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
        {"two-byte name", cat({header(1), entry("\xC3\xA9", num(1.0)), kEnd}),
         cat({header(5), entry("\xC3\xA9", num(1.0)), audio_defaults(), kEnd}), 5, {}},
        {"invalid UTF-8 byte left out of a name", cat({header(1), be16(3), raw("a\xFF" "b"), num(1.0), kEnd}),
         cat({header(5), entry("ab", num(1.0)), audio_defaults(), kEnd}), 5, {}},
        {"repeated name keeps its first place and the last value",
         cat({header(3), entry("a", num(1.0)), entry("b", num(2.0)), entry("a", num(3.0)), kEnd}),
         cat({header(6), entry("a", num(3.0)), entry("b", num(2.0)), audio_defaults(), kEnd}), 6, {}},
        {"null followed directly by the next name", cat({header(2), entry("n", kNull), k, kEnd}),
         cat({header(6), entry("n", kNull), k, audio_defaults(), kEnd}), 6, {}},
        {"boolean byte 2 is true", cat({header(1), entry("flag", {0x01, 0x02}), kEnd}),
         cat({header(5), entry("flag", boolean(true)), audio_defaults(), kEnd}), 5, {}},
        {"bytes after the end marker", cat({header(1), w, kEnd, raw("junk")}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},

        // A top-level value the mapping has no form for loses only its own entry.
        {"top-level Date", cat({header(3), w, entry("d", cat({{0x0B}, be32(0), be32(0), {0x00, 0x00}})), k, kEnd}),
         cat({header(6), w, k, audio_defaults(), kEnd}), 6, {}},
        {"top-level ECMA array with a nested object",
         cat({header(2), entry("e", cat({{0x08}, be32(1), entry("o", cat({{0x03}, entry("x", num(1.0)), kEnd})), kEnd})),
              k, kEnd}),
         cat({header(5), k, audio_defaults(), kEnd}), 5, {}},
        {"top-level long string", cat({header(2), entry("l", cat({{0x0C}, be32(3), raw("abc")})), k, kEnd}),
         cat({header(5), k, audio_defaults(), kEnd}), 5, {}},
        {"top-level typed object", cat({header(2), entry("t", cat({{0x10}, name("Cls"), entry("q", boolean(true)), kEnd})),
                                        k, kEnd}),
         cat({header(5), k, audio_defaults(), kEnd}), 5, {}},
        {"top-level undefined and reference", cat({header(3), entry("u", {0x06}), entry("r", {0x07, 0x00, 0x01}), k, kEnd}),
         cat({header(5), k, audio_defaults(), kEnd}), 5, {}},
        {"top-level Date cut short", cat({header(2), w, entry("d", {0x0B, 0x00, 0x01})}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},

        // Objects and strict arrays are passed over by their structure.
        {"object holding a nested object",
         cat({header(2), entry("o", cat({{0x03}, entry("inner", cat({{0x03}, entry("x", num(1.0)), kEnd})),
                                         entry("y", num(2.0)), kEnd})),
              k, kEnd}),
         cat({header(6), entry("o", str("[object]")), k, audio_defaults(), kEnd}), 6, {}},
        {"object whose bytes hold 00 00 09 before its end",
         cat({header(2), entry("o", cat({{0x03}, entry("x", num(1.0)), entry("ninechars", num(2.0)), kEnd})), k,
              kEnd}),
         cat({header(6), entry("o", str("[object]")), k, audio_defaults(), kEnd}), 6, {}},
        {"strict array of three numbers",
         cat({header(2), entry("arr", cat({{0x0A}, be32(3), num(1.0), num(2.0), num(3.0)})), k, kEnd}),
         cat({header(6), entry("arr", str("[array]")), k, audio_defaults(), kEnd}), 6, {}},
        {"strict array of 150 numbers", cat({header(2), entry("arr", numbers150), k, kEnd}),
         cat({header(6), entry("arr", str("[array]")), k, audio_defaults(), kEnd}), 6, {}},
        {"strict array of a string and a number",
         cat({header(2), entry("arr", cat({{0x0A}, be32(2), str("s"), num(1.0)})), k, kEnd}),
         cat({header(6), entry("arr", str("[array]")), k, audio_defaults(), kEnd}), 6, {}},
        {"strict array ending in a string before a name length 00 01",
         cat({header(2), entry("arr", cat({{0x0A}, be32(1), str("s")})), k, kEnd}),
         cat({header(6), entry("arr", str("[array]")), k, audio_defaults(), kEnd}), 6, {}},
        {"strict array of a strict array",
         cat({header(2), entry("arr", cat({{0x0A}, be32(1), {0x0A}, be32(2), num(1.0), str("t")})), k, kEnd}),
         cat({header(6), entry("arr", str("[array]")), k, audio_defaults(), kEnd}), 6, {}},
        {"strict array of an object",
         cat({header(2), entry("arr", cat({{0x0A}, be32(1), {0x03}, entry("x", num(1.0)), kEnd})), k, kEnd}),
         cat({header(6), entry("arr", str("[array]")), k, audio_defaults(), kEnd}), 6, {}},
        {"object of every nested kind",
         cat({header(2),
              entry("o", cat({{0x03}, entry("e", cat({{0x08}, be32(1), entry("z", num(1.0)), kEnd})),
                              entry("d", cat({{0x0B}, be32(0), be32(0), {0x00, 0x00}})),
                              entry("l", cat({{0x0C}, be32(3), raw("abc")})), entry("u", {0x06}), entry("n", kNull),
                              entry("t", cat({{0x10}, name("Cls"), entry("q", boolean(true)), kEnd})),
                              entry("r", {0x07, 0x00, 0x01}), entry("x", cat({{0x0F}, be32(2), raw("<a")})),
                              entry("us", {0x0D}), kEnd})),
              k, kEnd}),
         cat({header(6), entry("o", str("[object]")), k, audio_defaults(), kEnd}), 6, {}},

        // A nested value that the input ends inside ends the reading without it.
        {"strict array string element marker last", cat({header(2), w, entry("arr", cat({{0x0A}, be32(1), {0x02}}))}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
        {"strict array string element marker second to last",
         cat({header(2), w, entry("arr", cat({{0x0A}, be32(1), {0x02, 0x00}}))}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
        {"strict array without its count", cat({header(2), w, entry("arr", {0x0A, 0x00, 0x00})}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
        {"object without its end marker", cat({header(2), w, entry("o", cat({{0x03}, entry("x", num(1.0))}))}),
         cat({header(5), w, audio_defaults(), kEnd}), 5, {}},
    };

    // The capture has to exist before the call and end with the case, or lines would be missed or
    // carried into the next comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logging::LogCapture capture;
        const Bytes out = MetadataRewriter::_modify_audio_track_metadata(c.input);
        EXPECT_EQ(out, c.expected);
        // The size in the expected log comes from `c.expected`, not from `out`, so a wrong length
        // shows up in the log comparison as well.
        EXPECT_EQ(server_log(capture), c.fields == 0 ? c.refusal_log : rewrite_log(c.expected, c.fields));
    }
}

// The offsets count from the start of the message, behind the 34-byte header. For 'o' the name
// takes 34 to 36, the object marker 37, the inner name 38 to 40, which puts the unknown marker at
// 41. For 'arr' the name takes 34 to 38, the array marker 39 and the count 40 to 43, which gives
// 44.
TEST(ModifyAudioTrackMetadata, UnknownMarkerReturnsInput) {
    // Where the entries after such a value begin is unknown, so nothing is rewritten.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {cat({header(2), entry("o", cat({{0x03}, entry("x", {0x11, 0x01}), kEnd})), entry("k", num(1.0)), kEnd}),
         "the object under 'o' holds the unknown AMF0 marker 0x11 at offset 41"},
        {cat({header(2), entry("arr", cat({{0x0A}, be32(1), {0x09}})), entry("k", num(1.0)), kEnd}),
         "the strict array under 'arr' holds the unknown AMF0 marker 0x09 at offset 44"},
        {cat({header(2), entry("m", {0x11, 0x01}), entry("k", num(1.0)), kEnd}),
         "the value under 'm' has the unknown AMF0 marker 0x11 at offset 37"},
    };
    // The single warning is the whole log: neither of the lines of a finished rewrite may appear.
    for (const auto& [input, error] : cases) {
        SCOPED_TRACE(error);
        logging::LogCapture capture;
        EXPECT_EQ(MetadataRewriter::_modify_audio_track_metadata(input), input);
        EXPECT_EQ(server_log(capture),
                  std::vector<std::string>{"WARNING Failed to process metadata: " + error + ", returning original"});
    }
}

// Each level is a strict array with one element, the next array, and the number sits in the
// innermost. A walk that called itself per level would need 200000 stack frames at once and could
// exhaust the stack.
TEST(ModifyAudioTrackMetadata, DeepNestingIsPassedOverWithoutRecursion) {
    Bytes deep;
    // Five bytes open one level, the marker 0A and a count of 1, so the nesting alone takes
    // 1000000 bytes. Strict arrays need no closing bytes.
    for (int i = 0; i < 200000; ++i) deep.insert(deep.end(), {0x0A, 0x00, 0x00, 0x00, 0x01});
    const Bytes input = cat({header(2), entry("deep", cat({deep, num(1.0)})), entry("k", num(1.0)), kEnd});
    // The whole nest shrinks to one text, and "k" behind it proves that its end was found exactly.
    // The count is 2 entries + 4 audio fields = 6.
    const Bytes expected = cat({header(6), entry("deep", str("[array]")), entry("k", num(1.0)), audio_defaults(), kEnd});
    EXPECT_EQ(MetadataRewriter::_modify_audio_track_metadata(input), expected);
}

// Calls the encoder directly with a mapping, so no audio or canvas fields are added. An entry that
// cannot be encoded is skipped with a warning and the others are still written.
TEST(EncodeAmf0Metadata, ValueKindsAndEntriesThatCannotBeEncoded) {
    struct Case {
        std::string label;
        MetadataDict dict;
        Bytes expected;
        std::vector<std::string> warnings;
    };
    // One byte more than a 2-byte length can state, whose largest value is 65535.
    const std::string long_name(65536, 'n');
    // Every number is written as a double: 5 is 1.25 * 2^2, so its exponent bits are 1023 + 2 =
    // 0x401 and its bytes begin 40 14. The count in the header is the size of the mapping, so it
    // stays 2 when one of two entries is left out. A text of exactly 65535 bytes still fits. In
    // the warning a long name is cut to 200 characters and followed by three dots.
    const std::vector<Case> cases = {
        {"empty mapping", {}, cat({header(0), kEnd}), {}},
        {"integer written as a double", {{"i", 5}}, cat({header(1), name("i"), hex("00 4014000000000000"), kEnd}), {}},
        {"null, boolean, text", {{"z", nullptr}, {"t", true}, {"f", false}, {"s", "abc"}},
         cat({header(4), entry("z", kNull), entry("t", {0x01, 0x01}), entry("f", {0x01, 0x00}), entry("s", str("abc")),
              kEnd}),
         {}},
        {"text of 65535 bytes", {{"s", std::string(65535, 'x')}},
         cat({header(1), entry("s", str(std::string(65535, 'x'))), kEnd}), {}},
        {"text of 70000 bytes is left out but counted", {{"a", std::string(70000, 'x')}, {"b", 1.0}},
         cat({header(2), entry("b", num(1.0)), kEnd}),
         {"WARNING Error encoding metadata key 'a': AMF0 string of 70000 bytes exceeds the 65535-byte limit, skipping"}},
        {"name of 65536 bytes is left out but counted", {{long_name, 1.0}, {"b", 2.0}},
         cat({header(2), entry("b", num(2.0)), kEnd}),
         {"WARNING Error encoding metadata key '" + std::string(200, 'n') +
          "...': AMF0 name of 65536 bytes exceeds the 65535-byte limit, skipping"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logging::LogCapture capture;
        const Bytes out = MetadataRewriter::_encode_amf0_metadata(c.dict);
        EXPECT_EQ(out, c.expected);
        // Warnings come first, because they are logged while the entries are written and the
        // summary follows at the end. Its field count is again the size of the mapping, skipped
        // entries included.
        std::vector<std::string> expected_log = c.warnings;
        expected_log.push_back("DEBUG Successfully encoded AMF0 metadata: " + std::to_string(out.size()) + " bytes, " +
                               std::to_string(c.dict.size()) + " fields");
        EXPECT_EQ(server_log(capture), expected_log);
    }
}

// A raw line feed in a name would split one log record into two lines, so the name must appear
// with a backslash and the letter n.
TEST(EncodeAmf0Metadata, ControlCharactersOfANameAreEscapedInTheLog) {
    logging::LogCapture capture;
    // The name itself can be encoded. It is the oversized text that makes the entry fail and so
    // brings the name into the log.
    MetadataRewriter::_encode_amf0_metadata({{"a\nb", std::string(70000, 'x')}});
    EXPECT_EQ(server_log(capture).front(),
              "WARNING Error encoding metadata key 'a\\nb': AMF0 string of 70000 bytes exceeds the 65535-byte limit, "
              "skipping");
}

// The validation looks at markers and lengths only. Other leading texts pass, and nothing behind
// the array marker is required, so a true result does not promise that a count or any entries
// follow.
TEST(ValidateAmf0Metadata, HeaderChecks) {
    const std::vector<std::tuple<std::string, Bytes, bool, std::string>> cases = {
        {"empty", {}, false, "WARNING Metadata too short for validation: 0 bytes"},
        {"nine bytes", kNineBytes, false, "WARNING Metadata too short for validation: 9 bytes"},
        {"second length beyond input", kSecondLengthBeyondInput, false,
         "WARNING Error validating AMF0 metadata: " + kSecondLengthError},
        {"no leading string", kNumberFirst, false, "WARNING Missing @setDataFrame marker"},
        {"first string cut short", kFirstStringShort, false, "WARNING Invalid @setDataFrame string length"},
        {"begins with onMetaData", kOnMetaDataFirst, false, "WARNING Missing onMetaData marker"},
        {"second string cut short", kSecondStringShort, false, "WARNING Invalid onMetaData string length"},
        {"object marker for the ECMA array", kObjectForEcma, false, "WARNING Missing ECMA array marker"},
        {"ECMA marker as the last byte", kEcmaMarkerLast, true, "DEBUG AMF0 metadata structure validated successfully"},
        {"other leading texts", cat({str("a"), str("b"), {0x08}, be32(0), kEnd}), true,
         "DEBUG AMF0 metadata structure validated successfully"},
    };
    // Each call logs exactly one line, a warning for the first check that fails or the debug line
    // for success.
    for (const auto& [label, input, valid, log_line] : cases) {
        SCOPED_TRACE(label);
        logging::LogCapture capture;
        EXPECT_EQ(MetadataRewriter::_validate_amf0_metadata(input), valid);
        EXPECT_EQ(server_log(capture), std::vector<std::string>{log_line});
    }
}

// `reading` holds only the lines logged between the start of the parsing and its summary.
// tagging_log() supplies everything around them.
struct CanvasCase {
    std::string label;
    Bytes input;
    std::string orientation;
    Bytes expected;                    // the tagged message
    std::vector<std::string> reading;  // what the entry reading logs
};

// Every line of a tagging that succeeds.
std::vector<std::string> tagging_log(const CanvasCase& c, std::size_t fields) {
    // The tagging validates its input, reads the entries, encodes the result and validates that
    // again, so the validation line occurs twice. The element count comes from offsets 30 to 33 of
    // the input and is the stated one, even where fewer or more entries follow. Those offsets hold
    // only with leading strings of 13 and 10 bytes. The first byte is widened before the shift by
    // 24, which could otherwise reach the sign bit of an int.
    std::vector<std::string> log = {
        "INFO Adding vertical canvas identification to metadata (orientation: " + c.orientation + ")",
        "DEBUG AMF0 metadata structure validated successfully",
        "DEBUG Parsing ECMA array with " +
            std::to_string(std::uint32_t{c.input[30]} << 24 | c.input[31] << 16 | c.input[32] << 8 | c.input[33]) +
            " elements"};
    log.insert(log.end(), c.reading.begin(), c.reading.end());
    // Both summaries carry the number of fields written, canvas fields included: a header without
    // entries gives 3 in each.
    const std::vector<std::string> tail = {
        "INFO Successfully parsed metadata with " + std::to_string(fields) +
            " fields, adding vertical canvas identification",
        "DEBUG Successfully encoded AMF0 metadata: " + std::to_string(c.expected.size()) + " bytes, " +
            std::to_string(fields) + " fields",
        "DEBUG AMF0 metadata structure validated successfully", "INFO Encoded metadata validation successful"};
    log.insert(log.end(), tail.begin(), tail.end());
    return log;
}

// The tagging reads entries by rules of its own. A canvas field already present keeps its place
// but takes the new value, where the audio rewrite keeps the old one. Skipped objects and arrays
// leave a text with their size, and an unknown marker at the top level costs one entry instead of
// the whole rewrite.
TEST(AddVerticalCanvasIdentification, TableOfMessages) {
    const Bytes w = entry("w", num(1.0));
    const Bytes k = entry("k", num(4.0));
    // Four bytes, 00 01 64 0B. With no value bytes behind the marker, the next name starts exactly
    // where the reading resumes.
    const Bytes unknown = cat({name("d"), {0x0B}});  // reading resumes right after the marker
    Bytes ten_unknown, eleven_unknown, nulls1000 = cat({{0x0A}, be32(1000)});
    for (int i = 0; i < 10; ++i) ten_unknown = cat({ten_unknown, unknown});
    // The eleventh unknown marker is the one that ends the reading. Ten are tolerated, and "k"
    // behind them is still read.
    eleven_unknown = cat({ten_unknown, unknown});
    for (int i = 0; i < 1000; ++i) nulls1000 = cat({nulls1000, kNull});
    const std::vector<std::string> ten_warnings(10, "WARNING Unknown value type 11 (0x0b) for key 'd'");
    std::vector<std::string> eleven_warnings(11, "WARNING Unknown value type 11 (0x0b) for key 'd'");
    // The abort is logged after the eleventh warning, not in its place. The reading stops before
    // "k", so only the canvas fields are written and no end marker is reported.
    eleven_warnings.push_back("WARNING Too many parse errors, aborting metadata parsing");
    // With ten the reading goes on to the end marker, which adds its own line.
    std::vector<std::string> ten_and_end = ten_warnings;
    ten_and_end.push_back("DEBUG Found object end marker");
    // The object under 'o' ends after an inner name without a value. Unlike an unknown marker,
    // this stops the reading at once whatever the number of errors so far.
    const Bytes ten_then_cut = cat({header(11), ten_unknown, entry("o", cat({{0x03}, name("x")}))});
    std::vector<std::string> ten_then_cut_log = ten_warnings;  // an eleventh error, but not an unknown marker
    // The message has 34 + 40 + 7 = 81 bytes, so the reported offset 81 is that of the first
    // missing byte.
    ten_then_cut_log.push_back("DEBUG Error parsing metadata key-value at offset " +
                               std::to_string(ten_then_cut.size()) + ": the object runs past the end of the input");
    // The array announces one element and the input ends on that element's string marker. The
    // message has 57 bytes and the log names offset 56, the place of the marker itself.
    const Bytes truncated_at_end = cat({header(2), w, entry("arr", cat({{0x0A}, be32(1), {0x02}}))});
    // The entry "w" takes 2 + 1 + 9 = 12 bytes, so each broken tail starts at offset 46. That is
    // the offset in the log for a cut name length, and 48, two bytes on, for a cut name.
    const auto with_w = [&](const Bytes& tail) { return cat({header(2), w, tail}); };
    // The broken second entry is neither written nor counted: 1 + 3 canvas fields make 4, although
    // the input stated 2.
    const Bytes tagged_w = cat({header(4), w, canvas_fields("vertical"), kEnd});
    // 39 bytes with its marker: 1 + 23 for "inner" + 12 for "y" + 3 for the end. The replacement
    // text counts the bytes after the marker, so it says 38. The inner end marker must not be
    // taken for the outer one, or "y" would turn up as an entry of the message.
    const Bytes outer = cat({{0x03}, entry("inner", cat({{0x03}, entry("x", num(1.0)), kEnd})), entry("y", num(2.0)), kEnd});

    // The end-marker line appears only when the reading really meets one. A bare header stops at
    // the end of the input and logs nothing. A string cut inside its text is a warning, while a
    // cut name, number, boolean or length is a debug line, and all of them keep the entries read
    // before.
    const std::vector<CanvasCase> cases = {
        {"header without entries", header(0), "vertical", cat({header(3), canvas_fields("vertical"), kEnd}), {}},
        {"empty orientation", header(0), "", cat({header(3), canvas_fields(""), kEnd}), {}},
        {"present canvas field keeps its place",
         cat({header(2), entry("vertical_canvas_source", str("OBS")), w, kEnd}), "vertical",
         cat({header(4), entry("vertical_canvas_source", str("Tarvolin")), w,
              entry("vertical_canvas_plugin", str("1.0.3")), entry("vertical_canvas_orientation", str("vertical")),
              kEnd}),
         {"DEBUG Found object end marker"}},
        {"object of one number", cat({header(1), entry("o", cat({{0x03}, entry("a", num(1.0)), kEnd})), kEnd}),
         "vertical", cat({header(4), entry("o", str("[object skipped, 15 bytes]")), canvas_fields("vertical"), kEnd}),
         {"DEBUG Found object end marker"}},
        {"empty object", cat({header(1), entry("o", cat({{0x03}, kEnd})), kEnd}), "vertical",
         cat({header(4), entry("o", str("[object skipped, 3 bytes]")), canvas_fields("vertical"), kEnd}),
         {"DEBUG Found object end marker"}},
        {"nested object is skipped whole", cat({header(2), entry("o", outer), k, kEnd}), "vertical",
         cat({header(5), entry("o", str("[object skipped, " + std::to_string(outer.size() - 1) + " bytes]")), k,
              canvas_fields("vertical"), kEnd}),
         {"DEBUG Found object end marker"}},
        {"strict array of three numbers",
         cat({header(2), entry("arr", cat({{0x0A}, be32(3), num(1.0), num(2.0), num(3.0)})), k, kEnd}), "vertical",
         cat({header(5), entry("arr", str("[array skipped, 3 elements]")), k, canvas_fields("vertical"), kEnd}),
         {"DEBUG Found object end marker"}},
        {"strict array of 1000 nulls", cat({header(2), entry("arr", nulls1000), k, kEnd}), "vertical",
         cat({header(5), entry("arr", str("[array skipped, 1000 elements]")), k, canvas_fields("vertical"), kEnd}),
         {"DEBUG Found object end marker"}},
        {"string value cut short", with_w(cat({name("s"), {0x02}, be16(10), raw("abc")})), "vertical", tagged_w,
         {"WARNING String value for 's' truncated"}},
        {"unknown marker resumes after the marker", cat({header(2), unknown, k, kEnd}), "vertical",
         cat({header(4), k, canvas_fields("vertical"), kEnd}),
         {"WARNING Unknown value type 11 (0x0b) for key 'd'", "DEBUG Found object end marker"}},
        {"ten unknown markers", cat({header(11), ten_unknown, k, kEnd}), "vertical",
         cat({header(4), k, canvas_fields("vertical"), kEnd}), ten_and_end},
        {"eleven unknown markers end the reading", cat({header(12), eleven_unknown, k, kEnd}), "vertical",
         cat({header(3), canvas_fields("vertical"), kEnd}), eleven_warnings},
        {"ten unknown markers, then the input ends inside an object", ten_then_cut, "vertical",
         cat({header(3), canvas_fields("vertical"), kEnd}), ten_then_cut_log},
        {"strict array string element marker last", truncated_at_end, "vertical", tagged_w,
         {"DEBUG Error parsing metadata key-value at offset " + std::to_string(truncated_at_end.size() - 1) +
          ": the strict array runs past the end of the input"}},
        {"repeated name", cat({header(3), entry("a", num(1.0)), entry("b", num(2.0)), entry("a", num(3.0)), kEnd}),
         "vertical", cat({header(5), entry("a", num(3.0)), entry("b", num(2.0)), canvas_fields("vertical"), kEnd}),
         {"DEBUG Found object end marker"}},
        {"count 2 over five entries, bytes after the end",
         cat({header(2), entry("a", num(1.0)), entry("b", str("x")), entry("c", boolean(false)), entry("d", kNull),
              entry("e", num(2.5)), kEnd, raw("junk")}),
         "vertical",
         cat({header(8), entry("a", num(1.0)), entry("b", str("x")), entry("c", boolean(false)), entry("d", kNull),
              entry("e", num(2.5)), canvas_fields("vertical"), kEnd}),
         {"DEBUG Found object end marker"}},
        // Each stop of the reading says why.
        {"one byte for a name length", with_w({0x00}), "vertical", tagged_w,
         {"DEBUG Not enough bytes for key length at offset 46"}},
        {"name runs past the end", with_w(cat({be16(5), raw("ab")})), "vertical", tagged_w,
         {"DEBUG Not enough bytes for key string at offset 48"}},
        {"name without value", with_w(name("k")), "vertical", tagged_w, {"DEBUG EOF while reading value for key 'k'"}},
        {"number cut short", with_w(cat({name("k"), {0x00, 0x40}})), "vertical", tagged_w,
         {"DEBUG Not enough bytes for number value at key 'k'"}},
        {"boolean without its byte", with_w(cat({name("k"), {0x01}})), "vertical", tagged_w,
         {"DEBUG Not enough bytes for boolean value at key 'k'"}},
        {"string length cut short", with_w(cat({name("k"), {0x02, 0x00}})), "vertical", tagged_w,
         {"DEBUG Not enough bytes for string length at key 'k'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logging::LogCapture capture;
        const Bytes out = MetadataRewriter::_add_vertical_canvas_identification(c.input, c.orientation);
        EXPECT_EQ(out, c.expected);
        // Reads the count back from the result, so the numbers in the log are compared with what
        // was actually written.
        const std::uint32_t fields = std::uint32_t{out[30]} << 24 | out[31] << 16 | out[32] << 8 | out[33];
        EXPECT_EQ(server_log(capture), tagging_log(c, fields));
    }
}

// How far the log gets shows which step refused the input. The opening line comes before the
// checks and so appears even for empty input.
TEST(AddVerticalCanvasIdentification, RefusedInputsComeBackUnchanged) {
    const std::string adding = "INFO Adding vertical canvas identification to metadata (orientation: vertical)";
    const std::string validated = "DEBUG AMF0 metadata structure validated successfully";
    // The last case differs from an unknown marker at the top level, which is only skipped. Inside
    // an object the size of such a value is needed to find where the object ends, so the tagging
    // gives up with an error. The offset 41 is 34 + 3 for the name + 1 for the object marker + 3
    // for the inner name.
    const std::vector<std::tuple<std::string, Bytes, std::vector<std::string>>> cases = {
        {"empty", {},
         {adding, "WARNING Metadata too short for validation: 0 bytes",
          "WARNING Metadata validation failed, returning original"}},
        {"begins with onMetaData", kOnMetaDataFirst,
         {adding, "WARNING Missing onMetaData marker", "WARNING Metadata validation failed, returning original"}},
        {"second length beyond input", kSecondLengthBeyondInput,
         {adding, "WARNING Error validating AMF0 metadata: " + kSecondLengthError,
          "WARNING Metadata validation failed, returning original"}},
        {"ECMA marker as the last byte", kEcmaMarkerLast,
         {adding, validated, "WARNING Invalid ECMA array length, returning original metadata"}},
        {"unknown marker inside an object",
         cat({header(1), entry("o", cat({{0x03}, entry("x", {0x11}), kEnd})), kEnd}),
         {adding, validated, "DEBUG Parsing ECMA array with 1 elements",
          "ERROR Error adding vertical canvas identification: the object under 'o' holds the unknown AMF0 marker "
          "0x11 at offset 41, returning original metadata"}},
    };
    // The whole log is compared, so no line of the encoder may follow a refusal.
    for (const auto& [label, input, log] : cases) {
        SCOPED_TRACE(label);
        logging::LogCapture capture;
        EXPECT_EQ(MetadataRewriter::_add_vertical_canvas_identification(input, "vertical"), input);
        EXPECT_EQ(server_log(capture), log);
    }
}

// The first two bytes of the input are dropped and seven new ones put in front of the rest. The
// second new byte repeats the packet type, so a sequence header stays 0 and a raw frame stays 1.
TEST(CreateVodAudioPacket, TableOfBodies) {
    Bytes frame = hex("AF 01");
    Bytes payload(200);
    // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. As 7 is odd, the 200
    // values are all different, and a lost or shifted byte cannot go unnoticed.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<Byte>(i * 7);
    frame = cat({frame, payload});
    // The size is input - 2 + 7: 4 bytes become 9, 202 become 207 and 3 become 8. Two bytes are
    // enough for the length check but leave no payload, which has its own warning. The first byte
    // is not examined, so 2F is wrapped like AF. A refusal gives no packet at all, not an empty
    // one.
    const std::vector<std::tuple<std::string, Bytes, std::optional<Bytes>, std::string>> cases = {
        {"sequence header", hex("AF 00 12 10"), hex("95 00 6D 70 34 61 02 12 10"),
         "DEBUG Created VOD audio packet: 9 bytes (track 2, packet_type=0)"},
        {"raw frame of 200 bytes", frame, cat({hex("95 01 6D 70 34 61 02"), payload}),
         "DEBUG Created VOD audio packet: 207 bytes (track 2, packet_type=1)"},
        {"other sound format is wrapped all the same", hex("2F 01 55"), hex("95 01 6D 70 34 61 02 55"),
         "DEBUG Created VOD audio packet: 8 bytes (track 2, packet_type=1)"},
        {"no payload", hex("AF 00"), std::nullopt, "WARNING Empty AAC payload after header removal"},
        {"packet type 2", hex("AF 02 00"), std::nullopt, "WARNING Invalid AAC packet type: 2, expected 0 or 1"},
        {"packet type 255", hex("AF FF 00"), std::nullopt, "WARNING Invalid AAC packet type: 255, expected 0 or 1"},
        {"one byte", hex("AF"), std::nullopt, "WARNING Invalid AAC data for VOD packet creation: 1 bytes"},
        {"empty", {}, std::nullopt, "WARNING Invalid AAC data for VOD packet creation: 0 bytes"},
    };
    for (const auto& [label, input, expected, log_line] : cases) {
        SCOPED_TRACE(label);
        logging::LogCapture capture;
        // Comparing the optionals checks in one step whether a packet was made and what it holds.
        EXPECT_EQ(MetadataRewriter::_create_vod_audio_packet(input), expected);
        EXPECT_EQ(server_log(capture), std::vector<std::string>{log_line});
    }
}

}  // namespace
}  // namespace tarvolin::metadata
