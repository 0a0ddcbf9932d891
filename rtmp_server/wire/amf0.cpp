#include "rtmp_server/wire/amf0.hpp"

#include <string>

#include "common/text.hpp"
#include "rtmp_server/wire/byte_order.hpp"

namespace tarvolin::wire::amf0 {
namespace {

void append_name(Bytes& out, std::string_view s, const char* what) {
    if (s.size() > kMaxStringSize)
        throw Amf0Error(std::string("AMF0 ") + what + " of " + std::to_string(s.size()) +
                        " bytes exceeds the 65535-byte limit");
    append_be16(out, static_cast<std::uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

std::string offset_text(std::size_t offset) { return " at offset " + std::to_string(offset); }

}  // namespace

Object::Object(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) set(e.first, e.second);
}

// Entries are added only here, so names stay unique and the first match in find is the only one.
// Each call scans the list, so building an object takes quadratic time in its size.
void Object::set(std::string name, Value value) {
    for (Entry& e : entries_) {
        if (e.first == name) {
            e.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into the entry vector, so a later set that adds a name may invalidate it.
const Value* Object::find(std::string_view name) const {
    for (const Entry& e : entries_)
        if (e.first == name) return &e.second;
    return nullptr;
}

void append_string(Bytes& out, std::string_view s) {
    out.push_back(kString);
    append_name(out, s, "string");
}

void append_number(Bytes& out, double n) {
    const std::size_t at = out.size();
    out.resize(at + 9);
    out[at] = kNumber;
    put_be_double(out.data() + at + 1, n);
}

void append_boolean(Bytes& out, bool b) {
    out.push_back(kBoolean);
    out.push_back(b ? 1 : 0);
}

void append_null(Bytes& out) { out.push_back(kNull); }

void append_value(Bytes& out, const Value& v) {
    if (v.is_bool()) return append_boolean(out, v.as_bool());
    if (v.is_string()) return append_string(out, v.as_string());
    if (v.is_number()) return append_number(out, v.as_number());
    // Value holds exactly one alternative, so what is left here is none.
    append_null(out);
}

void append_object(Bytes& out, const Object& obj) {
    // Built aside so a refused name or value leaves `out` untouched.
    Bytes body{kObject};
    // The object {"a": true} becomes 03, 00 01 61, 01 01, 00 00 09; an empty one is just 03 00 00
    // 09.
    for (const auto& [name, value] : obj) {
        append_name(body, name, "property name");
        append_value(body, value);
    }
    body.insert(body.end(), {0x00, 0x00, kObjectEnd});
    out.insert(out.end(), body.begin(), body.end());
}

std::optional<Byte> Reader::peek_marker() const {
    if (at_end()) return std::nullopt;
    return bytes_[offset_];
}

// Returns a view into the input, not a copy. When too few bytes are left it throws with the offset
// unchanged.
ByteView Reader::take(std::size_t n) {
    if (remaining() < n)
        throw Amf0Error("AMF0 value needs " + std::to_string(n) + " bytes" + offset_text(offset_) + ", " +
                        std::to_string(remaining()) + " left");
    const ByteView out = bytes_.subspan(offset_, n);
    offset_ += n;
    return out;
}

std::uint16_t Reader::read_u16() { return get_be16(take(2).data()); }

void Reader::expect_marker(Byte marker) {
    const std::size_t at = offset_;
    const Byte found = take(1)[0];
    if (found != marker) {
        // Steps back onto the marker, so after a mismatch the caller can still try another type. A
        // failure later in the payload does not rewind.
        offset_ = at;
        throw Amf0Error("AMF0 marker " + std::to_string(found) + offset_text(at) + ", expected " +
                        std::to_string(marker));
    }
}

double Reader::read_number() {
    expect_marker(kNumber);
    return get_be_double(take(8).data());
}

bool Reader::read_boolean() {
    expect_marker(kBoolean);
    return take(1)[0] != 0;
}

ByteView Reader::read_string_bytes() {
    expect_marker(kString);
    // read_u16 runs first and moves past the length, so take starts at the first content byte.
    return take(read_u16());
}

std::string Reader::read_string_strict() { return text::decode_utf8_strict(read_string_bytes()); }

std::string Reader::read_string_lenient() { return text::decode_utf8_lenient(read_string_bytes()); }

void Reader::read_null() { expect_marker(kNull); }

Object Reader::read_object() {
    expect_marker(kObject);
    Object obj;
    for (;;) {
        const std::uint16_t name_size = read_u16();
        // A zero name length alone does not end the object: 00 00 02 starts a string property with
        // an empty name, while 00 00 09 is the end.
        if (name_size == 0 && peek_marker() == kObjectEnd) {
            ++offset_;
            return obj;
        }
        std::string name = text::decode_utf8_lenient(take(name_size));
        // Only peeked, because the typed reads below check and consume the marker themselves. A
        // repeated name replaces the earlier value, since set is used.
        const std::optional<Byte> marker = peek_marker();
        if (marker == kNumber) {
            obj.set(std::move(name), read_number());
        } else if (marker == kBoolean) {
            obj.set(std::move(name), read_boolean());
        } else if (marker == kString) {
            obj.set(std::move(name), read_string_lenient());
        } else if (marker == kNull) {
            read_null();
            obj.set(std::move(name), Value{});
        } else {
            // The marker is empty when the input stops right after a name; it then equals none of
            // the constants above and ends up here.
            throw Amf0Error(marker ? "AMF0 object property of unsupported marker " + std::to_string(*marker) +
                                         offset_text(offset_)
                                   : "AMF0 object ends before its end marker");
        }
    }
}

}  // namespace tarvolin::wire::amf0

namespace tarvolin::wire {

Bytes Amf0Encoders::_amf0_str(std::string_view s) {
    Bytes out;
    // Marker and 16-bit length take three bytes ahead of the text.
    out.reserve(3 + s.size());
    amf0::append_string(out, s);
    return out;
}

Bytes Amf0Encoders::_amf0_num(double n) {
    Bytes out;
    amf0::append_number(out, n);
    return out;
}

Bytes Amf0Encoders::_amf0_obj(const amf0::Object& obj) {
    Bytes out;
    amf0::append_object(out, obj);
    return out;
}

}  // namespace tarvolin::wire
