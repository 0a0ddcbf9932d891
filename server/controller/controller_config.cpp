#include "server/controller/controller_config.hpp"

#include <stdexcept>

#include "server/settings/settings_file.hpp"

namespace tarvolin::controller {
namespace {

using Json = nlohmann::ordered_json;

// Folds "absent" and "null" into one answer, nullptr. The pointer refers into `mapping`, so it
// must not outlive that object or a change to it.
const Json* member(const Json& mapping, const char* key) {
    auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null()) return nullptr;
    return &*it;
}

// `out` keeps its default when the key is absent. JSON numbers convert between numeric types, so
// 3000.7 read into an int gives 3000 and does not throw.
template <typename T>
void read_into(const Json& mapping, const char* key, T& out) {
    if (const Json* value = member(mapping, key)) {
        try {
            out = value->get<T>();
        } catch (const nlohmann::json::exception&) {
            // Rethrown as a standard type so that callers learn which key was at fault without
            // handling the JSON library's exceptions.
            throw std::invalid_argument(std::string("controller configuration key ") + key +
                                        " has the wrong type");
        }
    }
}

template <typename T>
void read_optional(const Json& mapping, const char* key, std::optional<T>& out) {
    T value{};
    // `out` is set only after read_into has succeeded. An absent key leaves it empty, while a
    // present "" gives a set optional holding "".
    if (member(mapping, key)) {
        read_into(mapping, key, value);
        out = std::move(value);
    }
}

std::string text_or_empty(const Json& saved, const char* key) {
    const Json* value = member(saved, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

Json object_or(const Json& saved, const char* key, Json fallback) {
    const Json* value = member(saved, key);
    return value && value->is_object() ? *value : std::move(fallback);
}

// Looks the key up directly, not through member(), so a null value also reaches counts_as_true and
// is judged there.
bool truth_of(const Json& saved, const char* key) {
    auto it = saved.find(key);
    return it != saved.end() && settings::counts_as_true(*it);
}

}  // namespace

ControllerConfig ControllerConfig::from_json(const Json& mapping) {
    ControllerConfig config;
    if (!mapping.is_object()) return config;
    read_into(mapping, "bind_host", config.bind_host);
    read_into(mapping, "web_port", config.web_port);
    read_into(mapping, "ingest_port", config.ingest_port);
    read_into(mapping, "buffer_seconds", config.buffer_seconds);
    read_optional(mapping, "relay_url", config.relay_url);
    read_optional(mapping, "stream_key", config.stream_key);
    read_into(mapping, "default_ingest_host", config.default_ingest_host);
    read_into(mapping, "multistream_domain_suffix", config.multistream_domain_suffix);
    read_into(mapping, "relay_retry_seconds", config.relay_retry_seconds);
    return config;
}

ControllerSettings ControllerSettings::from_json(const Json& saved) {
    ControllerSettings settings;
    if (!saved.is_object()) return settings;
    if (auto it = saved.find("twitch_server"); it != saved.end() && (it->is_string() || !settings::counts_as_true(*it))) {
        settings.twitch_server = *it;
    }
    settings.use_custom_rtmp = truth_of(saved, "use_custom_rtmp");
    settings.custom_rtmp_server = text_or_empty(saved, "custom_rtmp_server");
    settings.custom_stream_key = text_or_empty(saved, "custom_stream_key");
    settings.custom_stream_keys = object_or(saved, "custom_stream_keys", Json::object());
    settings.overlay = object_or(saved, "overlay", default_overlay());
    settings.twitter_prompt_seen = truth_of(saved, "twitter_prompt_seen");
    return settings;
}

}  // namespace tarvolin::controller
