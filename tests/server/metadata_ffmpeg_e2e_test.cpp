// The rewrite applied to the onMetaData message that ffmpeg publishes: ffmpeg
// publishes to the ingest server on a loopback port, and the data message
// that arrives is what the rewrite gets.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "metadata_test_bytes.hpp"
#include "rtmp_server/ingest_test_harness.hpp"
#include "server/metadata/metadata_rewriter.hpp"
#include "support/ffmpeg.hpp"
#include "support/process.hpp"

namespace tarvolin::metadata {
namespace {

using namespace metadata_test;

// Joins `width` bytes from offset `at` into one big-endian number: 00 0D gives 0 << 8 | 13 = 13.
// Four bytes are the widest value the 32-bit result can hold. The access is range-checked, so a
// message cut short raises an exception here.
std::uint32_t be_at(const Bytes& b, std::size_t at, int width) {
    std::uint32_t n = 0;
    for (int i = 0; i < width; ++i) n = n << 8 | b.at(at + i);
    return n;
}

// `count` is the number the header states, while `entries` holds what was really found, so a test
// can compare the two.
struct Walked {
    std::uint32_t count = 0;
    std::vector<std::pair<std::string, Bytes>> entries;  // name, value with its marker
    Bytes rest;                                           // from the end marker on
};

// A plain walk over flat entries (numbers, booleans, strings: all ffmpeg writes).
Walked walk(const Bytes& message) {
    Walked w;
    // Steps over the two leading strings, each a marker, a 2-byte length and its text: 3 + 13 =
    // 16, then 16 + 3 + 10 = 29. The array marker must stand at 29, the count follows at 30, and
    // the entries start at 34.
    std::size_t at = 3 + be_at(message, 1, 2);
    at += 3 + be_at(message, at + 1, 2);
    EXPECT_EQ(message.at(at), 0x08);
    w.count = be_at(message, at + 1, 4);
    at += 5;
    // The end marker is an empty name (00 00) followed by 09. The stated count plays no part in
    // ending the loop.
    while (at + 3 <= message.size() && !(message[at] == 0 && message[at + 1] == 0 && message[at + 2] == 9)) {
        const std::size_t name_size = be_at(message, at, 2);
        std::string name(message.begin() + static_cast<std::ptrdiff_t>(at + 2),
                         message.begin() + static_cast<std::ptrdiff_t>(at + 2 + name_size));
        at += 2 + name_size;
        const Byte marker = message.at(at);
        // Sizes include the marker: 1 + 8 for a number, 1 + 1 for a boolean, 1 + 2 + length for a
        // string. Another marker is measured like a string, and the next line reports it.
        const std::size_t value_size = marker == 0x00 ? 9 : marker == 0x01 ? 2 : 3 + be_at(message, at + 1, 2);
        EXPECT_TRUE(marker <= 0x02) << name;
        w.entries.emplace_back(name, Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                                           message.begin() + static_cast<std::ptrdiff_t>(at + value_size)));
        at += value_size;
    }
    // The clamp keeps the start inside the message when no end marker was met.
    w.rest.assign(message.begin() + static_cast<std::ptrdiff_t>(std::min(at, message.size())), message.end());
    return w;
}

std::vector<std::string> names_of(const Walked& w) {
    std::vector<std::string> names;
    for (const auto& entry : w.entries) names.push_back(entry.first);
    return names;
}

// The base fixture supplies the server, its port and the recorder of events; start_server() has to
// run before the first publish.
class MetadataFromFfmpeg : public testing::IngestServerTest {
protected:
    // The data message that arrives when ffmpeg publishes these inputs and codecs.
    Bytes published_metadata(const std::vector<std::string>& inputs_and_codecs) {
        testing::FfmpegPublish publish;
        publish.port = port;
        std::vector<std::string> argv = {testing::find_program("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel",
                                         "warning"};
        // ffmpeg applies options to the file named after them, so the limit and format come behind
        // the inputs and codecs, with the URL last.
        argv.insert(argv.end(), inputs_and_codecs.begin(), inputs_and_codecs.end());
        argv.insert(argv.end(), {"-t", "0.5", "-f", "flv", testing::rtmp_url(publish)});
        // Cases share one recorder, so the wait below must ask for one disconnect more than there
        // were before this run, not for the first one.
        const std::size_t ended_before = recorder.of("disconnect").size();
        testing::ChildProcess ffmpeg(argv);
        const auto status = ffmpeg.wait(std::chrono::seconds(60));
        EXPECT_EQ(status, 0) << ffmpeg.stderr_text();
        EXPECT_TRUE(recorder.wait_count("disconnect", ended_before + 1));
        const auto messages = recorder.of("metadata");
        if (messages.empty()) {
            ADD_FAILURE() << "no data message arrived";
            return {};
        }
        return *messages.back().payload;
    }
};

TEST_F(MetadataFromFfmpeg, RewriteKeepsEveryFieldAndAddsOnlyMissingAudioFields) {
    ASSERT_FALSE(testing::find_program("ffmpeg").empty());
    start_server();
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30"};
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast"};

    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::vector<std::string> sent;   // names ffmpeg is expected to send, in order
        std::vector<std::string> added;  // names the rewrite must append
    };
    // Both inputs have to come before the codec options, which belong to the output. The 48000 Hz
    // tone differs from the default of 44100, so an overwritten field would show.
    std::vector<std::string> video_and_audio_args = video;
    video_and_audio_args.insert(video_and_audio_args.end(), tone.begin(), tone.end());
    video_and_audio_args.insert(video_and_audio_args.end(), h264.begin(), h264.end());
    video_and_audio_args.insert(video_and_audio_args.end(), {"-c:a", "aac", "-b:a", "160k"});
    std::vector<std::string> video_only_args = video;
    video_only_args.insert(video_only_args.end(), h264.begin(), h264.end());
    video_only_args.insert(video_only_args.end(), {"-metadata", "comment=Grüße aus Tarvolin"});

