/*
 * Checks the log line format, level filtering and concurrent logging through `LogCapture`, and
 * that `FakeClock` keeps wall and steady time apart. Each logging test creates its capture before
 * it logs, then reads back what arrived.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/log_capture.hpp"
#include "common/logging.hpp"

namespace tarvolin::logging {
namespace {

TEST(Logging, LineHasPatternAndPythonLevelNames) {
    LogCapture capture;
    auto log = get("ring_buffer");
    log->debug("d");
    log->info("i");
    log->warn("w");
    log->error("e");
    log->critical("c");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    const char* expected[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    // `regex_match` must cover the whole line, so extra text before or after fails. The last group
    // takes one character, which is why the messages are single letters.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ring_buffer - ([A-Z]+) - (.)$)");
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(records[i].line, m, line)) << records[i].line;
        EXPECT_EQ(m[1], expected[i]);
        EXPECT_EQ(records[i].level, expected[i]);
    }
}

// Two filters are at work: the access logger's own level drops its info line, and the capture's
// info level drops the debug line.
TEST(Logging, PerLoggerLevelAndDisable) {
    LogCapture capture(spdlog::level::info);
    set_logger_level("http.access", spdlog::level::warn);
    get("http.access")->info("hidden");
    get("server")->debug("hidden too");
    get("server")->info("shown");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown"});
}

TEST(Logging, ConcurrentWritersLoseNothing) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // `get` is called for every message, so logger lookup runs concurrently too; 4 threads
            // times 500 messages gives 2000 records.
            for (int i = 0; i < 500; ++i) get("t" + std::to_string(t))->info("m");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(capture.records().size(), 2000u);
}

// Wall time goes 100 - 50 = 50, then 51.5 after 1500 ms; steady time moves only by the 1.5 s.
TEST(FakeClock, WallStepLeavesSteadyAlone) {
    FakeClock clock(100.0);
    auto before = clock.steady_now();
    clock.step_wall(-50.0);
    EXPECT_EQ(clock.steady_now(), before);
    EXPECT_DOUBLE_EQ(clock.wall_seconds(), 50.0);
    clock.advance_ms(1500);
    EXPECT_DOUBLE_EQ(clock.steady_seconds() - std::chrono::duration<double>(before.time_since_epoch()).count(), 1.5);
    EXPECT_DOUBLE_EQ(clock.wall_seconds(), 51.5);
}

}  // namespace
}  // namespace tarvolin::logging
