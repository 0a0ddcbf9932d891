// Feeds arbitrary bytes to the onMetaData size scan. Besides memory safety:
// the scan never lets an exception out, and a body that cannot spell
// "width" or "height" (no byte 'h', even after malformed UTF-8 is dropped
// from names) never changes a size an earlier message left.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/logging.hpp"
#include "rtmp_server/ingest/ingest_metadata_scan.hpp"

using namespace tarvolin;
using namespace tarvolin::ingest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        logging::disable_all();
        return true;
    }();
    (void)quiet;
    const ByteView body(data, size);
    VideoSize fresh;
    scan_metadata_video_size(body, fresh);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find('h') == std::string_view::npos) {
        VideoSize earlier{1280, 720};
        scan_metadata_video_size(body, earlier);
        if (earlier.width != 1280 || earlier.height != 720) std::abort();
    }
    return 0;
}