    const std::vector<Case> cases = {
        {"video and audio", video_and_audio_args,
         {"duration", "width", "height", "videodatarate", "framerate", "videocodecid", "audiodatarate",
          "audiosamplerate", "audiosamplesize", "stereo", "audiocodecid", "encoder", "filesize"},
         {}},
        {"video only, with a text of its own", video_only_args,
         {"duration", "width", "height", "videodatarate", "framerate", "videocodecid", "comment", "encoder",
          "filesize"},
         {"audiodatarate", "audiosamplerate", "audiosamplesize", "stereo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before_count = recorder.of("metadata").size();
        const Bytes sent = published_metadata(c.args);
        // Without this check a second publish that sent nothing would pass on the message of the
        // first, since the helper returns the latest one recorded.
        ASSERT_EQ(recorder.of("metadata").size(), before_count + 1);
        ASSERT_FALSE(sent.empty());
        const Walked before = walk(sent);
        // Settles what ffmpeg sent before the rewrite is judged.
        ASSERT_EQ(names_of(before), c.sent);

        const Bytes rewritten = MetadataRewriter::_modify_audio_track_metadata(sent);
        const Walked after = walk(rewritten);
        // Every field ffmpeg sent, in order, byte for byte; then only the missing audio fields.
        ASSERT_GE(after.entries.size(), before.entries.size());
        EXPECT_EQ(std::vector(after.entries.begin(), after.entries.begin() + before.entries.size()), before.entries);
        // The defaults go through the same walk, which gives them as name and value pairs. Looping
        // over them on the outside puts the expected fields in the order of the defaults.
        const Walked defaults = walk(cat({header(4), audio_defaults(), kEnd}));
        std::vector<std::pair<std::string, Bytes>> expected_added;
        for (const auto& entry : defaults.entries)
            for (const auto& name : c.added)
                if (entry.first == name) expected_added.push_back(entry);
        EXPECT_EQ(std::vector(after.entries.begin() + before.entries.size(), after.entries.end()), expected_added);
        // Both cases end at 13 fields: 13 + 0 with audio, 9 + 4 without.
        EXPECT_EQ(after.count, after.entries.size());
        EXPECT_EQ(after.rest, kEnd);
        // Offsets 0 to 29 cover both strings and the array marker. The count at 30 is left out
        // because added fields change it.
        EXPECT_EQ(Bytes(rewritten.begin(), rewritten.begin() + 30), Bytes(sent.begin(), sent.begin() + 30));
        if (c.added.empty()) {
            EXPECT_EQ(rewritten, sent);
        }
    }
}

}  // namespace
}  // namespace tarvolin::metadata
