#include "server/metadata/metadata_reader.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "server/metadata/metadata_bytes.hpp"
#include "server/metadata/metadata_log.hpp"
#include "server/metadata/metadata_skip.hpp"

namespace tarvolin::metadata {

HeaderCheck check_header(ByteView message) {
    const auto refuse = [](HeaderFault fault) {
        HeaderCheck check;
        check.fault = fault;
        return check;
    };
    const std::size_t n = message.size();
    if (n < 10) return refuse(HeaderFault::too_short);
    if (message[0] != wire::amf0::kString) return refuse(HeaderFault::missing_set_data_frame);
    std::size_t p = 3 + read_u16(message, 1);
    if (p > n) return refuse(HeaderFault::bad_set_data_frame_length);
    if (p >= n || message[p] != wire::amf0::kString) return refuse(HeaderFault::missing_on_meta_data);
    if (!has_bytes(message, p + 1, 2)) {
        return {HeaderFault::unreadable_on_meta_data_length, 0,
                fmt::format("the 2-byte length at offset {} lies beyond the {}-byte input", p + 1, n)};
    }
    p += 3 + read_u16(message, p + 1);
    if (p > n) return refuse(HeaderFault::bad_on_meta_data_length);
    if (p >= n || message[p] != wire::amf0::kEcmaArray) return refuse(HeaderFault::missing_ecma_array);
    HeaderCheck passed;
    passed.entry_count_at = p + 1;
    return passed;
}

namespace {

// What reading one value came to.
struct ValueRead {
    // `stored` and `dropped` let the reading go on, `stop` ends it without counting an error,
    // `cut_short` ends it as an error, and `unknown_marker` goes on until the error limit is
    // passed.
    enum Kind { stored, dropped, stop, unknown_marker, cut_short } kind = stored;
    MetadataValue value;
    std::size_t failed_at = 0;  // cut_short: where the unfinished item starts
    std::string error;          // cut_short: what was unfinished

    static ValueRead of(MetadataValue value) { return {stored, std::move(value), 0, {}}; }
    static ValueRead stopped() { return {stop, {}, 0, {}}; }
    static ValueRead passed_over() { return {dropped, {}, 0, {}}; }
    static ValueRead unknown() { return {unknown_marker, {}, 0, {}}; }
    static ValueRead unfinished(std::size_t at, std::string error) { return {cut_short, {}, at, std::move(error)}; }
};

class EntryReader {
public:
    EntryReader(ByteView data, const ReadPolicy& policy) : data_(data), policy_(policy) {}

    MetadataDict read(std::size_t p) {
        p_ = p;
        // Ends for certain, because each entry that lets the loop go on has consumed at least its
        // two length bytes and a marker.
        while (p_ < data_.size() && read_entry()) {
        }
        return std::move(entries_);
    }

private:
    bool verbose() const { return policy_.log_reading; }

    // One name and its value; false ends the reading.
    bool read_entry() {
        const auto& log = metadata::log();
        // Must come before the name is read, or 00 00 09 would pass for an empty name followed by
        // a value with marker 9.
        if (is_end_marker(data_, p_)) {
            if (verbose()) log->debug("Found object end marker");
            return false;
        }
        if (!has_bytes(data_, p_, 2)) {
            if (verbose()) log->debug("Not enough bytes for key length at offset {}", p_);
            return false;
        }
        // An entry "width" holding a number takes 2 + 5 + 1 + 8 = 16 bytes: name length, name,
        // marker, value.
        const std::size_t name_size = read_u16(data_, p_);
        p_ += 2;
        if (!has_bytes(data_, p_, name_size)) {
            if (verbose()) log->debug("Not enough bytes for key string at offset {}", p_);
            return false;
        }
        std::string key = text::decode_utf8_lenient(data_.subspan(p_, name_size));
        p_ += name_size;
        if (p_ >= data_.size()) {
            if (verbose()) log->debug("EOF while reading value for key '{}'", text::escape_for_log(key));
            return false;
        }
        // From here the cursor is behind the marker, which the value readers rely on.
        const Byte marker = data_[p_++];
        ValueRead read = read_value(marker, key);
        switch (read.kind) {
            case ValueRead::stored:
                // A repeated name replaces the earlier value but keeps its first position.
                entries_.set(std::move(key), std::move(read.value));
                return true;
            case ValueRead::dropped:
                return true;
            case ValueRead::stop:
                return false;
            case ValueRead::unknown_marker:
                // The policy value is present here, since read_value() reports an unknown marker
                // only when it is set. The cursor may land past the end; the loop condition then
                // stops the reading.
                p_ += *policy_.skip_after_unknown;
                if (verbose()) {
                    log->warn("Unknown value type {} (0x{:02x}) for key '{}'", int{marker}, int{marker},
                              text::escape_for_log(key));
                }
                return count_error();
            case ValueRead::cut_short:
                if (verbose()) log->debug("Error parsing metadata key-value at offset {}: {}", read.failed_at, read.error);
                ++errors_;
                return false;  // the input has ended inside the value
        }
        return false;
    }

    // An unknown marker; false once the errors pass the policy's limit.
    bool count_error() {
        ++errors_;
        // With a limit of 2, the third error ends the reading; without a limit, errors never do.
        if (!policy_.max_entry_errors || errors_ <= *policy_.max_entry_errors) return true;
        if (verbose()) metadata::log()->warn("Too many parse errors, aborting metadata parsing");
        return false;
    }

