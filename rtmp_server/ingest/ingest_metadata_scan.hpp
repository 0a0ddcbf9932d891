#pragma once
// The lenient onMetaData reader that picks the video width and height out of
// a data message and logs the stream's orientation. It steps over what it
// does not need by simple byte rules, never alters the body and never fails:
// a malformed body ends the scan with one ERROR line. Any thread; it keeps
// nothing but what it writes into the caller's VideoSize.

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace tarvolin::ingest {

struct VideoSize {
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

// Updates `size` from every "width"/"height" number in the body's ECMA array;
// values of earlier messages stay when this one has none.
void scan_metadata_video_size(ByteView body, VideoSize& size);

}  // namespace tarvolin::ingest
