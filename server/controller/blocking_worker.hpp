#pragma once
// Runs blocking calls (a delay buffer's timed stop) on a thread of its own so
// the event loop never waits on them; the awaiting coroutine resumes on its
// own executor once the call has returned.
//
// Threads: run() is awaited on the loop thread; the calls run on the worker's
// own thread. Owns: that thread, which it joins when it goes, and the queued
// calls. Throws: the constructor std::system_error when the thread cannot
// start; run() passes on what the call threw.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

namespace tarvolin::controller {

class BlockingWorker {
public:
    BlockingWorker();
    // Runs what is queued, then joins the thread.
    ~BlockingWorker();
    BlockingWorker(const BlockingWorker&) = delete;
    BlockingWorker& operator=(const BlockingWorker&) = delete;

    // Calls run one after the other, in the order given. An exception of the
    // call is rethrown to the awaiting coroutine.
    boost::asio::awaitable<void> run(std::function<void()> call);

private:
    void submit(std::function<void()> job);
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarvolin::controller
