// BlockingWorker hands a call's outcome over to the loop: the exception the
// call threw and the state it captured end on the loop thread, never on the
// worker (which would race with the loop reading them).

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/controller/blocking_worker.hpp"
#include "support/loop_thread.hpp"

namespace tarvolin::controller {
namespace {

// The threads on which watched objects were destroyed.
class EndThreads {
public:
    void record() {
        std::lock_guard lock(mutex_);
        ids_.push_back(std::this_thread::get_id());
    }
    std::vector<std::thread::id> ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::vector<std::thread::id> ids_;
};

struct Watched {
    explicit Watched(EndThreads* e) : ends(e) {}
    Watched(const Watched&) = delete;
    ~Watched() { ends->record(); }
    EndThreads* ends;
};

struct WatchedError : std::runtime_error {
    explicit WatchedError(EndThreads* e) : std::runtime_error("save failed"), ends(e) {}
    WatchedError(const WatchedError&) = default;
    ~WatchedError() override { ends->record(); }
    EndThreads* ends;
};

TEST(BlockingWorker, FailureAndCapturesEndOnTheLoop) {
    testing::LoopThread loop;
    BlockingWorker worker;
    EndThreads ends;
    constexpr int kCalls = 200;  // many hand-overs, so a sanitizer sees any race among them
    int caught = 0;
    loop.run_void([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kCalls; ++i) {
            std::function<void()> call = [watched = std::make_shared<Watched>(&ends)] {
                throw WatchedError(watched->ends);
            };
            try {
                co_await worker.run(std::move(call));
            } catch (const WatchedError& e) {
                if (std::string(e.what()) == "save failed") ++caught;
            }
        }
        // The worker takes calls in order: once this one is back, it holds
        // nothing of the earlier ones.
        std::function<void()> nothing = [] {};
        co_await worker.run(std::move(nothing));
    });
    EXPECT_EQ(caught, kCalls);
    const auto loop_id = loop.call([] { return std::this_thread::get_id(); });
    const auto ids = ends.ids();
    EXPECT_EQ(ids.size(), 2u * kCalls);  // each call's capture and its exception
    for (const auto& id : ids) ASSERT_EQ(id, loop_id);
}

TEST(BlockingWorker, CallRunsOffTheLoop) {
    testing::LoopThread loop;
    BlockingWorker worker;
    std::thread::id ran_on;
    loop.run_void([&]() -> boost::asio::awaitable<void> {
        std::function<void()> call = [&] { ran_on = std::this_thread::get_id(); };
        co_await worker.run(std::move(call));
    });
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, loop.call([] { return std::this_thread::get_id(); }));
}

}  // namespace
}  // namespace tarvolin::controller
