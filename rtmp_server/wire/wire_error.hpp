#pragma once
// The one error type of the wire layer: malformed peer input or a value the
// wire format cannot carry. Its text never holds peer payload or key text.
// A plain exception value, any thread; owns only its text.

#include <stdexcept>

namespace tarvolin::wire {

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarvolin::wire
