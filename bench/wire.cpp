// Wire layer throughput: framing one message into chunk views (what a
// sender hands the socket) and decoding chunks back into messages, for a
// 200 KB keyframe and a 300-byte audio frame at chunk size 4096.
//   build/bench/bench_wire

#include <vector>

#include <benchmark/benchmark.h>

#include "rtmp_server/wire/rtmp_chunk_stream.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"

using namespace tarvolin;
using namespace tarvolin::wire;

namespace {

constexpr std::uint32_t kChunk = RtmpConstants::RTMP_CHUNK_SIZE;

// Fills the buffer with a repeatable pattern; the cast keeps the low byte, so index 37 gives 259 -
// 256 = 3.
Bytes payload_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(i * 7);
    return b;
}

// A pointer and length without ownership. The views of one iteration must not be used once its
// message is gone.
struct ViewBuffer {
    const void* data;
    std::size_t size;
};

void BM_FrameMessage(benchmark::State& state) {
    const Bytes payload = payload_of(static_cast<std::size_t>(state.range(0)));
    std::vector<ViewBuffer> views;
    std::int64_t ts = 0;
    for (auto _ : state) {
        // The timestamp advances inside the initialiser, so the first message carries 33 and each
        // later one 33 more.
        const FramedMessage msg({.csid = 4, .type = RtmpConstants::MSG_VIDEO, .stream_id = 1, .timestamp = ts += 33},
                                payload, kChunk);
        // clear() keeps the vector's capacity, so later iterations normally measure framing
        // without the growth of this list.
        views.clear();
        msg.for_each_buffer([&](ByteView v) { views.push_back({v.data(), v.size()}); });
        benchmark::DoNotOptimize(views.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Many messages on one chunk stream, already framed, as a reader meets them.
Bytes framed_stream(std::size_t payload_size, std::size_t messages) {
    const Bytes payload = payload_of(payload_size);
    Bytes out;
    for (std::size_t i = 0; i < messages; ++i) {
        const Bytes one = FramedMessage({.csid = 4, .type = RtmpConstants::MSG_VIDEO, .stream_id = 1,
                                         .timestamp = static_cast<std::int64_t>(i * 33)},
                                        payload, kChunk)
                              .to_bytes();
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

void BM_DecodeMessages(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // Batches hold about 1 MiB of payload: 5 messages of 204800 bytes, or 3495 of 300. The lower
    // bound of 1 covers payloads larger than that.
    const std::size_t per_batch = std::max<std::size_t>(1, (1 << 20) / size);
    const Bytes input = framed_stream(size, per_batch);
    std::size_t messages = 0;
    for (auto _ : state) {
        // A new demuxer for each pass, so no header state carries over from the end of the last
        // pass to the start of the input. Its construction is part of the timing.
        ChunkDemuxer demuxer(Side::ingest, kChunk);
        ByteView rest(input);
        for (;;) {
            std::size_t used = 0;
            // One call yields at most one message and reports the bytes it took in used; rest
            // moves on by that amount, and an empty result ends the pass.
            std::optional<ChunkMessage> m = demuxer.next_message(rest, used);
            rest = rest.subspan(used);
            if (!m) break;
            benchmark::DoNotOptimize(m->body.data());
            ++messages;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(messages * size));
}

// Header decoding alone: the basic, message and extended-timestamp steps for
// every chunk header of the framed stream, resolved against the stream's
// previous header; the payload pieces are stepped over.
void BM_DecodeHeaders(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const std::size_t per_batch = std::max<std::size_t>(1, (1 << 20) / size);
    const Bytes input = framed_stream(size, per_batch);
    const ChunkReadPolicy policy = ChunkReadPolicy::for_side(Side::ingest);
    for (auto _ : state) {
        // previous is the last full header and remaining the payload still due for its message;
        // together they tell how far to jump after each chunk header.
        std::optional<MessageHeader> previous;
        std::uint32_t remaining = 0;
        std::size_t pos = 0;
        while (pos < input.size()) {
            const ByteView at = ByteView(input).subspan(pos);
            const BasicHeader bh = decode_basic_header(at);
            std::size_t used = basic_header_size(at[0]);
            const RawMessageHeader raw = decode_message_header(bh.fmt, at.subspan(used));
            used += message_header_size(bh.fmt);
            // The pointer is null until a first full header has been seen. Timestamps here stay
            // small, at most 3494 * 33 = 115302, well below the 0xFFFFFF that marks an extended
            // timestamp.
            if (extended_timestamp_size(raw, previous ? &*previous : nullptr, policy) > 0) {
                benchmark::DoNotOptimize(decode_extended_timestamp(at.subspan(used)));
                used += kExtendedTimestampSize;
            }
            // Only a type 0 header carries all four fields, so it alone starts a new message here;
            // other types continue the current one.
            if (bh.fmt == 0) {
                previous = MessageHeader{.timestamp = raw.timestamp_field, .length = raw.length, .type = raw.type,
                                         .stream_id = raw.stream_id};
                remaining = raw.length;
            }
            // A chunk holds at most kChunk payload bytes and the last one holds the rest: at 4096,
            // a 204800-byte message takes 50 full pieces and a 300-byte one a single piece of 300.
            const std::uint32_t piece = std::min(remaining, kChunk);
            remaining -= piece;
            pos += used + piece;
        }
        benchmark::DoNotOptimize(previous);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_batch));
    // Counts the payload although it is skipped, which makes the rate comparable with that of
    // BM_DecodeMessages.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_batch * size));
}

}  // namespace

BENCHMARK(BM_FrameMessage)->Arg(200 * 1024)->Arg(300);
BENCHMARK(BM_DecodeMessages)->Arg(200 * 1024)->Arg(300);
BENCHMARK(BM_DecodeHeaders)->Arg(200 * 1024)->Arg(300);
BENCHMARK_MAIN();
