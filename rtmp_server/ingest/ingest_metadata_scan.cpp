#include "rtmp_server/ingest/ingest_metadata_scan.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/wire/byte_order.hpp"

namespace tarvolin::ingest {

namespace {

using wire::amf0::kBoolean;
using wire::amf0::kEcmaArray;
using wire::amf0::kNull;
using wire::amf0::kNumber;
using wire::amf0::kObject;
using wire::amf0::kStrictArray;
using wire::amf0::kString;

// Reads at positions that no earlier test has checked; a read past the end is
// the scan's failure.
class Body {
public:
    explicit Body(ByteView bytes) : bytes_(bytes) {}
    std::size_t size() const { return bytes_.size(); }
    // Unchecked, unlike byte(): the caller must have compared pos with size() first.
    Byte at(std::size_t pos) const { return bytes_[pos]; }

    Byte byte(std::size_t pos) const {
        need(pos, 1);
        return bytes_[pos];
    }
    std::uint32_t u16(std::size_t pos) const {
        need(pos, 2);
        return wire::get_be16(bytes_.data() + pos);
    }
    std::uint32_t u32(std::size_t pos) const {
        need(pos, 4);
        return wire::get_be32(bytes_.data() + pos);
    }
    double f64(std::size_t pos) const {
        need(pos, 8);
        return wire::get_be_double(bytes_.data() + pos);
    }
    bool is_end_marker(std::size_t pos) const { return wire::amf0::is_object_end_at(bytes_, pos); }
    // Offset behind the first end marker at or after pos.
    std::size_t skip_to_object_end(std::size_t pos) const { return wire::amf0::skip_to_object_end(bytes_, pos); }
    std::string text(std::size_t pos, std::size_t length) const {
        return text::decode_utf8_lenient(bytes_.subspan(pos, length));
    }
    std::string hex(std::size_t pos, std::size_t max_bytes) const {
        std::string out;
        for (std::size_t i = pos; i < size() && i < pos + max_bytes; ++i) out += fmt::format("{:02x}", bytes_[i]);
        return out;
    }

private:
    void need(std::size_t pos, std::size_t count) const {
        if (pos + count > size()) {
            throw std::out_of_range(fmt::format("needed {} bytes at offset {}, the body has {}", count, pos, size()));
        }
    }
    ByteView bytes_;
};

// Folds ASCII letters only, which leaves the bytes of multi-byte UTF-8 characters unchanged and
// does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::int64_t video_dimension(double value, const char* name) {
    // Finite and inside the integer type; anything else has no size to store.
    if (!std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18) {
        throw std::domain_error(fmt::format("{} {} is not a usable number", name, text::format_number(value)));
    }
    return static_cast<std::int64_t>(value);
}

// Good for one run: offset_ and entries_ start at zero and are not reset.
class Scan {
public:
    Scan(ByteView bytes, VideoSize& size) : body_(bytes), size_(size), log_(logging::get("rtmp_server")) {}

    void run() {
        log_->info("Starting metadata parsing, total length: {} bytes", body_.size());
        // Neither call compares the text with the name in its log line; each steps over whatever
        // string it finds. A body with one leading string passes through the second call
        // unchanged.
        skip_leading_name("Skipped @setDataFrame string, offset now: {}");
        skip_leading_name("Skipped onMetaData string, offset now: {}");
        if (offset_ >= body_.size() || body_.at(offset_) != kEcmaArray) {
            std::string found = offset_ >= body_.size() ? "EOF" : std::to_string(body_.at(offset_));
            log_->warn("Expected ECMA array marker (0x08) at offset {}, got {}", offset_, found);
            return;
        }
        offset_ += 1;
        // The announced count is only logged. The walk ends at the end marker or where the bytes
        // run out, so a wrong count does no harm.
        const std::uint32_t count = body_.u32(offset_);
        offset_ += 4;
        log_->info("Parsing ECMA array with {} elements", count);
        log_->debug("First 20 bytes of metadata: {}", body_.hex(offset_, 20));
        walk_properties();
        // Also reached when the walk stops early at a truncated entry, but not when a read throws.
        log_orientation();
    }

private:
    void skip_leading_name(const char* line) {
        if (offset_ < body_.size() && body_.at(offset_) == kString) {
            // One marker byte, two length bytes and the text: "onMetaData" with its 10 characters
            // moves the offset by 13. A length beyond the body is not caught here but by the
            // offset test that follows in run().
            offset_ += 3 + body_.u16(offset_ + 1);
            log_->debug(fmt::runtime(line), offset_);
        }
    }

    // Per-entry lines for this many entries; beyond them one line says so,
    // so a body of many tiny (or nested) entries cannot multiply the log.
    static constexpr std::size_t kLoggedEntries = 64;

    bool entry_lines() {
        if (++entries_ <= kLoggedEntries) return true;
        if (entries_ == kLoggedEntries + 1) log_->debug("Further metadata keys are not logged");
        return false;
    }

