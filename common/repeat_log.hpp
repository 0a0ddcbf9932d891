#pragma once
// Counts what a peer may repeat at will (faults, control messages): the first
// of each kind is logged, the repeats are only counted and summed up in one
// line when the connection ends, so a peer cannot turn a few bytes per
// message into log lines. Counters only, used on one thread; throws nothing.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvolin::logging {

class RepeatLog {
public:
    // One name per kind, indexed by the kind; the names must outlive this.
    explicit RepeatLog(std::span<const char* const> names) : names_(names), counts_(names.size()) {}

    // Counts one of `kind`; true when it is the first (log it then).
    bool first(std::size_t kind) { return ++counts_[kind] == 1; }

    // All counted, repeats included.
    std::uint64_t total() const;

    // "NAME x9999, ..." for the kinds that repeated (their count after the
    // logged first one); empty when none did.
    std::string repeats() const;

private:
    std::span<const char* const> names_;
    std::vector<std::uint64_t> counts_;
};

}  // namespace tarvolin::logging
