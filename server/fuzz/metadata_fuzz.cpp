// Fuzzes the onMetaData rewrite, the structure test and the canvas tagging.
// Beyond no crash and no out-of-bounds read: a result that differs from its
// input passes the structure test, and each operation is idempotent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/logging.hpp"
#include "server/metadata/metadata_rewriter.hpp"

namespace {

using tarvolin::Bytes;
using tarvolin::ByteView;
using tarvolin::metadata::MetadataRewriter;

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "metadata_fuzz: %s\n", what);
    std::abort();
}

bool same(const Bytes& bytes, ByteView view) {
    return bytes.size() == view.size() && std::equal(view.begin(), view.end(), bytes.begin());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every log line is formatted (and so fuzzed too); no sink writes it.
    tarvolin::logging::set_level(spdlog::level::debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const bool valid = MetadataRewriter::_validate_amf0_metadata(input);

    const Bytes rewritten = MetadataRewriter::_modify_audio_track_metadata(input);
    if (!same(rewritten, input)) {
        require(valid, "a message with a refused header was rewritten");
        require(MetadataRewriter::_validate_amf0_metadata(rewritten), "the rewrite fails the structure test");
        require(MetadataRewriter::_modify_audio_track_metadata(rewritten) == rewritten, "the rewrite is not idempotent");
    }

    const Bytes tagged = MetadataRewriter::_add_vertical_canvas_identification(input, "vertical");
    if (!same(tagged, input)) {
        require(valid, "a message with a refused header was tagged");
        require(MetadataRewriter::_validate_amf0_metadata(tagged), "the tagging fails the structure test");
        require(MetadataRewriter::_add_vertical_canvas_identification(tagged, "vertical") == tagged,
                "the tagging is not idempotent");
    }
    return 0;
}
