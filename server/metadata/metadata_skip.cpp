#include "server/metadata/metadata_skip.hpp"

#include <optional>
#include <vector>

#include "server/metadata/metadata_bytes.hpp"

namespace tarvolin::metadata {
namespace {

// What the walk is inside of: named properties up to 00 00 09 (object, ECMA
// array, typed object), or a counted run of values (strict array).
struct Frame {
    bool properties = false;
    std::uint32_t remaining = 0;
};

class Skipper {
public:
    explicit Skipper(ByteView data) : data_(data) {}

    SkipResult run(std::size_t p, Frame outermost) {
        p_ = p;
        stack_.push_back(outermost);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.properties) {
                if (is_end_marker(data_, p_)) {
                    p_ += 3;
                    stack_.pop_back();
                    continue;
                }
                if (!skip_sized(2)) return cut_short(p_);
            } else {
                if (top.remaining == 0) {
                    stack_.pop_back();
                    continue;
                }
                --top.remaining;
            }
            if (auto failure = skip_one_value()) return *failure;
        }
        return {SkipStatus::skipped, p_};
    }

private:
    // One value at p_; nested containers push a frame instead of recursing.
    std::optional<SkipResult> skip_one_value() {
        const std::size_t at = p_;
        if (!has_bytes(data_, p_, 1)) return cut_short(at);
        const Byte marker = data_[p_++];
        bool ok = true;
        switch (marker) {
            case 0x00: ok = skip_fixed(8); break;                         // number
            case 0x01: ok = skip_fixed(1); break;                         // boolean
            case 0x02: ok = skip_sized(2); break;                      // string
            case 0x05: case 0x06: case 0x0D: break;                       // null, undefined, unsupported
            case 0x07: ok = skip_fixed(2); break;                         // reference
            case 0x0B: ok = skip_fixed(10); break;                        // date: double + time zone
            case 0x0C: case 0x0F: ok = skip_sized(4); break;           // long string, XML document
            case 0x03: open_properties(); break;                          // object
            case 0x08: ok = skip_fixed(4) && open_properties(); break;     // ECMA array: its count bounds nothing
            case 0x10: ok = skip_sized(2) && open_properties(); break;     // typed object: class name first
            case 0x0A:                                                    // strict array
                if (!has_bytes(data_, p_, 4)) return cut_short(at);
                stack_.push_back({false, read_u32(data_, p_)});
                p_ += 4;
                break;
            default: return SkipResult{SkipStatus::unreadable, at};
        }
        if (!ok) return cut_short(at);
        return std::nullopt;
    }

    bool open_properties() {
        stack_.push_back({true, 0});
        return true;
    }

    bool skip_fixed(std::size_t n) {
        if (!has_bytes(data_, p_, n)) return false;
        p_ += n;
        return true;
    }

    // A length field of `width` bytes (2 or 4), then that many bytes.
    bool skip_sized(std::size_t width) {
        if (!has_bytes(data_, p_, width)) return false;
        std::size_t n = width == 2 ? read_u16(data_, p_) : read_u32(data_, p_);
        if (!has_bytes(data_, p_ + width, n)) return false;
        p_ += width + n;
        return true;
    }

    SkipResult cut_short(std::size_t at) const { return {SkipStatus::cut_short, at}; }

    ByteView data_;
    std::size_t p_ = 0;
    std::vector<Frame> stack_;
};

}  // namespace

SkipResult skip_object_body(ByteView data, std::size_t p) { return Skipper(data).run(p, {true, 0}); }

SkipResult skip_values(ByteView data, std::size_t p, std::uint32_t count) {
    return Skipper(data).run(p, {false, count});
}

}  // namespace tarvolin::metadata
