#include "server/controller/status_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rtmp_server/relay/relay_replies.hpp"
#include "server/controller/relay_orientation.hpp"

namespace tarvolin::controller {

namespace {

using Json = nlohmann::ordered_json;

// The JSON library calls every kind of number "number", so floats get a name of their own for the
// log lines.
const char* type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "string";
        default: return value.type_name();
    }
}

// dump() would put quotes around a string and escape it; the log should show the text itself.
std::string raw_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Decimal integer text with an optional sign and surrounding blanks.
std::optional<std::int64_t> parse_decimal(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) return std::nullopt;
    std::size_t end = text.find_last_not_of(" \t\r\n\f\v") + 1;
    std::string core = text.substr(begin, end - begin);
    std::size_t digits_from = (core[0] == '+' || core[0] == '-') ? 1 : 0;
    if (digits_from == core.size()) return std::nullopt;
    // strtoll stops quietly at the first character it cannot use and would read "12abc" as 12, so
    // the digits are checked beforehand.
    for (std::size_t i = digits_from; i < core.size(); ++i) {
        if (core[i] < '0' || core[i] > '9') return std::nullopt;
    }
    // strtoll tells overflow apart from a genuine extreme value only through errno, which it does
    // not clear on success; an old ERANGE would otherwise reject a good number.
    errno = 0;
    long long parsed = std::strtoll(core.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return parsed;
}

std::optional<std::int64_t> integer_reading(const Json& value) {
    if (value.is_number_float()) {
        // The range is checked before the cast because converting a double that does not fit is
        // undefined. The upper bound itself is refused, while -2^63 still fits.
        double d = value.get<double>();
        // Beyond +-2^63 there is no 64-bit reading (nor for NaN).
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) return parse_decimal(value.get<std::string>());
    return std::nullopt;
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Why forwarding failed, as the streamer reads it: with what a terse reason
// means and what to check.
Json failure_json(const std::optional<std::string>& reason) {
    return reason ? Json(relay::explain_connection_error(*reason)) : Json(nullptr);
}

// The first stream whose publisher is connected, else the first one kept.
const StreamSnapshot* first_stream(const std::vector<StreamSnapshot>& streams) {
    for (const auto& stream : streams) {
        if (stream.connected) return &stream;
    }
    return streams.empty() ? nullptr : &streams.front();
}

// When the next opening attempt is due: the wall-clock time and the seconds
// from now (one decimal), both null when none is due.
void add_next_attempt(Json& out, const StreamSnapshot& stream, double now) {
    out["next_attempt_at"] = optional_json(stream.next_attempt_at);
    if (!stream.next_attempt_at) {
        out["next_attempt_in_seconds"] = nullptr;
        return;
    }
    // An attempt that is already overdue shows 0.0 rather than a negative wait; one due in 12.34
    // seconds shows 12.3.
    out["next_attempt_in_seconds"] = std::round(std::max(0.0, *stream.next_attempt_at - now) * 10.0) / 10.0;
}

}  // namespace

double percent_one_decimal(std::int64_t numer, std::int64_t denom) {
    if (denom <= 0) return 0.0;
    const double value = static_cast<double>(numer) / static_cast<double>(denom) * 100.0;
    // printf rounds the exact binary value, ties to even: the rule we want.
    char text[64];
    // 1 of 16 is exactly 6.25 percent and becomes 6.2, where std::round would lead to 6.3.
    // Printing and reading back use the same locale, so the decimal separator agrees.
    std::snprintf(text, sizeof text, "%.1f", value);
    return std::strtod(text, nullptr);
}

std::int64_t _safe_int_conversion(const Json& value, const std::string& label) {
    // Unsigned first: is_number_integer() covers both kinds.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // A larger unsigned value falls through: it is neither boolean, float nor text, so it ends
        // in the log line below and counts as 0.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    auto log = logging::get("server");
    if (auto coerced = integer_reading(value)) {
        log->debug("Coerced {} stat to int: raw={} (type={}), coerced={}", label, raw_text(value), type_name(value),
                   *coerced);
        return *coerced;
    }
    log->debug("Unexpected {} stat value: {} (type={}), defaulting to 0", label, raw_text(value), type_name(value));
    return 0;
}

