#pragma once
// Writes asked for while the loop thread handles one stretch of input (the
// messages one socket read brought, or one post of released frames) leave
// together once that stretch is handled: one system call, and one wake of
// the reader at the other end, per stretch instead of per message.
//
// A WriteBatch lives on the stack for one synchronous stretch of the loop
// thread; it must never span a co_await, or another task would run inside
// it. A writer that finds a batch open on its thread hands it its write
// (`defer`); with none open it writes at once. A batch opened inside another
// joins the outer one. Thread-local: each thread has its own.

#include <memory>
#include <vector>

namespace tarvolin {

class DeferredWriter {
public:
    // Writes what was deferred to the batch's end; never throws.
    virtual void write_deferred() noexcept = 0;

protected:
    ~DeferredWriter() = default;
};

class WriteBatch {
public:
    WriteBatch();
    ~WriteBatch();  // the outermost runs the deferred writes, in the order deferred
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Keeps `writer` (alive) for the end of this thread's open batch: true.
    // False with none open: the caller writes at once. The writer defers at
    // most once per batch; it is called once for all it deferred.
    static bool defer(std::shared_ptr<DeferredWriter> writer);
};

}  // namespace tarvolin
