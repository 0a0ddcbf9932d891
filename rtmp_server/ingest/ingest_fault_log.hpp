#pragma once
// Faults of one publisher connection: the first of each kind is logged, the
// repeats are only counted and summed up in one line when the connection
// ends, so a peer cannot turn a few bytes per fault into log lines.
// Counters only, used on the connection's loop thread; throws nothing.

#include <array>
#include <cstdint>
#include <string>

namespace tarvolin::ingest {

class IngestFaultLog {
public:
    enum class Kind : std::size_t {
        chunk_without_header,  // format 3 on a chunk stream without a previous header
        unfinished_dropped,    // a new header cut an unfinished message off
        malformed_control,     // a protocol control message the wire cannot read
        count_,
    };

    // Counts one fault; true when it is the first of its kind (log it then).
    bool first(Kind kind) { return ++counts_[static_cast<std::size_t>(kind)] == 1; }

    // All faults counted, repeats included.
    std::uint64_t framing_faults() const;

    // "type-3 chunk without previous header x9999, ..." for the kinds that
    // repeated (their count after the logged first one); empty when none did.
    std::string repeats() const;

private:
    std::array<std::uint64_t, static_cast<std::size_t>(Kind::count_)> counts_{};
};

}  // namespace tarvolin::ingest
