#include "server/metadata/metadata_rewriter.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "server/metadata/metadata_bytes.hpp"
#include "server/metadata/metadata_log.hpp"
#include "server/metadata/metadata_reader.hpp"

namespace tarvolin::metadata {
namespace {

using metadata::HeaderFault;

// The warning of each refused header, as the rewrite and the structure test
// word it ({} is the input's length where it appears).
struct HeaderFaultTexts {
    HeaderFault fault;
    // Both texts are format strings that get the input's length as their argument; one without {}
    // ignores it.
    const char* rewrite;
    const char* validation;
};

// unreadable_on_meta_data_length has no row because its text is made at run time and travels in
// HeaderCheck::error. Callers must deal with that fault before they look here.
constexpr HeaderFaultTexts kHeaderFaultTexts[] = {
    {HeaderFault::too_short, "Invalid metadata for audio track modification: {} bytes, returning original",
     "Metadata too short for validation: {} bytes"},
    {HeaderFault::missing_set_data_frame, "Missing @setDataFrame marker, returning original",
     "Missing @setDataFrame marker"},
    {HeaderFault::bad_set_data_frame_length, "Invalid @setDataFrame string length, returning original",
     "Invalid @setDataFrame string length"},
    {HeaderFault::missing_on_meta_data, "Missing onMetaData marker, returning original", "Missing onMetaData marker"},
    {HeaderFault::bad_on_meta_data_length, "Invalid onMetaData string length, returning original",
     "Invalid onMetaData string length"},
    {HeaderFault::missing_ecma_array, "Expected ECMA array marker, returning original", "Missing ECMA array marker"},
};

const HeaderFaultTexts& texts_of(HeaderFault fault) {
    for (const auto& texts : kHeaderFaultTexts)
        if (texts.fault == fault) return texts;
    // Reached only for a fault without a row; both callers have already handled those, so this
    // merely gives the function something to return.
    return kHeaderFaultTexts[0];
}

// The operations return owning buffers while their input is only a view, so handing back the
// original takes a real copy.
Bytes copy_of(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// A property name: 16-bit byte length, then the UTF-8 bytes, no marker.
void append_name(Bytes& out, std::string_view name) {
    if (name.size() > wire::amf0::kMaxStringSize) {
        throw wire::amf0::Amf0Error(fmt::format("AMF0 name of {} bytes exceeds the {}-byte limit", name.size(),
                                                wire::amf0::kMaxStringSize));
    }
    wire::append_be16(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

// "@setDataFrame", "onMetaData", the ECMA array marker and its entry count.
Bytes message_header(std::uint32_t entry_count) {
    Bytes out;
    wire::amf0::append_string(out, "@setDataFrame");
    wire::amf0::append_string(out, "onMetaData");
    out.push_back(wire::amf0::kEcmaArray);
    wire::append_be32(out, entry_count);
    return out;
}

void append_end_marker(Bytes& out) { out.insert(out.end(), {0x00, 0x00, wire::amf0::kObjectEnd}); }

}  // namespace

Bytes MetadataRewriter::_modify_audio_track_metadata(ByteView original_metadata) noexcept {
    const auto& log = metadata::log();
    try {
        const auto header = metadata::check_header(original_metadata);
        if (header.fault == HeaderFault::unreadable_on_meta_data_length) {
            log->warn("Failed to process metadata: {}, returning original", header.error);
            return copy_of(original_metadata);
        }
        if (header.fault != HeaderFault::none) {
            // The text is picked at run time, so fmt::runtime is needed to get past the
            // compile-time format check.
            log->warn(fmt::runtime(texts_of(header.fault).rewrite), original_metadata.size());
            return copy_of(original_metadata);
        }
        // The header walk stops just past the array marker and promises nothing about the count,
        // so a message that ends there is refused here.
        if (!metadata::has_bytes(original_metadata, header.entry_count_at, 4)) {
            log->warn("Invalid ECMA array length, returning original");
            return copy_of(original_metadata);
        }
        MetadataDict entries =
            metadata::read_entries(original_metadata, header.entry_count_at + 4, metadata::kAudioTrackReading);
        // The VOD audio track needs these; whatever the publisher sent is kept.
        const std::pair<const char*, MetadataValue> audio_fields[] = {
            {"audiodatarate", 128.0}, {"audiosamplerate", 44100.0}, {"audiosamplesize", 16.0}, {"stereo", true}};
        // A message that already carries audiodatarate 160 and stereo keeps both and gains the
        // other two, so its encoded count rises by two.
        for (const auto& [name, value] : audio_fields)
            if (!entries.contains(name)) entries.set(name, value);
        log->debug("Modified metadata for Twitch VOD: {} fields", entries.size());
        return _encode_amf0_metadata(entries);
    } catch (...) {
        // UnreadableValue from read_entries also lands here: when the start of the next entry is
        // unknown, the input goes back whole instead of a partial result.
        log->warn("Failed to process metadata: {}, returning original", metadata::current_failure());
        return copy_of(original_metadata);
    }
}

Bytes MetadataRewriter::_encode_amf0_metadata(const MetadataDict& metadata_dict) noexcept {
    const auto& log = metadata::log();
    try {
        if (metadata_dict.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error(fmt::format("{} entries do not fit a 32-bit count", metadata_dict.size()));
        }
        Bytes out = message_header(static_cast<std::uint32_t>(metadata_dict.size()));
        for (const auto& [name, value] : metadata_dict) {
            const std::size_t entry_start = out.size();
            try {
                append_name(out, name);
                wire::amf0::append_value(out, value);
            } catch (const wire::amf0::Amf0Error& e) {
                out.resize(entry_start);
                log->warn("Error encoding metadata key '{}': {}, skipping", text::escape_for_log(name), e.what());
            }
        }
        append_end_marker(out);
        log->debug("Successfully encoded AMF0 metadata: {} bytes, {} fields", out.size(), metadata_dict.size());
        return out;
    } catch (...) {
        log->error("Error encoding AMF0 metadata: {}", metadata::current_failure());
        Bytes empty = message_header(0);
        append_end_marker(empty);
        return empty;
    }
}

// A true result covers the header alone. A message that ends right after the array marker passes,
// so callers that read on must check the count bytes themselves.
bool MetadataRewriter::_validate_amf0_metadata(ByteView metadata) noexcept {
    const auto& log = metadata::log();
    try {
        const auto header = metadata::check_header(metadata);
        if (header.fault == HeaderFault::unreadable_on_meta_data_length) {
            log->warn("Error validating AMF0 metadata: {}", header.error);
            return false;
        }
        if (header.fault != HeaderFault::none) {
            log->warn(fmt::runtime(texts_of(header.fault).validation), metadata.size());
            return false;
        }
        log->debug("AMF0 metadata structure validated successfully");
        return true;
    } catch (...) {
        log->warn("Error validating AMF0 metadata: {}", metadata::current_failure());
        return false;
    }
}

Bytes MetadataRewriter::_add_vertical_canvas_identification(ByteView metadata, std::string_view orientation) noexcept {
    const auto& log = metadata::log();
    try {
        log->info("Adding vertical canvas identification to metadata (orientation: {})", orientation);
        if (!_validate_amf0_metadata(metadata)) {
            log->warn("Metadata validation failed, returning original");
            return copy_of(metadata);
        }
        // The test above returns only a bool, so the walk is repeated for the position, which is
        // valid because no fault was found.
        const std::size_t count_at = metadata::check_header(metadata).entry_count_at;
        if (!metadata::has_bytes(metadata, count_at, 4)) {
            log->warn("Invalid ECMA array length, returning original metadata");
            return copy_of(metadata);
        }
        // The announced count serves this log line only; read_entries goes by the end marker or
        // the end of the input.
        log->debug("Parsing ECMA array with {} elements", metadata::read_u32(metadata, count_at));
        MetadataDict entries = metadata::read_entries(metadata, count_at + 4, metadata::kCanvasTagReading);
        // Unlike the audio fields, these are set without a contains test, so values the message
        // brought under these names do not take precedence.
        entries.set("vertical_canvas_plugin", "1.0.3");
        entries.set("vertical_canvas_orientation", orientation);
        entries.set("vertical_canvas_source", "Tarvolin");
        log->info("Successfully parsed metadata with {} fields, adding vertical canvas identification", entries.size());
        Bytes encoded = _encode_amf0_metadata(entries);
        // The encoder reports no errors to its caller, so the header of its result is tested
        // before it replaces the input.
        if (!_validate_amf0_metadata(encoded)) {
            log->warn("Encoded metadata validation failed, returning original");
            return copy_of(metadata);
        }
        log->info("Encoded metadata validation successful");
        return encoded;
    } catch (...) {
        log->error("Error adding vertical canvas identification: {}, returning original metadata",
                   metadata::current_failure());
        return copy_of(metadata);
    }
}

}  // namespace tarvolin::metadata
