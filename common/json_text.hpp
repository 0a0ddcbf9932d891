#pragma once
// JSON text from outside the process (request bodies, the settings file) is
// parsed with a nesting limit and a member limit: deeper values cost memory
// and, when copied or written back, stack and disk out of all proportion to
// their size; and each member of an ordered object is looked up among those
// before it, so one large object costs time in the square of its size.
// Any thread; no state. Throws Refused, or nlohmann's errors as parse() does.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvolin::json_text {

// Arrays and objects may nest this deep; the top-level value is level 1.
inline constexpr int kMaxDepth = 64;
// An object may hold this many members; no body of the pages and no settings
// file comes near it.
inline constexpr std::size_t kMaxMembers = 128;

// The text is JSON beyond one of the limits above.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text nests deeper than kMaxDepth.
class TooDeep : public Refused {
public:
    TooDeep();
};

// An object of the text holds more than kMaxMembers members.
class TooManyMembers : public Refused {
public:
    TooManyMembers();
};

// nlohmann::ordered_json::parse, except that a value nested deeper than
// kMaxDepth throws TooDeep before it is built, and an object with more than
// kMaxMembers members throws TooManyMembers at the first member too many.
// Parse errors throw nlohmann::json::parse_error (and out_of_range for
// numbers beyond a double) as parse() does.
nlohmann::ordered_json parse(std::string_view text);

}  // namespace tarvolin::json_text
