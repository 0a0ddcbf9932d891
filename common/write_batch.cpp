#include "common/write_batch.hpp"

#include <utility>

namespace tarvolin {

namespace {

struct OpenBatch {
    int depth = 0;
    std::vector<std::shared_ptr<DeferredWriter>> writers;
    std::vector<std::shared_ptr<DeferredWriter>> running;  // kept for its capacity
};

thread_local OpenBatch open_batch;

}  // namespace

WriteBatch::WriteBatch() { ++open_batch.depth; }

WriteBatch::~WriteBatch() {
    OpenBatch& batch = open_batch;
    if (--batch.depth > 0) return;
    // A write may not defer again (no batch is open now), but keep the list
    // it could touch apart from the one being run all the same.
    std::swap(batch.running, batch.writers);
    for (const auto& writer : batch.running) writer->write_deferred();
    batch.running.clear();
}

bool WriteBatch::defer(std::shared_ptr<DeferredWriter> writer) {
    OpenBatch& batch = open_batch;
    if (batch.depth == 0) return false;
    batch.writers.push_back(std::move(writer));
    return true;
}

}  // namespace tarvolin
