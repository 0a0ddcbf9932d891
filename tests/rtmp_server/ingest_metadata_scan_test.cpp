// The onMetaData video-size scan: (body, width, height, log lines) cases.

#include <cmath>
#include <limits>

#include "ingest_test_harness.hpp"
#include "rtmp_server/ingest/ingest_metadata_scan.hpp"

namespace tarvolin::testing {
using namespace tarvolin::ingest;
namespace {

using Props = std::initializer_list<std::pair<std::string_view, Bytes>>;

// Each AMF0 string is a marker byte, a 2-byte length and the text: 3 + 13 = 16 bytes for the first
// name, 3 + 10 = 13 for the second. The offsets 16 and 29 in the expected lines come from here.
const Bytes kNames = cat({amf::str("@setDataFrame"), amf::str("onMetaData")});

// Declares as many entries as it writes and closes the array; bodies with a missing end marker, a
// cut value or a different count are put together by hand from kNames and amf::ecma.
Bytes record(Props props) { return cat({kNames, amf::ecma(static_cast<std::uint32_t>(props.size()), props)}); }

// One body, the size known before the scan, and what must hold after it. An empty width or height
// means the scan left that field unset. Entries of lines and not_lines are compared with the start
// of a log message, so a prefix is enough.
struct ScanCase {
    std::string name;
    Bytes body;
    VideoSize before;  // left by earlier messages
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::vector<std::string> lines;      // logged, in this order
    std::vector<std::string> not_lines;  // never logged
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

const std::string kHorizontal1080 = "✓✓ Stream identified as horizontal (1920x1080)";
// Only the beginning of the line: the scan appends the width and height it has, which cases spell
// out where they matter.
const std::string kNoSize = "✗ Could not extract video resolution from metadata";

class MetadataScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(MetadataScanTest, FindsTheVideoSize) {
    const ScanCase& c = GetParam();
    // Has to exist before the scan runs, since the checks below read the lines captured here.
    logging::LogCapture logs;
    // The scan updates the size in place, so it works on a copy and the parameter keeps the
    // starting value.
    VideoSize size = c.before;
    scan_metadata_video_size(c.body, size);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
    const auto messages = logs.messages("rtmp_server");
    // Moves past each match, so the expected lines must appear in order while other lines may
    // stand between them. Listing a line twice would need two records.
    auto from = messages.begin();
    for (const auto& line : c.lines) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        const auto found = std::find_if(from, messages.end(), [&](const std::string& m) { return m.rfind(line, 0) == 0; });
        // Must be fatal: with nothing found, the step to found + 1 would go beyond the end.
        ASSERT_NE(found, messages.end()) << "missing, or out of order: " << line << "\n"
                                         << ::testing::PrintToString(messages);
        from = found + 1;
    }
    // Looked for in all messages, whatever their order. A bare "✓" also rules out the "✓✓"
    // summary, because that starts with the same character.
    for (const auto& line : c.not_lines) {
        for (const auto& m : messages) EXPECT_EQ(m.rfind(line, 0), std::string::npos) << m;
    }
}

std::vector<ScanCase> scan_cases() {
    const Bytes usual = record({{"duration", amf::num(0)}, {"width", amf::num(1920)}, {"height", amf::num(1080)},
                                {"encoder", amf::str("obs")}, {"stereo", amf::boolean(true)}});
    std::vector<ScanCase> cases;
    // The expected dump starts with 00 08, "duration" and the number marker 00, so it begins at
    // the first entry, behind the 5 bytes of array marker and count.
    cases.push_back({"usual_record", usual, {}, 1920, 1080,
                     {"Starting metadata parsing, total length: " + std::to_string(usual.size()) + " bytes",
                      "Skipped @setDataFrame string, offset now: 16", "Skipped onMetaData string, offset now: 29",
                      "Parsing ECMA array with 5 elements", "First 20 bytes of metadata: 00086475726174696f6e00",
                      "Metadata key 'duration': 0.0", "✓ Video width detected: 1920", "✓ Video height detected: 1080",
                      "Metadata key 'encoder': 'obs' (string)", "Metadata key 'stereo': True (boolean)",
                      "Found object end marker", kHorizontal1080},
                     {kNoSize}});
    // The first leading string is skipped under the @setDataFrame wording whatever its text is;
    // here it is onMetaData, hence offset 13.
    cases.push_back({"only_onMetaData", cat({amf::str("onMetaData"), amf::ecma(2, {{"width", amf::num(1920)}, {"height", amf::num(1080)}})}),
                     {}, 1920, 1080, {"Skipped @setDataFrame string, offset now: 13", kHorizontal1080},
                     {"Skipped onMetaData string"}});
    cases.push_back({"bare_array", amf::ecma(2, {{"width", amf::num(1920)}, {"height", amf::num(1080)}}), {}, 1920,
                     1080, {kHorizontal1080}, {"Skipped"}});
    // Two leading strings are skipped at most. The third is met where the array should start, and
    // its marker 2 ends the scan before any summary line.
    cases.push_back({"three_names", cat({kNames, amf::str("x"), amf::ecma(1, {{"width", amf::num(1)}})}), {},
                     std::nullopt, std::nullopt, {"Expected ECMA array marker (0x08) at offset 29, got 2"}, {"✓", "✗"}});
    // An object (marker 3) is not accepted in place of the array, even though it carries both
    // sizes.
    cases.push_back({"object_instead_of_array",
                     cat({kNames, amf::object({{"width", amf::num(1920)}, {"height", amf::num(1080)}})}), {},
                     std::nullopt, std::nullopt, {"Expected ECMA array marker (0x08) at offset 29, got 3"}, {"✓", "✗"}});
    cases.push_back({"empty_body", {}, {}, std::nullopt, std::nullopt,
                     {"Starting metadata parsing, total length: 0 bytes",
                      "Expected ECMA array marker (0x08) at offset 0, got EOF"}, {}});
    cases.push_back({"vertical", record({{"width", amf::num(1080)}, {"height", amf::num(1920)}}), {}, 1080, 1920,
                     {"✓✓ Stream identified as vertical (1080x1920)"}, {}});
    // Horizontal needs a width greater than the height; equal sides fall to vertical.
    cases.push_back({"square_is_vertical", record({{"width", amf::num(720)}, {"height", amf::num(720)}}), {}, 720, 720,
                     {"✓✓ Stream identified as vertical (720x720)"}, {}});
    // Numbers are cut toward zero, so 1279.9 gives 1279. A negative width is kept and still counts
    // as a size in the summary.
    cases.push_back({"fraction_and_negative", record({{"width", amf::num(-5.0)}, {"height", amf::num(1279.9)}}), {}, -5,
                     1279, {"✓ Video width detected: -5", "✓ Video height detected: 1279",
                            "✓✓ Stream identified as vertical (-5x1279)"}, {}});
    // Zero is stored in the result, but the summary treats it like a missing value, unlike the -5
    // above.
    cases.push_back({"zero_width", record({{"width", amf::num(0)}, {"height", amf::num(1080)}}), {}, 0, 1080,
                     {kNoSize + " (width=0, height=1080)",
                      "  This means the 'width' and 'height' keys were not found in the metadata",
                      "  Check the debug logs above to see what keys were actually parsed"}, {}});
    // Names must match exactly, including case, and a string holding digits is not converted.
    // Unset fields are printed as None.
    cases.push_back({"width_as_string_and_other_case",
                     record({{"width", amf::str("1920")}, {"Width", amf::num(1)}, {"videowidth", amf::num(2)}}), {},
                     std::nullopt, std::nullopt,
                     {"Metadata key 'width': '1920' (string)", kNoSize + " (width=None, height=None)"}, {}});
    // Running out of input between entries is a normal end: the summary still follows.
    cases.push_back({"no_end_marker",
                     cat({kNames, amf::ecma(2, {{"width", amf::num(640)}, {"height", amf::num(360)}}, false)}), {},
                     640, 360, {"✓✓ Stream identified as horizontal (640x360)"}, {"Found object end marker"}});
    // amf::ecma writes only the array head here, so the test can append a broken entry itself. A
    // missing value ends the scan but not the summary.
    cases.push_back({"name_without_value", cat({kNames, amf::ecma(1, {}, false), amf::key("width")}), {},
                     std::nullopt, std::nullopt, {"EOF while reading value for key 'width'", kNoSize}, {}});
    // The number marker is followed by 2 of its 8 bytes. This takes the error path, which leaves
    // out the summary, so neither "✓" nor "✗" may appear.
    cases.push_back({"cut_number", cat({kNames, amf::ecma(1, {}, false), amf::key("width"), hex("00 40 9E")}), {},
                     std::nullopt, std::nullopt, {"Error parsing metadata: "}, {"✗", "✓"}});
    // The value is a lone marker without data. The scan warns and steps over that one byte, so the
    // entries behind it are still read in place.
    cases.push_back({"undefined_between_properties",
                     cat({kNames, amf::ecma(3, {{"a", hex("06")}, {"width", amf::num(1920)}, {"height", amf::num(1080)}})}),
                     {}, 1920, 1080, {"Unknown value type 6 (0x06) for key 'a'", kHorizontal1080}, {}});
    // The elements must be consumed with the array: 3 numbers of 9 bytes each. Left behind, they
    // would be read as entries.
    cases.push_back({"strict_array_of_numbers",
                     record({{"list", cat({hex("0A 00000003"), amf::num(1), amf::num(2), amf::num(3)})},
                             {"width", amf::num(1920)}, {"height", amf::num(1080)}}),
                     {}, 1920, 1080, {"Metadata key 'list': [array - skipping]", kHorizontal1080}, {"Unknown"}});
    // The record holds no size, so what counts is that an array with a boolean element still leads
    // to the ordinary summary and not to the error line.
    cases.push_back({"strict_array_stops_at_boolean",
                     record({{"list", cat({hex("0A 00000002"), amf::boolean(true), amf::num(2)})}}), {},
                     std::nullopt, std::nullopt, {"Metadata key 'list': [array - skipping]", kNoSize}, {}});
    // Scanning resumes behind the inner end marker; taking that marker for the end of the whole
    // array would lose 1920x1080.
    cases.push_back({"object_skipped_to_first_end_marker",
                     record({{"meta", amf::object({{"width", amf::num(5)}})}, {"width", amf::num(1920)},
                             {"height", amf::num(1080)}}),
                     {}, 1920, 1080, {"Metadata key 'meta': [object - skipping]", kHorizontal1080}, {}});
    // The fields are not reset at the start of a scan, and the summary reports the size that was
    // kept.
    cases.push_back({"later_message_without_size_keeps_earlier", record({{"duration", amf::num(3.5)}}),
                     VideoSize{1280, 720}, 1280, 720, {"Metadata key 'duration': 3.5",
                                                       "✓✓ Stream identified as horizontal (1280x720)"}, {kNoSize}});
    cases.push_back({"repeated_name_takes_the_last",
                     record({{"width", amf::num(100)}, {"width", amf::num(200)}, {"height", amf::num(100)}}), {}, 200,
                     100, {"✓ Video width detected: 100", "✓ Video width detected: 200"}, {}});
    // The string announces 0x20 = 32 bytes and brings 2. Unlike the cut number, this still reaches
    // the summary.
    cases.push_back({"truncated_string_value",
                     cat({kNames, amf::ecma(1, {}, false), amf::key("title"), hex("02 00 20 41 42")}), {},
                     std::nullopt, std::nullopt, {"String value for 'title' truncated", kNoSize}, {}});
    // The newline in the name must be logged as a backslash and an n, so that a key cannot split a
    // record over two lines.
    cases.push_back({"audio_keys_and_escaped_names",
                     record({{"audiocodecid", amf::num(10)}, {"Track\n1", amf::null()}}), {}, std::nullopt,
                     std::nullopt, {"Audio-related metadata key: 'audiocodecid'", "Audio-related metadata key: 'Track\\n1'",
                                    "Metadata key 'Track\\n1': null"}, {}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Entries take effect one by one and are not rolled back: the height read before the failure
    // becomes 720, the width keeps its earlier 640, and no summary is logged.
    cases.push_back({"nan_width_fails", record({{"height", amf::num(720)}, {"width", amf::num(nan)}}), VideoSize{640, 480},
                     640, 720, {"✓ Video height detected: 720", "Error parsing metadata: "}, {"✓✓", "✗"}});
    cases.push_back({"infinite_height_fails",
                     record({{"height", amf::num(std::numeric_limits<double>::infinity())}}), {}, std::nullopt,
                     std::nullopt, {"Error parsing metadata: "}, {}});
    // The value is finite but far beyond the range of a 64-bit integer, so it must fail before the
    // conversion.
    cases.push_back({"huge_width_fails", record({{"width", amf::num(1e300)}}), {}, std::nullopt, std::nullopt,
                     {"Error parsing metadata: "}, {}});
    // Only 2 of the 4 count bytes are there, so the scan fails before it can announce the number
    // of elements.
    cases.push_back({"cut_array_count", cat({kNames, hex("08 0000")}), {}, std::nullopt, std::nullopt,
                     {"Error parsing metadata: "}, {"Parsing ECMA array"}});
    return cases;
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, MetadataScanTest, ::testing::ValuesIn(scan_cases()),
                         [](const auto& info) { return info.param.name; });

// A body of many tiny entries (what deeply nested values come to when the
// scan reads them as entries) must not turn into many times its size of
// log: per-entry lines stop after a fixed number of entries, and the size
// is still found behind them.
TEST(MetadataScanLines, PerEntryLinesAreBounded) {
    Bytes tiny;  // an empty name and an "unsupported" marker: 3 bytes, a warning each before
    for (int i = 0; i < 100'000; ++i) tiny.insert(tiny.end(), {0x00, 0x00, 0x0D});
    // The array declares 1 element while 100,002 entries follow: the declared count does not limit
    // the scan, which runs to the end marker.
    const Bytes body = cat({kNames, amf::ecma(1, {}, false), tiny, amf::key("width"), amf::num(1920),
                            amf::key("height"), amf::num(1080), amf::end()});
    logging::LogCapture logs;
    VideoSize size;
    scan_metadata_video_size(body, size);
    // At most four lines for each of the 64 logged entries, plus 20 for the rest of the scan: 276
    // records for 100,002 entries.
    EXPECT_LE(logs.records().size(), 64u * 4 + 20);
    EXPECT_EQ(logs.count_containing("Found metadata key"), 64u);
    EXPECT_EQ(logs.count_containing("Further metadata keys are not logged"), 1u);
    // The two size entries lie far behind the 64th, so these checks show that only the logging
    // stops there, not the reading.
    EXPECT_EQ(size.width, 1920);
    EXPECT_EQ(size.height, 1080);
}

}  // namespace
}  // namespace tarvolin::testing
