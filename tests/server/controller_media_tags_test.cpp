// What the intake does with each kind of audio and video tag body.

#include <gtest/gtest.h>

#include "server/controller_harness.hpp"
#include "server/controller/media_tags.hpp"

namespace tarvolin::controller {
namespace {

using testing::byte_vector;

// Enhanced one-track multitrack audio: 0x95, packet type, FourCC, track id, payload.
Bytes one_track(int packet_type, const char* fourcc, int track_id, Bytes payload) {
    Bytes out;
    // The prefix is 1 + 1 + 4 + 1 = 7 bytes, so an empty payload gives a 7-byte body.
    out.reserve(7 + payload.size());
    out.push_back(0x95);
    // The high four bits hold the multitrack kind and the low four the real packet type: 1 is a
    // coded frame of one track, while 0x11 is a coded frame of many tracks.
    out.push_back(static_cast<Byte>(packet_type));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<Byte>(fourcc[i]));
    out.push_back(static_cast<Byte>(track_id));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A plain tag is a header when its frame type is 1 and its second byte is 0. With the top bit set,
// the low four bits of the first byte are the packet type instead, so 0x90 is a header and 0x91 is
// not.
TEST(VideoSequenceHeader, Table) {
    struct Case {
        Bytes data;
        bool header;
    };
    const Case cases[] = {
        {byte_vector({0x17, 0x00, 0x01, 0x64}), true},   // AVC decoder configuration
        {byte_vector({0x17, 0x01, 0x00}), false},        // key frame, coded data
        {byte_vector({0x27, 0x01}), false},              // inter frame
        {byte_vector({0x27, 0x00}), false},              // packet type 0 but not a key frame
        {byte_vector({0x1C, 0x00}), true},               // codec id takes no part
        {byte_vector({0x90, 'h', 'v', 'c', '1', 1}), true},  // Enhanced sequence start (HEVC)
        {byte_vector({0x90, 'a', 'v', '0', '1'}), true},     // Enhanced sequence start (AV1)
        {byte_vector({0x91, 'h', 'v', 'c', '1', 0}), false}, // Enhanced coded frames
        {byte_vector({0x93, 'h', 'v', 'c', '1'}), false},    // Enhanced coded frames X
        {byte_vector({0x17}), false},
        {Bytes{}, false},
    };
    // The size printed on failure does not single out a row, since several bodies are two bytes
    // long.
    for (const Case& c : cases) EXPECT_EQ(is_video_sequence_header(c.data), c.header) << int(c.data.size());
}

// The top bit only marks an Enhanced tag, so the frame type is in the three bits below it: 0x91
// gives 1, a key frame, and 0xA1 gives 2, an inter frame. Sequence headers carry frame type 1 as
// well but must be refused.
TEST(VideoKeyframe, Table) {
    struct Case {
        Bytes data;
        bool keyframe;
    };
    const Case cases[] = {
        {byte_vector({0x17, 0x01, 0x00}), true},              // AVC key frame
        {byte_vector({0x27, 0x01, 0x00}), false},             // AVC inter frame
        {byte_vector({0x17, 0x00, 0x01}), false},             // sequence header: no resume point
        {byte_vector({0x12}), true},                          // a key frame of a codec without packet type
        {byte_vector({0x91, 'h', 'v', 'c', '1', 0}), true},   // Enhanced key frame, coded frames
        {byte_vector({0x93, 'h', 'v', 'c', '1'}), true},      // Enhanced key frame, coded frames X
        {byte_vector({0xA1, 'h', 'v', 'c', '1', 0}), false},  // Enhanced inter frame
        {byte_vector({0x90, 'h', 'v', 'c', '1', 1}), false},  // Enhanced sequence start
        {Bytes{}, false},
    };
    for (const Case& c : cases) {
        // Prints -1 for the empty body, which has no first byte to read.
        EXPECT_EQ(is_video_keyframe(c.data), c.keyframe) << (c.data.empty() ? -1 : int(c.data[0]));
    }
}

// B-frame streams carry the picture's presentation time as an offset from
// the decode time; a cut keeps pictures in order only if it reads it.
TEST(VideoComposition, Table) {
    struct Case {
        Bytes data;
        std::int32_t ms;
    };
    const Case cases[] = {
        {byte_vector({0x17, 0x01, 0x00, 0x00, 0x50, 0xAA}), 80},                // AVC key frame
        {byte_vector({0x27, 0x01, 0x00, 0x01, 0x0A}), 266},                     // AVC inter frame
        {byte_vector({0x27, 0x01, 0xFF, 0xFF, 0xDF}), -33},                     // negative offset
        {byte_vector({0x17, 0x00, 0x00, 0x00, 0x50}), 0},                       // sequence header
        {byte_vector({0x27, 0x01, 0x00}), 0},                                   // too short
        {byte_vector({0x22, 0x01, 0x00, 0x00, 0x50}), 0},                       // H.263: no such field
        {byte_vector({0x91, 'h', 'v', 'c', '1', 0x00, 0x00, 0x21, 0x00}), 33},  // Enhanced coded frames
        {byte_vector({0x93, 'h', 'v', 'c', '1', 0x00, 0x00, 0x21}), 0},         // coded frames X: none
        {Bytes{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(video_composition_ms(c.data), c.ms) << (c.data.empty() ? -1 : int(c.data[0]));
    }
}

TEST(AudioPlan, OutcomeTable) {
    struct Case {
        const char* name;
        Bytes data;
        // The expected action when plan_audio gets true as its second argument. In this mode no
        // row is dropped or converted: headers are stored and the rest is enqueued as it came.
        AudioAction direct;
        // The expected action when that argument is false. Among Enhanced bodies of 6 bytes or
        // more, only one-track mp4a on track 0 gets through; track 1 is dropped as the VOD track
        // and the others as unconvertible.
        AudioAction custom;
    };
    using A = AudioAction;
    // The short rows pin the length limits. Four bytes starting with 0x95 pass as ordinary audio,
    // six are read as Enhanced but have no track id, and seven have the id but no payload, so in
    // custom mode such a frame is enqueued without conversion.
    const Case cases[] = {
        {"empty", Bytes{}, A::enqueue, A::enqueue},
        {"one byte", byte_vector({0xAF}), A::enqueue, A::enqueue},
        {"AAC sequence header", byte_vector({0xAF, 0x00, 0x12, 0x10}), A::store_aac_header, A::store_aac_header},
        {"AAC raw frame", byte_vector({0xAF, 0x01, 0x21}), A::enqueue, A::enqueue},
        {"sound format 2", byte_vector({0x2F, 0x00, 0xFF}), A::enqueue, A::enqueue},
        {"legacy format 8", byte_vector({0x82, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), A::enqueue, A::enqueue},
        {"legacy format 11", byte_vector({0xB2, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), A::enqueue, A::enqueue},
        {"legacy format 14", byte_vector({0xE2, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05}), A::enqueue, A::enqueue},
        {"legacy format 15", byte_vector({0xF2, 0x00, 0x01, 0x02, 0x03}), A::enqueue, A::enqueue},
        {"format 9, 4 bytes", byte_vector({0x95, 0x00, 'm', 'p'}), A::enqueue, A::enqueue},
        {"VOD track sequence start", one_track(0, "mp4a", 1, byte_vector({0x12, 0x10})), A::store_enhanced_header,
         A::drop_vod_track},
        {"VOD track frame", one_track(1, "mp4a", 1, byte_vector({0x21, 0x22})), A::enqueue, A::drop_vod_track},
        {"track 0 sequence start", one_track(0, "mp4a", 0, byte_vector({0x12, 0x10})), A::store_enhanced_header,
         A::store_enhanced_header},
        {"track 0 frame", one_track(1, "mp4a", 0, byte_vector({0x21, 0x22, 0x23})), A::enqueue, A::convert_and_enqueue},
        {"track 0 sequence start, 7 bytes", one_track(0, "mp4a", 0, {}), A::store_enhanced_header,
         A::store_enhanced_header},
        {"track 0 frame, 7 bytes", one_track(1, "mp4a", 0, {}), A::enqueue, A::enqueue},
        {"Opus one track frame", one_track(1, "Opus", 0, byte_vector({1, 2})), A::enqueue, A::drop_unconvertible},
        {"Opus one track sequence start", one_track(0, "Opus", 0, byte_vector({1, 2})), A::store_enhanced_header,
         A::drop_unconvertible},
        {"one track sequence end", one_track(2, "mp4a", 0, {}), A::enqueue, A::drop_unconvertible},
        {"many tracks frame", one_track(0x11, "mp4a", 0, byte_vector({0, 0, 2, 1, 2})), A::enqueue,
         A::drop_unconvertible},
        {"6-byte frame", byte_vector({0x95, 0x01, 'm', 'p', '4', 'a'}), A::enqueue, A::drop_unconvertible},
        {"6-byte sequence start", byte_vector({0x95, 0x00, 'm', 'p', '4', 'a'}), A::store_enhanced_header,
         A::drop_unconvertible},
        {"plain Enhanced sequence start", byte_vector({0x90, 'm', 'p', '4', 'a', 0x12, 0x10}), A::store_enhanced_header,
         A::drop_unconvertible},
        {"plain Enhanced frame", byte_vector({0x91, 'm', 'p', '4', 'a', 0x21, 0x22, 0x23}), A::enqueue,
         A::drop_unconvertible},
    };
    // Each body is planned in both modes, and the label in the message tells which of the two
    // failed.
    for (const Case& c : cases) {
        EXPECT_EQ(plan_audio(c.data, true).action, c.direct) << c.name << " (direct)";
        EXPECT_EQ(plan_audio(c.data, false).action, c.custom) << c.name << " (custom)";
    }
}

TEST(EnhancedAudio, ReadsTrackIdOnlyWhenPresent) {
    const auto full = parse_enhanced_audio(one_track(1, "mp4a", 3, byte_vector({9})));
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->first_byte, 0x95);
    EXPECT_EQ(full->track_id, 3);
    EXPECT_EQ(full->fourcc, "mp4a");
    EXPECT_FALSE(full->sequence_start);

    const auto short_form = parse_enhanced_audio(byte_vector({0x95, 0x00, 'm', 'p', '4', 'a'}));
    ASSERT_TRUE(short_form);
    // The track id would be the seventh byte. Its absence must read as nullopt and not as 0, which
    // is a real track.
    EXPECT_EQ(short_form->track_id, std::nullopt);
    EXPECT_TRUE(short_form->sequence_start);
    // The FourCC is mp4a, yet without a track id the body does not count as one-track AAC and so
    // cannot be converted.
    EXPECT_FALSE(short_form->one_track_aac);

    // Long enough to parse, but its sound format is 10 (plain AAC) and not the 9 that marks
    // Enhanced audio.
    EXPECT_FALSE(parse_enhanced_audio(byte_vector({0xAF, 0x00, 1, 2, 3, 4, 5})));
}

// Conversion replaces the 7-byte prefix with two bytes, 0xAF and the AAC packet type, and keeps
// the payload as it is.
TEST(EnhancedAudio, OneTrackAacBecomesPlainAacFiveBytesShorter) {
    const Bytes config = one_track(0, "mp4a", 0, byte_vector({0x12, 0x10}));
    // The flag picks the second byte: true writes 0x00 for a sequence header, false writes 0x01
    // for a raw frame. Here 9 bytes become 4.
    EXPECT_EQ(one_track_aac_to_plain(config, true), byte_vector({0xAF, 0x00, 0x12, 0x10}));
    const Bytes frame = one_track(1, "mp4a", 0, byte_vector({0x21, 0x00, 0x03, 0x40}));
    EXPECT_EQ(one_track_aac_to_plain(frame, false), byte_vector({0xAF, 0x01, 0x21, 0x00, 0x03, 0x40}));
    // The frame has 7 + 4 = 11 bytes and comes out with 2 + 4 = 6.
    EXPECT_EQ(one_track_aac_to_plain(frame, false).size(), frame.size() - 5);
}

}  // namespace
}  // namespace tarvolin::controller
