#include "server/controller/blocking_worker.hpp"

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvolin::controller {

namespace asio = boost::asio;

BlockingWorker::BlockingWorker() : thread_([this] { loop(); }) {}

BlockingWorker::~BlockingWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BlockingWorker::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BlockingWorker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

asio::awaitable<void> BlockingWorker::run(std::function<void()> call) {
    auto executor = co_await asio::this_coro::executor;
    // A named initiation, not a temporary inside the co_await expression:
    // g++ 12 mishandles the lifetime of such temporaries.
    auto shared_call = std::make_shared<std::function<void()>>(std::move(call));
    auto initiation = [this, executor, shared_call](auto handler) {
        // std::function needs a copyable callable: the handler is shared.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
        submit([shared_call, shared, work]() mutable {
            std::exception_ptr failure;
            try {
                (*shared_call)();
            } catch (...) {
                failure = std::current_exception();
            }
            // Everything moves into the completion: after the post this thread
            // holds no reference, so the exception, the call's captures and the
            // handler are released on the loop only.
            auto loop_executor = work->get_executor();
            asio::post(loop_executor, [shared = std::move(shared), work = std::move(work),
                                       call = std::move(shared_call), failure = std::move(failure)]() mutable {
                work->reset();
                std::move(*shared)(std::move(failure));
            });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiation,
                                                                                          asio::use_awaitable);
}

}  // namespace tarvolin::controller
