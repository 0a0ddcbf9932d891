// The gate at the hand-off to a relay: each cut, whether the owner's or one
// the buffer counted on its frames, resumes video at a keyframe, audio and
// data after it, and only once per cut whatever order the media come in.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring_buffer/keyframe_gate.hpp"

namespace tarvolin::buffer {
namespace {

// One frame: 'V' video keyframe, 'v' video, 'a' audio, 'd' data, 'h' video
// sequence header; then the buffer's cut count on it.
struct In {
    char what;
    std::uint32_t cuts = 0;
};

struct GateCase {
    const char* name;
    bool owner_cut;  // a new relay: the gate starts cut
    bool keyframes;  // the stream's video carries keyframe flags
    std::vector<In> frames;
    // Per frame: '-' turned away, '+' passes, '*' passes as the first of its medium since a cut.
    std::string verdicts;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class KeyframeGateCases : public ::testing::TestWithParam<GateCase> {};

TEST_P(KeyframeGateCases, ResumeVideoAtAKeyframeOncePerCut) {
    const GateCase& c = GetParam();
    KeyframeGate gate;
    if (c.owner_cut) gate.cut(c.keyframes);
    std::string verdicts;
    for (const In& in : c.frames) {
        Packet frame;
        frame.media_type = in.what == 'a' ? Medium::audio : in.what == 'd' ? Medium::data : Medium::video;
        frame.keyframe = in.what == 'V';
        frame.sequence_header = in.what == 'h';
        frame.cuts_before = in.cuts;
        switch (gate.admit(frame, c.keyframes)) {
            case KeyframeGate::Verdict::turned_away: verdicts += '-'; break;
            case KeyframeGate::Verdict::passes: verdicts += '+'; break;
            case KeyframeGate::Verdict::first_after_cut: verdicts += '*'; break;
        }
    }
    EXPECT_EQ(verdicts, c.verdicts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyframeGateCases,
    ::testing::Values(
        GateCase{"uncut_passes_everything", false, true, {{'v'}, {'a'}, {'d'}, {'V'}}, "++++"},
        // A new relay: audio and data wait for the picture, a header never does.
        GateCase{"owner_cut", true, true, {{'a'}, {'d'}, {'h'}, {'v'}, {'V'}, {'a'}, {'d'}, {'v'}, {'a'}}, "--+-**+++"},
        // The buffer's skip, counted on the frames after it.
        GateCase{"buffer_cut", false, true, {{'v'}, {'a'}, {'v', 1}, {'a', 1}, {'V', 1}, {'a', 1}}, "++--**"},
        // The first video frame after the skip leaves ahead of audio that
        // came before it (one batch): it is still turned away.
        GateCase{"buffer_cut_seen_on_video_first", false, true, {{'a'}, {'v', 1}, {'a', 1}, {'V', 1}}, "+--*"},
        // Video resumes at once; the audio that follows with the same count
        // makes no second cut.
        GateCase{"one_cut_per_count", false, true, {{'V', 1}, {'a', 1}, {'v', 1}, {'a', 1}}, "**++"},
        GateCase{"two_cuts", false, true, {{'V', 1}, {'a', 1}, {'v', 2}, {'a', 2}, {'V', 2}}, "**--*"},
        // A relay opened after earlier skips: their count is no further cut.
        GateCase{"owner_cut_after_buffer_cuts", true, true, {{'V', 3}, {'a', 3}, {'v', 3}}, "**+"},
        // Without keyframe flags nothing is held, but the first frames are told apart.
        GateCase{"without_keyframe_flags", false, false, {{'v'}, {'v', 1}, {'a', 1}, {'v', 1}}, "+**+"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin::buffer
