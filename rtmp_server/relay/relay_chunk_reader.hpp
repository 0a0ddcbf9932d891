#pragma once
// Reassembles what the relay's target sends into messages, fed with bytes as
// they arrive (any split). Memory stays bounded whatever the server sends:
// only the message kinds the relay acts on are kept (protocol control, user
// control, AMF0 commands), each up to kMaxHeldMessage bytes and on at most
// kMaxPartialStreams chunk streams at once; everything else is counted off
// and dropped piece by piece. Used by one connection on the relay's loop; it
// owns the partial messages. feed() throws wire::WireError on a framing fault.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "common/bytes.hpp"
#include "rtmp_server/wire/rtmp_chunk_stream.hpp"

namespace tarvolin::relay {

class RelayChunkReader {
public:
    static constexpr std::size_t kMaxHeldMessage = 1u << 20;
    static constexpr std::size_t kMaxPartialStreams = 8;

    struct Message {
        std::uint32_t csid = 0;
        std::uint8_t type = 0;
        std::uint32_t stream_id = 0;
        Bytes body;
    };
    // Called for every complete message that is kept; it may change the
    // chunk size, which applies from the next chunk on.
    using Handler = std::function<void(Message&&)>;

    RelayChunkReader();

    // Consumes all of `input`. Throws wire::WireError on a framing fault.
    void feed(ByteView input, const Handler& on_message);

    // Bytes of a chunk have been consumed but the chunk is not complete.
    bool mid_chunk() const { return stage_ != Stage::basic; }
    std::uint32_t chunk_size() const { return chunk_size_; }
    void set_chunk_size(std::uint32_t size) { chunk_size_ = size; }
    std::size_t partial_streams() const { return partial_held_; }
    std::uint64_t dropped_messages() const { return dropped_messages_; }

    // Whether the relay keeps messages of this type.
    static bool is_kept_type(std::uint8_t type);

private:
    enum class Stage { basic, basic_rest, header, extended, payload };
    struct Stream {
        wire::ChunkStream chunks;
        bool dropping = false;      // the message in progress is not kept
        bool counted = false;       // counted in partial_held_
    };

    // Copies into the header scratch until `need_` bytes are there.
    bool gather(ByteView input, std::size_t& pos);
    void start_header();
    void header_complete(const Handler& on_message);
    void start_chunk(std::optional<std::uint32_t> extended, const Handler& on_message);
    void finish_chunk(const Handler& on_message);
    void uncount(Stream& stream);

    wire::ChunkReadPolicy policy_;
    std::uint32_t chunk_size_;
    std::map<std::uint32_t, Stream> streams_;
    std::size_t partial_held_ = 0;
    std::uint64_t dropped_messages_ = 0;

    Stage stage_ = Stage::basic;
    Byte scratch_[wire::kMaxChunkHeaderSize] = {};
    std::size_t have_ = 0;
    std::size_t need_ = 0;
    wire::BasicHeader basic_;
    wire::RawMessageHeader raw_;
    Stream* current_ = nullptr;
    wire::MessageHeader current_header_;
    std::span<Byte> room_;
    std::size_t piece_size_ = 0;
    std::size_t piece_filled_ = 0;
};

}  // namespace tarvolin::relay
