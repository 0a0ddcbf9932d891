// Statistics: the JSON form with its key order, and the span's edge cases.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frames.hpp"
#include "ring_buffer/delay_queue.hpp"
#include "ring_buffer/media_sync_buffer.hpp"

namespace tarvolin::buffer {
namespace {

using test::make_frame;
using test::plus_ms;

TEST(BufferStats, JsonKeepsTheKeyOrderAndTotals) {
    FakeClock clock;
    MediaSyncBuffer buffer(120.0, 2000, {}, {}, clock, DispatchMode::manual);
    buffer.start();
    buffer.enqueue_video(make_frame(1, 300));
    clock.advance_ms(40.7);
    buffer.enqueue_video(make_frame(2, 200));
    buffer.enqueue_audio(make_frame(1, 11));
    buffer.set_delay_ms(3000);

    const nlohmann::ordered_json json = buffer.stats();
    const std::string queue_tail = R"("delay_ms":2000,"applied_delay_ms":0,"is_building":true,"is_running":true,)"
                                   R"("waiting_for_keyframe":false})";
    EXPECT_EQ(json.dump(),
              R"({"video":{"frames_received":2,"frames_sent":0,"frames_dropped":0,"frames_buffered":2,)"
              R"("bytes_buffered":500,"span_ms":40,)" + queue_tail +
                  R"(,"audio":{"frames_received":1,"frames_sent":0,"frames_dropped":0,"frames_buffered":1,)"
                  R"("bytes_buffered":11,"span_ms":0,)" + queue_tail +
                  R"(,"delay_ms":2000,"is_building":true,"total_bytes_buffered":511,)"
                  R"("waiting_for_keyframe":false})");
}

TEST(BufferStats, SpanIsBackMinusFrontTruncatedTowardZero) {
    struct Case {
        std::vector<double> arrivals_ms;
        std::int64_t span;
    };
    // The span uses the last frame, not the latest arrival: 0, 7, 3.2 gives 3.2 and so 3. A last
    // frame older than the first gives a negative span, and -2.5 becomes -2.
    for (const Case& c : {Case{{}, 0}, Case{{0}, 0}, Case{{0, 1.5}, 1}, Case{{0, 0.9}, 0}, Case{{0, 7, 3.2}, 3},
                          Case{{0, -2.5}, -2}}) {
        FakeClock clock;
        DelayQueue queue(120.0, 1000, {}, clock);
        queue.start();
        const auto base = clock.steady_now();
        for (double at : c.arrivals_ms) {
            auto frame = make_frame(1);
            // Set before enqueueing, because the queue stamps frames that have no arrival time.
            frame->arrival = plus_ms(base, at);
            queue.enqueue_packet(frame);
        }
        EXPECT_EQ(queue.span_ms(), c.span) << ::testing::PrintToString(c.arrivals_ms);
        EXPECT_EQ(queue.stats().span_ms, c.span);
    }
}

}  // namespace
}  // namespace tarvolin::buffer
