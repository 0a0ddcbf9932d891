#pragma once
// Reading of the onMetaData data message: the header walk that both the
// rewrite and the structure test use, and one entry reader whose differences
// between the two callers are a small policy. Any thread, no state;
// read_entries throws UnreadableValue, check_header nothing.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/bytes.hpp"
#include "server/metadata/metadata_dict.hpp"

namespace tarvolin::metadata {

// Why a message's header is refused, in the order of the checks.
enum class HeaderFault {
    none,
    too_short,                    // fewer than 10 bytes
    missing_set_data_frame,       // byte 0 is not a string marker
    bad_set_data_frame_length,    // first string runs past the end
    missing_on_meta_data,         // no string marker after it
    unreadable_on_meta_data_length,  // its 2-byte length lies beyond the end
    bad_on_meta_data_length,      // second string runs past the end
    missing_ecma_array,           // no ECMA array marker after it
};

struct HeaderCheck {
    HeaderFault fault = HeaderFault::none;
    std::size_t entry_count_at = 0;  // just past the ECMA array marker
    std::string error;               // the failure text of unreadable_on_meta_data_length
};

// Walks "@setDataFrame", "onMetaData" and the ECMA array marker by their
// markers and lengths; the texts themselves are not compared.
HeaderCheck check_header(ByteView message);

struct ReadPolicy {
    bool log_reading;                   // a debug or warning line at every stop and entry error
    bool describe_skipped;              // "[object skipped, N bytes]" rather than "[object]"
    // Bytes passed over after a value marker other than number, boolean,
    // string, null, object and strict array. None: such a value is passed over
    // by its structure and its entry dropped, and one without a known length
    // makes the message unreadable (UnreadableValue).
    std::optional<std::size_t> skip_after_unknown;
    std::optional<int> max_entry_errors;  // the error after this many ends the reading
};

// The rewrite for the VOD audio track reads quietly; a Date, ECMA array, long
// string or typed object at the top level loses only its own entry.
inline constexpr ReadPolicy kAudioTrackReading{false, false, std::nullopt, std::nullopt};
// The canvas tagging says what it skips and gives up after ten entry errors.
inline constexpr ReadPolicy kCanvasTagReading{true, true, 0, 10};

// A nested value that no reader can pass over (a marker without a known
// length): where the following entries begin is unknown.
class UnreadableValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The entries from p (just past the entry count) up to the end marker or the
// end of the input, however many the count announced. A value cut short by the
// end of the input ends the reading without its entry. Throws UnreadableValue.
MetadataDict read_entries(ByteView message, std::size_t p, const ReadPolicy& policy);

}  // namespace tarvolin::metadata