    void walk_properties() {
        while (offset_ < body_.size()) {
            // Tested before the key length, because the marker begins with two zero bytes that
            // would otherwise be read as an empty key.
            if (body_.is_end_marker(offset_)) {
                log_->debug("Found object end marker");
                return;
            }
            if (offset_ + 2 > body_.size()) {
                log_->debug("Not enough bytes for key length at offset {}", offset_);
                return;
            }
            const std::size_t key_length = body_.u16(offset_);
            offset_ += 2;
            if (offset_ + key_length > body_.size()) {
                log_->debug("Not enough bytes for key string at offset {}", offset_);
                return;
            }
            const std::string key = body_.text(offset_, key_length);
            offset_ += key_length;
            // Limits the logging only: a width or height after the 64th entry is still stored.
            // read_value relies on this flag being set for the current entry.
            verbose_ = entry_lines();
            const std::string shown = verbose_ ? text::escape_for_log(key) : std::string();
            if (verbose_) {
                log_->debug("Found metadata key: '{}'", shown);
                // Folded just for this search; read_value compares "width" and "height" with the
                // key exactly as it was sent.
                const std::string folded = lower(key);
                if (folded.find("audio") != std::string::npos || folded.find("track") != std::string::npos ||
                    folded.find("sound") != std::string::npos) {
                    log_->info("Audio-related metadata key: '{}'", shown);
                }
            }
            if (offset_ >= body_.size()) {
                if (verbose_) log_->debug("EOF while reading value for key '{}'", shown);
                return;
            }
            const Byte marker = body_.at(offset_);
            if (verbose_) log_->debug("Value type for '{}': {} (0x{:02x})", shown, marker, marker);
            read_value(marker, key, shown);
        }
    }

    // On entry offset_ stands on the marker byte, so payloads are read from offset_ + 1 and each
    // case moves the offset itself.
    void read_value(Byte marker, const std::string& key, const std::string& shown) {
        switch (marker) {
            case kNumber: {
                // Throws when fewer than eight bytes follow the marker, which ends the whole scan.
                const double value = body_.f64(offset_ + 1);
                if (key == "width") {
                    // If the key occurs twice, the later value wins. An unusable value throws
                    // before the assignment, so an earlier width survives.
                    size_.width = video_dimension(value, "width");
                    if (verbose_) log_->info("✓ Video width detected: {}", *size_.width);
                } else if (key == "height") {
                    size_.height = video_dimension(value, "height");
                    if (verbose_) log_->info("✓ Video height detected: {}", *size_.height);
                } else if (verbose_) {
                    log_->debug("Metadata key '{}': {}", shown, text::format_number(value));
                }
                // One marker byte plus the eight bytes of the double.
                offset_ += 9;
                return;
            }
            case kBoolean: {
                const bool value = body_.byte(offset_ + 1) != 0;
                if (verbose_) log_->debug("Metadata key '{}': {} (boolean)", shown, text::format_bool(value));
                offset_ += 2;
                return;
            }
            case kString: {
                const std::size_t length = body_.u16(offset_ + 1);
                // Tested here so that a cut-off string ends the walk quietly instead of throwing:
                // with a length of 10 and 4 bytes left, the offset jumps to the end and run()
                // still logs the orientation.
                if (offset_ + 3 + length > body_.size()) {
                    if (verbose_) log_->warn("String value for '{}' truncated", shown);
                    offset_ = body_.size();
                    return;
                }
                if (verbose_) {
                    log_->debug("Metadata key '{}': '{}' (string)", shown,
                                text::escape_for_log(body_.text(offset_ + 3, length)));
                }
                offset_ += 3 + length;
                return;
            }
            case kNull:
                if (verbose_) log_->debug("Metadata key '{}': null", shown);
                offset_ += 1;
                return;
            case kObject:
                if (verbose_) log_->debug("Metadata key '{}': [object - skipping]", shown);
                skip_object();
                return;
            case kStrictArray:
                if (verbose_) log_->debug("Metadata key '{}': [array - skipping]", shown);
                skip_strict_array();
                return;
            default:
                if (verbose_) log_->warn("Unknown value type {} (0x{:02x}) for key '{}'", marker, marker, shown);
                offset_ += 1;
                return;
        }
    }

    // Nesting is not followed: the first end marker at or after the object's
    // marker ends it.
    void skip_object() { offset_ = body_.skip_to_object_end(offset_); }

    // Steps over string and number elements only; a pass that skips nothing
    // ends the skipping, so the count bounds the passes, not the elements.
    void skip_strict_array() {
        offset_ += 1;
        if (offset_ + 4 > body_.size()) return;
        const std::uint32_t passes = body_.u32(offset_);
        offset_ += 4;
        for (std::uint32_t pass = 0; pass < passes; ++pass) {
            if (offset_ >= body_.size()) return;
            const std::size_t before = offset_;
            if (body_.at(offset_) == kString) offset_ += 3 + body_.u16(offset_ + 1);
            if (offset_ < body_.size() && body_.at(offset_) == kNumber) offset_ += 9;
            if (offset_ == before) return;
        }
    }

    void log_orientation() {
        const auto& w = size_.width;
        const auto& h = size_.height;
        // Both values must be present and non-zero. The scan never clears size_, so a value from
        // an earlier metadata message on the connection can complete the pair.
        if (w && h && *w != 0 && *h != 0) {
            log_->info("✓✓ Stream identified as {} ({}x{})", *w > *h ? "horizontal" : "vertical", *w, *h);
            return;
        }
        log_->warn("✗ Could not extract video resolution from metadata (width={}, height={})",
                   text::format_optional(w), text::format_optional(h));
        log_->warn("  This means the 'width' and 'height' keys were not found in the metadata");
        log_->warn("  Check the debug logs above to see what keys were actually parsed");
    }

    Body body_;
    // Refers to the caller's object and is written as soon as a value is found, which is why
    // partial results outlast an exception.
    VideoSize& size_;
    logging::Logger log_;
    std::size_t offset_ = 0;
    std::size_t entries_ = 0;
    bool verbose_ = true;  // the current entry's lines are logged
};

}  // namespace

// Does not pass on standard exceptions, so _process_msg can go on to deliver the metadata message
// after a failed scan.
void scan_metadata_video_size(ByteView body, VideoSize& size) {
    try {
        Scan(body, size).run();
    } catch (const std::exception& e) {
        logging::get("rtmp_server")->error("Error parsing metadata: {}", e.what());
    }
}

}  // namespace tarvolin::ingest
