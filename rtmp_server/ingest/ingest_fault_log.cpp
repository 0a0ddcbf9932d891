#include "rtmp_server/ingest/ingest_fault_log.hpp"

#include <fmt/format.h>

namespace tarvolin::ingest {
namespace {

constexpr const char* kNames[] = {"type-3 chunk without previous header", "unfinished message dropped",
                                  "malformed control message"};
static_assert(std::size(kNames) == static_cast<std::size_t>(IngestFaultLog::Kind::count_));

}  // namespace

std::uint64_t IngestFaultLog::framing_faults() const {
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts_) total += count;
    return total;
}

std::string IngestFaultLog::repeats() const {
    std::string out;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] < 2) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("{} x{}", kNames[i], counts_[i] - 1);
    }
    return out;
}

}  // namespace tarvolin::ingest
