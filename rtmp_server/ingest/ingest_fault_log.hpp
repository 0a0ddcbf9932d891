#pragma once
// Faults of one publisher connection, logged once per kind and then counted
// (see logging::RepeatLog). Used on the connection's loop thread; throws nothing.

#include <cstdint>
#include <string>

#include "common/repeat_log.hpp"

namespace tarvolin::ingest {

class IngestFaultLog {
public:
    enum class Kind : std::size_t {
        chunk_without_header,  // format 3 on a chunk stream without a previous header
        unfinished_dropped,    // a new header cut an unfinished message off
        malformed_control,     // a protocol control message the wire cannot read
        count_,
    };

    IngestFaultLog();

    // Counts one fault; true when it is the first of its kind (log it then).
    bool first(Kind kind) { return counts_.first(static_cast<std::size_t>(kind)); }

    // All faults counted, repeats included.
    std::uint64_t framing_faults() const { return counts_.total(); }

    // "type-3 chunk without previous header x9999, ..." for the kinds that
    // repeated; empty when none did.
    std::string repeats() const { return counts_.repeats(); }

private:
    logging::RepeatLog counts_;
};

}  // namespace tarvolin::ingest