Json build_status_report(const StatusInputs& in, std::optional<ForwardCounters>& last_forward_counters,
                         std::int64_t& forward_gap_total) {
    auto log = logging::get("server");

    std::int64_t total_frames_sent = 0;
    std::int64_t total_buffer_duration_ms = 0;
    bool is_building = false;
    std::optional<std::int64_t> current_delay_ms;
    for (const auto& buffer : in.buffers) {
        const buffer::QueueStats& video = buffer.video;
        const buffer::QueueStats& audio = buffer.audio;
        total_frames_sent += video.frames_sent + audio.frames_sent;
        total_buffer_duration_ms = std::max(total_buffer_duration_ms, video.span_ms);
        is_building = is_building || buffer.is_building;
        // The delay in force: that of the first buffer that runs.
        if (!current_delay_ms && video.is_running) current_delay_ms = video.delay_ms;
    }

    std::string overlay_mode = !in.connected ? "disconnected"
                               : is_building ? "building_delay"
                               : in.delay_ms > 0 ? "delayed"
                                                 : "live";

    const std::int64_t frames_dropped = in.frames.dropped;
    const double packet_loss_pct = percent_one_decimal(frames_dropped, in.frames.received);

    std::int64_t total_relay_packets_sent = 0;
    std::int64_t total_relay_bytes_sent = 0;
    bool any_relay_connected = false;
    for (const auto& relay : in.relays) {
        if (!relay.is_connected) continue;
        any_relay_connected = true;
        total_relay_packets_sent += _safe_int_conversion(relay.packets_sent, "relay.packets_sent");
        total_relay_bytes_sent += relay.bytes_sent;
    }

    if (!any_relay_connected) {
        last_forward_counters.reset();
        forward_gap_total = 0;
    } else if (!last_forward_counters) {
        last_forward_counters = ForwardCounters{total_frames_sent, total_relay_packets_sent};
    } else {
        const std::int64_t prev_buf = last_forward_counters->buffer;
        const std::int64_t prev_relay = last_forward_counters->relay;
        const std::int64_t buf_raw_delta = total_frames_sent - prev_buf;
        const std::int64_t relay_raw_delta = total_relay_packets_sent - prev_relay;
        if (buf_raw_delta < 0 || relay_raw_delta < 0) {
            log->debug(
                "Counter reset detected for interval loss calc (buf_delta={}, relay_delta={}); clamping to 0",
                buf_raw_delta, relay_raw_delta);
        }
        const std::int64_t buf_delta = std::max<std::int64_t>(0, buf_raw_delta);
        std::int64_t relay_delta = std::max<std::int64_t>(0, relay_raw_delta);
        const bool is_relay_warming_up = relay_delta == 0 && prev_relay == 0;
        if (relay_delta > buf_delta) {
            // Frames released just before one request reach the relay after
            // it and were counted as missing then: sending them now pays that
            // back. Only an excess beyond it is an anomaly.
            const std::int64_t excess = relay_delta - buf_delta;
            const std::int64_t repaid = std::min(forward_gap_total, excess);
            forward_gap_total -= repaid;
            if (excess > repaid && buf_delta > 0) {
                log->warn("Relay delta ahead of buffer delta (relay_delta={}, buf_delta={}); capping for loss math.",
                          relay_delta, buf_delta);
            }
            relay_delta = buf_delta;
        }
        if (buf_delta > 0 && !is_relay_warming_up) {
            const std::int64_t forward_gap = buf_delta - relay_delta;
            forward_gap_total += forward_gap;
        }
        last_forward_counters = ForwardCounters{total_frames_sent, total_relay_packets_sent};
    }

    Json reply;
    reply["is_connected"] = in.connected;
    reply["is_running"] = in.running;
    reply["mode"] = in.mode;
    reply["overlay_mode"] = overlay_mode;
    reply["target_delay_ms"] = in.delay_ms;
    reply["current_delay_ms"] = current_delay_ms.value_or(0);
    reply["is_building"] = is_building;
    reply["packets_received"] = in.frames.received;
    reply["packets_sent"] = in.frames.sent;
    reply["packets_dropped"] = frames_dropped;
    reply["packets_lost_total"] = frames_dropped;
    reply["forward_gap_packets"] = forward_gap_total;
    reply["packet_loss_pct"] = packet_loss_pct;
    reply["bytes_received"] = in.ingest.bytes_received;
    reply["bytes_sent"] = in.ingest.bytes_sent;
    reply["video_frames"] = in.ingest.video_frames;
    reply["audio_frames"] = in.ingest.audio_frames;
    reply["buffer_duration_ms"] = total_buffer_duration_ms;
    reply["start_time"] = in.started_at ? Json(*in.started_at) : Json(nullptr);
    reply["uptime_seconds"] = in.started_at ? Json(in.now - *in.started_at) : Json(0);
    reply["version"] = in.version;
    // The first stream's state stands at the top, where the pages read it.
    const StreamSnapshot* first = first_stream(in.streams);
    const StreamSnapshot none;
    const StreamSnapshot& shown = first ? *first : none;
    reply["is_forwarding"] = shown.forwarding;
    reply["twitch_server"] = in.ingest_url;
    // A custom target may carry a password, a token or a key: shown redacted.
    reply["forward_server"] = text::redact_url(in.forward_server_url);
    reply["use_custom_rtmp"] = in.use_custom_rtmp;
    reply["has_stream_key"] = in.has_stream_key;
    reply["active_streams"] = in.streams.size();
    // Only once it has happened: the pages then say why a publisher could not connect.
    if (in.refused_publishers > 0) reply["refused_publishers"] = in.refused_publishers;
    if (in.ingest_error) reply["ingest_error"] = *in.ingest_error;
    std::vector<DrainStatus> drains;
    for (const StreamSnapshot& stream : in.streams) drains.push_back(stream.drain);
    add_drain_status(reply, drains);
    reply["is_reconnecting"] = shown.reconnecting;
    reply["reconnect_attempts"] = shown.reconnecting ? shown.reconnect_attempts : 0;
    reply["last_connection_error"] = failure_json(shown.last_failure);
    reply["forward_packets_sent"] = total_relay_packets_sent;
    reply["forward_bytes_sent"] = total_relay_bytes_sent;
    add_next_attempt(reply, shown, in.now);
    Json streams = Json::array();
    for (const StreamSnapshot& stream : in.streams) {
        Json entry;
        entry["stream_id"] = stream.stream_id;
        entry["is_connected"] = stream.connected;
        entry["is_forwarding"] = stream.forwarding;
        entry["is_reconnecting"] = stream.reconnecting;
        entry["reconnect_attempts"] = stream.reconnecting ? stream.reconnect_attempts : 0;
        entry["last_connection_error"] = failure_json(stream.last_failure);
        add_next_attempt(entry, stream, in.now);
        entry.update(drain_status_json(stream.drain));
        // Only once the picture size is known (never for audio only).
        if (const auto canvas = orientation_from_size(stream.width, stream.height)) {
            entry["canvas"] = *canvas;
            entry["width"] = *stream.width;
            entry["height"] = *stream.height;
        }
        streams.push_back(std::move(entry));
    }
    reply["streams"] = std::move(streams);
    return reply;
}

}  // namespace tarvolin::controller
