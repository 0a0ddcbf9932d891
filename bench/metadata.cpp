// Cost of the onMetaData rewrite for the VOD audio track.
//
// An OBS-sized message (about twenty flat entries, one nested object) and
// messages of many entries, to show the reading stays linear in the entry
// count (names are indexed, nested values skipped without recursion).
//
//   build/bench/bench_metadata

#include <cstdint>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "common/bytes.hpp"
#include "server/metadata/metadata_rewriter.hpp"

namespace {

using tarvolin::Byte;
using tarvolin::Bytes;
using tarvolin::metadata::MetadataRewriter;

// Builds AMF0 metadata messages byte by byte and times MetadataRewriter on them. The helpers
// append to one buffer, message_header opens the array, and the two builders add entries and close
// it; the benchmarks build their message once, outside the timed loop. put_name writes a 16-bit
// big-endian length without a type marker, so it serves for keys and, after put_string's marker,
// for string values. Names must stay below 65536 bytes, or the length is cut.
void put_name(Bytes& out, const std::string& name) {
    out.push_back(static_cast<Byte>(name.size() >> 8));
    out.push_back(static_cast<Byte>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

void put_number(Bytes& out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    out.push_back(0x00);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<Byte>(bits >> shift));
}

void put_string(Bytes& out, const std::string& text) {
    out.push_back(0x02);
    put_name(out, text);
}

// The caller must append as many entries as count says, and then the end marker.
Bytes message_header(std::uint32_t count) {
    Bytes out;
    put_string(out, "@setDataFrame");
    put_string(out, "onMetaData");
    out.push_back(0x08);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<Byte>(count >> shift));
    return out;
}

Bytes obs_like_message() {
    const char* numbers[] = {"duration",     "fileSize",     "width",          "height",         "videocodecid",
                             "videodatarate", "framerate",   "audiocodecid",   "audiodatarate",  "audiosamplerate",
                             "audiosamplesize", "audiochannels", "2.1",        "3.1",            "4.0",
                             "4.1",          "5.1",          "7.1"};
    // 18 numbers plus stereo, encoder and trackinfo make 21; language belongs to the nested object
    // and is not counted.
    Bytes out = message_header(21);
    for (const char* name : numbers) {
        put_name(out, name);
        put_number(out, 1920.0);
    }
    put_name(out, "stereo");
    out.insert(out.end(), {0x01, 0x01});
    put_name(out, "encoder");
    put_string(out, "obs-output module (libobs version 30.1.2)");
    put_name(out, "trackinfo");
    out.push_back(0x03);
    put_name(out, "language");
    put_string(out, "und");
    // An empty name followed by 0x09 ends an object or array. The first one closes trackinfo, the
    // second the outer array.
    out.insert(out.end(), {0x00, 0x00, 0x09});
    out.insert(out.end(), {0x00, 0x00, 0x09});
    return out;
}

Bytes many_entries(std::size_t count) {
    Bytes out = message_header(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        put_name(out, "field" + std::to_string(i));
        put_number(out, static_cast<double>(i));
    }
    out.insert(out.end(), {0x00, 0x00, 0x09});
    return out;
}

void BM_RewriteObsMetadata(benchmark::State& state) {
    const Bytes message = obs_like_message();
    // DoNotOptimize keeps the compiler from dropping the unused result.
    for (auto _ : state) benchmark::DoNotOptimize(MetadataRewriter::_modify_audio_track_metadata(message));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_RewriteObsMetadata);

void BM_RewriteManyEntries(benchmark::State& state) {
    const Bytes message = many_entries(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(MetadataRewriter::_modify_audio_track_metadata(message));
    state.SetComplexityN(state.range(0));
}
// Runs 100, 1000, 10000 and 100000 entries; SetComplexityN supplies the N for the linear fit.
BENCHMARK(BM_RewriteManyEntries)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
