#pragma once
// The controller's configuration (given by the process that builds it) and the
// server keys it loads once from the settings file.
//
// Threads: plain values, used by one thread at a time. Owns nothing.
// Throws: ControllerConfig::from_json std::invalid_argument for a value of
// the wrong type; ControllerSettings::from_json nothing of its own.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvolin::controller {

// Host of the platform's automatic global ingest endpoint.
inline constexpr const char* DEFAULT_INGEST_HOST = "live.twitch.tv";
// Domain of the multistreaming service that takes a horizontal and a vertical
// stream of one broadcast under separate paths.
inline constexpr const char* MULTISTREAM_DOMAIN_SUFFIX = "restream.io";

struct ControllerConfig {
    std::string bind_host = "127.0.0.1";
    int web_port = 3000;
    int ingest_port = 1935;
    double buffer_seconds = 120.0;
    std::optional<std::string> relay_url;
    std::optional<std::string> stream_key;
    // Endpoint settings; tests point them at loopback.
    std::string default_ingest_host = DEFAULT_INGEST_HOST;
    std::string multistream_domain_suffix = MULTISTREAM_DOMAIN_SUFFIX;
    // Longest pause before a failed relay opening or rebuild is tried again:
    // the pauses grow 2, 4, 8, 16 s up to it, then stay at it.
    double relay_retry_seconds = 30.0;

    // From a mapping: missing keys (or a null / non-object value) keep their
    // defaults; values of the wrong JSON type are refused with an error.
    static ControllerConfig from_json(const nlohmann::ordered_json& mapping);
};

// The server keys of the settings file, with their defaults applied.
struct ControllerSettings {
    // Text, or a value that counts as false (the automatic ingest) as stored.
    nlohmann::ordered_json twitch_server = "";
    bool use_custom_rtmp = false;
    std::string custom_rtmp_server;
    std::string custom_stream_key;
    nlohmann::ordered_json custom_stream_keys = nlohmann::ordered_json::object();
    nlohmann::ordered_json overlay = default_overlay();
    bool twitter_prompt_seen = false;

    static nlohmann::ordered_json default_overlay() {
        return {{"position", "top-right"}, {"size", "medium"}};
    }
    // A top-level value that is not an object counts as empty settings. Text
    // keys holding another JSON type, and object keys holding a non-object,
    // take their defaults: the forwarding rules and the API need those types.
    // Stream keys arrive already opened (settings::_read_settings).
    static ControllerSettings from_json(const nlohmann::ordered_json& saved);

    bool operator==(const ControllerSettings&) const = default;
};

}  // namespace tarvolin::controller
