#include "rtmp_server/ingest/ingest_fault_log.hpp"

#include <iterator>

namespace tarvolin::ingest {
namespace {

// Indexed by Kind, so the order must follow the enumerators; the assertion below checks only the
// number of names.
constexpr const char* kNames[] = {"type-3 chunk without previous header", "unfinished message dropped",
                                  "malformed control message"};
static_assert(std::size(kNames) == static_cast<std::size_t>(IngestFaultLog::Kind::count_));

}  // namespace

IngestFaultLog::IngestFaultLog() : counts_(kNames) {}

}  // namespace tarvolin::ingest
