#pragma once
// Runs an io_context on a thread of its own for tests that talk to a server
// over real sockets from the test thread.

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http_app.hpp"

namespace tarvolin::testing {

class LoopThread {
public:
    LoopThread() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~LoopThread() {
        work_.reset();
        io.stop();
        thread_.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs a coroutine on the loop and waits for its result (exceptions rethrown).
    template <class T>
    T run(std::function<boost::asio::awaitable<T>()> body) {
        return boost::asio::co_spawn(io, std::move(body), boost::asio::use_future).get();
    }
    void run_void(std::function<boost::asio::awaitable<void>()> body) {
        boost::asio::co_spawn(io, std::move(body), boost::asio::use_future).get();
    }
    // Runs a plain function on the loop thread and waits.
    template <class F>
    auto call(F f) -> decltype(f()) {
        // Wrapped: Asio takes a bare packaged_task as a completion token.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        boost::asio::post(io, [task] { (*task)(); });
        return result.get();
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Serves an HttpApp on 127.0.0.1 on a free port for the life of the object.
class ServedApp {
public:
    explicit ServedApp(HttpApp& app, LoopThread& loop) : app_(app), loop_(loop) {
        loop_.run_void([this]() { return app_.start("127.0.0.1", 0); });
        port_ = app_.port();
    }
    ~ServedApp() { stop(); }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        loop_.run_void([this]() { return app_.stop(); });
    }
    unsigned short port() const { return port_; }

private:
    HttpApp& app_;
    LoopThread& loop_;
    unsigned short port_ = 0;
    bool stopped_ = false;
};

}  // namespace tarvolin::testing
