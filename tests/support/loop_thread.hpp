#pragma once
// Runs an io_context on a thread of its own for tests that drive a server or
// a connection over real sockets from the test thread.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvolin::testing {

class LoopThread {
public:
    LoopThread() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Ends the loop and joins its thread; later calls do nothing.
    void stop() {
        work_.reset();
        io.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Runs a coroutine on the loop and waits for its result (exceptions rethrown).
    template <class T>
    T run(std::function<boost::asio::awaitable<T>()> body) {
        return boost::asio::co_spawn(io, std::move(body), boost::asio::use_future).get();
    }
    void run_void(std::function<boost::asio::awaitable<void>()> body) {
        boost::asio::co_spawn(io, std::move(body), boost::asio::use_future).get();
    }

    // Runs a coroutine on the loop and waits for it, at most `timeout`.
    template <class T>
    T await(boost::asio::awaitable<T> a, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto result = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
        if (result.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
        return result.get();
    }

    // Runs a plain function on the loop thread and returns its result, waiting
    // at most 10 s.
    template <class F>
    auto call(F f) -> decltype(f()) {
        // Wrapped: Asio takes a bare packaged_task as a completion token. Shared,
        // so a call that timed out leaves nothing dangling on the loop.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        boost::asio::post(io, [task] { (*task)(); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("loop call timed out");
        }
        return result.get();
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tarvolin::testing
