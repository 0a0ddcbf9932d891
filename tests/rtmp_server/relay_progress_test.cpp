// When a relay's target counts as not reading: samples of what waits and
// what the target acknowledged, on a fake clock.

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "rtmp_server/relay/relay_progress.hpp"

namespace tarvolin::relay {
namespace {

struct Sample {
    double at;  // seconds from the start
    bool waiting;
    std::optional<std::uint64_t> acknowledged;
    std::optional<std::uint64_t> delivered = std::nullopt;
};

struct StallCase {
    const char* name;
    std::vector<Sample> samples;
    double asked_at;
    std::optional<double> stalled;  // what stalled_for answers
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class RelayStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(RelayStall, CountsFromTheLastAcknowledgementWhileSomethingWaits) {
    const StallCase& c = GetParam();
    FakeClock clock;
    const Clock::SteadyTime start = clock.steady_now();
    const auto at = [&](double s) {
        return start + std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::duration<double>(s));
    };
    RelayStallWatch watch;
    for (const Sample& s : c.samples) watch.sample(at(s.at), s.waiting, s.acknowledged, s.delivered);
    EXPECT_EQ(watch.stalled_for(at(c.asked_at)), c.stalled);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayStall,
    ::testing::Values(
        StallCase{"reading_target", {{0, true, 100}, {2, true, 200}, {4, true, 300}, {6, true, 400}}, 8.0, std::nullopt},
        StallCase{"stopped_reading", {{0, true, 100}, {1, true, 200}, {2, true, 200}, {6, true, 200}}, 6.5, 5.5},
        StallCase{"not_yet_five_seconds", {{0, true, 100}, {1, true, 200}, {5, true, 200}}, 5.9, std::nullopt},
        StallCase{"idle_after_reading", {{0, true, 100}, {1, false, 200}, {9, false, 200}}, 9.0, std::nullopt},
        // Waiting anew after an idle time counts from then.
        StallCase{"waits_again", {{0, true, 100}, {1, false, 200}, {20, true, 200}}, 24.0, std::nullopt},
        // Its kernel took everything between two frames, the target read nothing.
        StallCase{"kernel_took_it_all", {{0, true, 100}, {1, false, 100}, {2, true, 100}, {3, false, 100}}, 5.5, 5.5},
        // A reading target's window stays open: the edge moves with what it took in.
        StallCase{"reading_with_the_window_open",
                  {{0, true, 1000, 0}, {2, true, 1900, 1000}, {4, true, 2800, 2000}, {6, true, 3700, 3000}},
                  8.0,
                  std::nullopt},
        // Its kernel still takes in while the target reads nothing: the window
        // closes, the edge creeps by what the kernel reclaims.
        StallCase{"window_closing",
                  {{0, true, 1000, 0}, {1, true, 1010, 500}, {3, true, 1020, 1000}, {6, true, 1030, 1500}},
                  6.5,
                  6.5},
        // Without acknowledgements to read, only the waiting counts.
        StallCase{"unknown_acknowledgements", {{0, true, std::nullopt}, {3, true, std::nullopt}}, 5.0, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayStall, TextInWholeSeconds) {
    EXPECT_EQ(stall_text(5.0), "The target has not read for 5 s");
    EXPECT_EQ(stall_text(12.9), "The target has not read for 12 s");
}

}  // namespace
}  // namespace tarvolin::relay
