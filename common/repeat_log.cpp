#include "common/repeat_log.hpp"

#include <fmt/format.h>

namespace tarvolin::logging {

std::uint64_t RepeatLog::total() const {
    std::uint64_t sum = 0;
    for (const std::uint64_t count : counts_) sum += count;
    return sum;
}

std::string RepeatLog::repeats() const {
    std::string out;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] < 2) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("{} x{}", names_[i], counts_[i] - 1);
    }
    return out;
}

}  // namespace tarvolin::logging