    ValueRead read_value(Byte marker, const std::string& key) {
        const auto& log = metadata::log();
        switch (marker) {
            case wire::amf0::kNumber:
                if (!has_bytes(data_, p_, 8)) {
                    if (verbose()) log->debug("Not enough bytes for number value at key '{}'", text::escape_for_log(key));
                    return ValueRead::stopped();
                }
                p_ += 8;
                return ValueRead::of(read_f64(data_, p_ - 8));
            case wire::amf0::kBoolean:
                if (!has_bytes(data_, p_, 1)) {
                    if (verbose()) log->debug("Not enough bytes for boolean value at key '{}'", text::escape_for_log(key));
                    return ValueRead::stopped();
                }
                return ValueRead::of(data_[p_++] != 0);
            case wire::amf0::kString: return read_string(key);
            case wire::amf0::kNull: return ValueRead::of(nullptr);
            case wire::amf0::kObject: return skip_object(key);
            case wire::amf0::kStrictArray: return skip_strict_array(key);
            default:
                if (policy_.skip_after_unknown) return ValueRead::unknown();
                return skip_other(key);
        }
    }

    // A value the mapping has no form for, passed over by its structure so
    // that the entries after it are still read.
    ValueRead skip_other(const std::string& key) {
        // Steps back by one because skip_values() starts at a value's marker, which has already
        // been consumed.
        const SkipResult skip = skip_values(data_, p_ - 1, 1);
        if (skip.status == SkipStatus::cut_short) {
            return ValueRead::unfinished(skip.position, "the value runs past the end of the input");
        }
        if (skip.status == SkipStatus::unreadable) {
            // Without a known marker the value's length is unknown, so the start of the next entry
            // cannot be found.
            throw UnreadableValue(fmt::format("the value under '{}' has the unknown AMF0 marker 0x{:02x} at offset {}",
                                              text::escape_for_log(key), int{data_[skip.position]}, skip.position));
        }
        p_ = skip.position;
        return ValueRead::passed_over();
    }

    ValueRead read_string(const std::string& key) {
        const auto& log = metadata::log();
        if (!has_bytes(data_, p_, 2)) {
            if (verbose()) log->debug("Not enough bytes for string length at key '{}'", text::escape_for_log(key));
            return ValueRead::stopped();
        }
        const std::size_t size = read_u16(data_, p_);
        p_ += 2;
        if (!has_bytes(data_, p_, size)) {
            if (verbose()) log->warn("String value for '{}' truncated", text::escape_for_log(key));
            return ValueRead::stopped();
        }
        p_ += size;
        return ValueRead::of(text::decode_utf8_lenient(data_.subspan(p_ - size, size)));
    }

    ValueRead skip_object(const std::string& key) {
        // Taken behind the object's marker, so the byte count in the placeholder leaves the marker
        // out.
        const std::size_t start = p_;
        const SkipResult skip = skip_object_body(data_, p_);
        if (skip.status != SkipStatus::skipped) return skip_failure(skip, key, "object");
        p_ = skip.position;
        // The name stays in the mapping with a placeholder text, so its presence and position are
        // not lost.
        if (!policy_.describe_skipped) return ValueRead::of("[object]");
        return ValueRead::of(fmt::format("[object skipped, {} bytes]", p_ - start));
    }

    ValueRead skip_strict_array(const std::string& key) {
        if (!has_bytes(data_, p_, 4)) {
            return ValueRead::unfinished(p_, "the strict array's element count lies beyond the input");
        }
        const std::uint32_t count = read_u32(data_, p_);
        // The elements start behind the four-byte count, each with its own marker.
        const SkipResult skip = skip_values(data_, p_ + 4, count);
        if (skip.status != SkipStatus::skipped) return skip_failure(skip, key, "strict array");
        p_ = skip.position;
        if (!policy_.describe_skipped) return ValueRead::of("[array]");
        return ValueRead::of(fmt::format("[array skipped, {} elements]", count));
    }

    // Call only for a skip that did not succeed: any status other than cut_short is treated as an
    // unknown marker and throws. The cursor stays where it was, which is harmless as both outcomes
    // end the reading.
    ValueRead skip_failure(const SkipResult& skip, const std::string& key, const char* kind) {
        if (skip.status == SkipStatus::cut_short) {
            return ValueRead::unfinished(skip.position, fmt::format("the {} runs past the end of the input", kind));
        }
        throw UnreadableValue(fmt::format("the {} under '{}' holds the unknown AMF0 marker 0x{:02x} at offset {}", kind,
                                          text::escape_for_log(key), int{data_[skip.position]}, skip.position));
    }

    ByteView data_;
    const ReadPolicy& policy_;
    std::size_t p_ = 0;
    MetadataDict entries_;
    int errors_ = 0;
};

}  // namespace

// `p` is the offset of the first entry's name length; at or past the end of the message the result
// is an empty mapping.
MetadataDict read_entries(ByteView message, std::size_t p, const ReadPolicy& policy) {
    return EntryReader(message, policy).read(p);
}

}  // namespace tarvolin::metadata
