// Feeds arbitrary bytes to the relay's reader of what a target sends, and
// every kept command to the reply parser. Checks, besides memory safety: the
// same messages come out however the input is split, no kept body exceeds
// the cap, and the reader never holds more partial streams than its bound.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/logging.hpp"
#include "rtmp_server/relay/relay_chunk_reader.hpp"
#include "rtmp_server/relay/relay_replies.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/wire_error.hpp"

using namespace tarvolin;
using namespace tarvolin::relay;

namespace {

struct Seen {
    std::uint32_t csid;
    std::uint8_t type;
    Bytes body;
    bool operator==(const Seen&) const = default;
};

// Runs the reader over `input` in pieces of `step` bytes; false when it
// stopped at a framing fault.
bool read_all(ByteView input, std::size_t step, std::vector<Seen>& out) {
    RelayChunkReader reader;
    const auto policy = wire::ChunkReadPolicy::for_side(wire::Side::relay);
    auto on_message = [&](RelayChunkReader::Message&& m) {
        if (m.body.size() > RelayChunkReader::kMaxHeldMessage) std::abort();
        if (reader.partial_streams() > RelayChunkReader::kMaxPartialStreams) std::abort();
        if (m.type == wire::RtmpConstants::MSG_SET_CHUNK_SIZE) {
            const auto change = wire::received_chunk_size(m.body, reader.chunk_size(), policy);
            if (change.applied) reader.set_chunk_size(change.size);
        }
        if (m.type == wire::RtmpConstants::MSG_COMMAND_AMF0) {
            (void)relay_command_name(m.body);
            (void)refusal_reason(parse_relay_reply(m.body));
        }
        out.push_back({m.csid, m.type, std::move(m.body)});
    };
    try {
        for (std::size_t at = 0; at < input.size(); at += step)
            reader.feed(input.subspan(at, std::min(step, input.size() - at)), on_message);
    } catch (const wire::WireError&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        logging::disable_all();
        return true;
    }();
    (void)quiet;
    const ByteView input(data, size);
    std::vector<Seen> whole, bytewise;
    const bool ok_whole = read_all(input, size == 0 ? 1 : size, whole);
    const bool ok_bytewise = read_all(input, 1, bytewise);
    if (ok_whole != ok_bytewise || whole != bytewise) std::abort();
    return 0;
}
