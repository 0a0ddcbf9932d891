#pragma once
// AMF0 values: the encoders both RTMP roles use, the property values and the
// insertion-ordered object they take, and a small bounds-checked reader.
// IngestConnection and RelayForwarder derive from Amf0Encoders so each
// offers _amf0_str, _amf0_num and _amf0_obj from this one definition.
// Values own their contents; a Reader only views the bytes it is given. No
// threads of their own. Malformed input and values AMF0 cannot carry throw
// Amf0Error (a malformed strict string Utf8Error).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.hpp"

namespace tarvolin::wire::amf0 {

inline constexpr Byte kNumber = 0x00;
inline constexpr Byte kBoolean = 0x01;
inline constexpr Byte kString = 0x02;
inline constexpr Byte kObject = 0x03;
inline constexpr Byte kNull = 0x05;
inline constexpr Byte kEcmaArray = 0x08;
inline constexpr Byte kObjectEnd = 0x09;
inline constexpr Byte kStrictArray = 0x0A;
inline constexpr std::size_t kMaxStringSize = 0xFFFF;

// The object-end sequence 00 00 09 at `at` (which may lie past the end).
inline bool is_object_end_at(ByteView data, std::size_t at) {
    return at <= data.size() && data.size() - at >= 3 && data[at] == 0x00 && data[at + 1] == 0x00 &&
           data[at + 2] == kObjectEnd;
}

// Steps forward from `at` to the first 00 00 09 and returns the offset just
// behind it; nesting is not followed. Without one it stops where fewer than
// three bytes remain (or at `at` when that is already so).
inline std::size_t skip_to_object_end(ByteView data, std::size_t at) {
    while (at + 2 < data.size()) {
        if (is_object_end_at(data, at)) return at + 3;
        ++at;
    }
    return at;
}

// Malformed AMF0 input, or a value AMF0 cannot carry. The text names sizes
// and offsets, never the string content (stream keys pass through here).
class Amf0Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A property value: string, boolean, number or none.
class Value {
public:
    Value() = default;                      // none
    Value(std::nullptr_t) {}                // none
    Value(bool b) : v_(b) {}
    Value(double d) : v_(d) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T n) : v_(static_cast<double>(n)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_number() const { return std::holds_alternative<double>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool as_bool() const { return std::get<bool>(v_); }
    double as_number() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }

    bool operator==(const Value&) const = default;

private:
    std::variant<std::monostate, bool, double, std::string> v_;
};

// A mapping from names to values that keeps insertion order; setting an
// existing name replaces its value in place.
class Object {
public:
    using Entry = std::pair<std::string, Value>;

    Object() = default;
    Object(std::initializer_list<Entry> entries);

    void set(std::string name, Value value);
    const Value* find(std::string_view name) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const Object&) const = default;

private:
    std::vector<Entry> entries_;
};

// Appending writers (the encoders below return fresh bytes built with these).
void append_string(Bytes& out, std::string_view s);      // 02, length, UTF-8
void append_number(Bytes& out, double n);                // 00, big-endian double
void append_boolean(Bytes& out, bool b);                 // 01, 00/01
void append_null(Bytes& out);                            // 05
void append_value(Bytes& out, const Value& v);
void append_object(Bytes& out, const Object& obj);       // 03, properties, 00 00 09

// A bounds-checked cursor over AMF0 bytes; every read throws Amf0Error when
// the bytes run out or the marker is not the one asked for.
class Reader {
public:
    explicit Reader(ByteView bytes) : bytes_(bytes) {}

    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return bytes_.size() - offset_; }
    bool at_end() const { return offset_ >= bytes_.size(); }
    std::optional<Byte> peek_marker() const;

    double read_number();
    bool read_boolean();
    std::string read_string_strict();   // Utf8Error (common/text.hpp) when malformed
    std::string read_string_lenient();  // malformed sequences left out
    ByteView read_string_bytes();       // marker, length, then the raw bytes
    void read_null();
    // An object of string, boolean, number and null properties (nested
    // values are refused with Amf0Error).
    Object read_object();

private:
    void expect_marker(Byte marker);
    ByteView take(std::size_t n);
    std::uint16_t read_u16();

    ByteView bytes_;
    std::size_t offset_ = 0;
};

}  // namespace tarvolin::wire::amf0

namespace tarvolin::wire {

struct Amf0Encoders {
    // 02, 16-bit byte length, UTF-8. Amf0Error above 65535 bytes (the text
    // never appears in the error).
    static Bytes _amf0_str(std::string_view s);
    // 00, big-endian IEEE 754 double (integers converted).
    static Bytes _amf0_num(double n);
    // 03, each property (name length, name, value) in insertion order, 00 00 09.
    static Bytes _amf0_obj(const amf0::Object& obj);
};

}  // namespace tarvolin::wire
