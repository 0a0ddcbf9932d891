#pragma once
// Structural skipping of the AMF0 values that the metadata mapping keeps only
// as placeholders (objects, strict arrays and everything nested in them).
// Iterative, so nesting depth costs heap, not stack. Any thread, no state;
// results, not exceptions.

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"

namespace tarvolin::metadata {

enum class SkipStatus {
    skipped,     // position: just past the value
    cut_short,   // the input ends inside the value; position: where the unfinished item starts
    unreadable,  // a marker without a known length; position: that marker
};

struct SkipResult {
    SkipStatus status = SkipStatus::skipped;
    std::size_t position = 0;
};

// The properties of an object, from just past its marker through its end marker.
SkipResult skip_object_body(ByteView data, std::size_t p);

// `count` values from p on: the elements of a strict array after its count.
SkipResult skip_values(ByteView data, std::size_t p, std::uint32_t count);

}  // namespace tarvolin::metadata
