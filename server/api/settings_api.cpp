#include "server/api/settings_api.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "platform/secret_store.hpp"
#include "server/api/control_api.hpp"
#include "server/controller/forwarding_target.hpp"
#include "server/settings/settings_file.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin::api {
namespace {

using Json = nlohmann::ordered_json;
using settings::counts_as_true;

logging::Logger log() { return logging::get("server"); }

// A parse error names the text it stopped at, which may be part of a stream
// key; the reply keeps only the position and the reason.
std::string without_echo(std::string message) {
    // For example "syntax error; last read: 'abc'" becomes "syntax error". A message without the
    // marker is kept whole.
    if (auto cut = message.find("; last read:"); cut != std::string::npos) message.resize(cut);
    return message;
}

// The request body as a JSON object; any failure throws (answered with 500,
// HttpJsonRefused with 400).
Json body_object(const http::HttpRequest& request) {
    Json body;
    try {
        body = request.json();
    } catch (const http::HttpJsonRefused&) {
        throw;
    } catch (const http::HttpInvalidJson& e) {
        throw std::runtime_error(without_echo(e.what()));
    }
    if (!body.is_object()) throw std::runtime_error("Request body is not a JSON object");
    return body;
}

// The body's member, or `absent` when the body lacks it (null stays null).
Json member_or(const Json& body, const char* key, Json absent) {
    // The result is a copy, so callers may pass a temporary body, as in
    // member_or(body_object(request), ...). The body must already be known to be an object.
    auto it = body.find(key);
    return it == body.end() ? std::move(absent) : *it;
}

// A value that counts as false is "", a text is itself; anything else is refused.
std::string text_or_empty(const Json& value, const char* name) {
    // Tested before the type, so a value that counts as false is accepted even when it is not
    // text. The error below names the member but not its value, which may be a key.
    if (!counts_as_true(value)) return "";
    if (!value.is_string()) throw std::runtime_error(std::string(name) + " must be text");
    return value.get<std::string>();
}

// Text form of a per-index key value: texts as they are, other values as JSON.
std::string key_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', true);
}

// A JSON value for a log line: ASCII only, so no control character or
// partial character gets through, and cut short.
std::string one_line_json(const Json& value) {
    constexpr std::size_t kMax = 500;
    // With non-ASCII characters escaped, one byte is one character and the cut below cannot split
    // a UTF-8 sequence. The longest result is 503 characters, dots included.
    std::string text = value.dump(-1, ' ', true);
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return text;
}

std::string masked(const std::string& key) { return text::mask_key(key); }

// The overlay page knows these texts only; anything else would be stored for
// nothing (and an arbitrary JSON value can be made as large as a body).
struct OverlayMember {
    // Serves both as the member name looked up in the request and as the key written into the
    // saved overlay.
    const char* name;
    std::vector<std::string> allowed;
};
// Both overlay_refusal and _api_widget_set loop over this table, so a new row is checked and
// stored without further code.
const OverlayMember kOverlayMembers[] = {
    {"position", {"top-left", "top-right", "bottom-left", "bottom-right"}},
    {"size", {"small", "medium", "large"}},
};

// The refusal text for a body member that is not one of the overlay's texts.
std::optional<std::string> overlay_refusal(const Json& body) {
    for (const auto& member : kOverlayMembers) {
        const auto it = body.find(member.name);
        // An absent member is no error: a request may change just one of them.
        if (it == body.end()) continue;
        // The type is tested first because get_ref throws on a value that is not a string.
        if (it->is_string() && std::ranges::find(member.allowed, it->get_ref<const std::string&>()) !=
                                   member.allowed.end()) {
            continue;
        }
        // Builds a text such as "size must be one of: small, medium, large". The first bad member
        // ends the check, so one refusal is reported at a time.
        std::string list;
        for (const auto& text : member.allowed) list += (list.empty() ? "" : ", ") + text;
        return std::string(member.name) + " must be one of: " + list;
    }
    return std::nullopt;
}

void write_settings_file(const controller::ControllerSettings& saved) {
    const auto config_path = settings::_get_settings_path();
    try {
        const platform::SecretStore store(config_path.parent_path());
        const Json stream_key = store.protect(saved.custom_stream_key);
        Json stream_keys = Json::object();
        for (auto it = saved.custom_stream_keys.begin(); it != saved.custom_stream_keys.end(); ++it) {
            stream_keys[it.key()] = it->is_string() ? Json(store.protect(it->get<std::string>())) : *it;
        }
        settings::read_merge_write(config_path, [&](Json& existing) {
            existing["twitch_server"] = saved.twitch_server;
            existing["use_custom_rtmp"] = saved.use_custom_rtmp;
            existing["custom_rtmp_server"] = saved.custom_rtmp_server;
            existing["custom_stream_key"] = stream_key;
            existing["custom_stream_keys"] = stream_keys;
            existing["overlay"] = saved.overlay;
            existing["twitter_prompt_seen"] = saved.twitter_prompt_seen;
        });
        log()->info("Server config saved to {}", config_path.string());
    } catch (const std::exception& e) {
        log()->error("Failed to save server config: {}", e.what());
        throw;
    }
}

}  // namespace

void SettingsApi::add_routes(http::HttpApp& app) const {
    using Method = http::HttpResponse (SettingsApi::*)(const http::HttpRequest&) const;
    using SetterMethod = boost::asio::awaitable<http::HttpResponse> (SettingsApi::*)(const http::HttpRequest&) const;
    auto route = [this](Method method) -> http::HttpHandler {
        SettingsApi api = *this;
        return [api, method](const http::HttpRequest& request) -> boost::asio::awaitable<http::HttpResponse> {
            co_return (api.*method)(request);
        };
    };
    // A setter: any failure (a bad body, a failed save) is a 500 with its
    // text; a body beyond the JSON limits is a 400.
    auto setter_route = [this](SetterMethod method) -> http::HttpHandler {
        SettingsApi api = *this;
        return [api, method](const http::HttpRequest& request) -> boost::asio::awaitable<http::HttpResponse> {
            try {
                co_return co_await (api.*method)(request);
            } catch (const http::HttpJsonRefused& e) {
                co_return failure_reply(400, e.what());
            } catch (const std::exception& e) {
                co_return failure_reply(500, e.what());
            }
        };
    };
    app.add_get("/api/twitch_server", route(&SettingsApi::_api_ingest_get));
    app.add_post("/api/twitch_server", setter_route(&SettingsApi::_api_ingest_set));
    app.add_get("/api/stream_key", route(&SettingsApi::_api_key_get));
    app.add_post("/api/stream_key", setter_route(&SettingsApi::_api_key_set));
    app.add_get("/api/forward_target", route(&SettingsApi::_api_forward_target_get));
    app.add_post("/api/forward_target", setter_route(&SettingsApi::_api_forward_target_set));
    app.add_get("/api/stream_keys", route(&SettingsApi::_api_stream_keys_get));
    app.add_post("/api/stream_keys", setter_route(&SettingsApi::_api_stream_keys_set));
    app.add_get("/api/overlay_settings", route(&SettingsApi::_api_widget_get));
    app.add_post("/api/overlay_settings", setter_route(&SettingsApi::_api_widget_set));
    app.add_get("/api/onboarding", route(&SettingsApi::_api_onboarding_get));
    app.add_post("/api/onboarding", setter_route(&SettingsApi::_api_onboarding_set));
}

boost::asio::awaitable<void> SettingsApi::_write_settings() const {
    // Named, not a temporary inside the co_await expression: g++ 12
    // mishandles the lifetime of such temporaries.
    std::function<void()> save = [settings = c_->settings()] { write_settings_file(settings); };
    // The handler is suspended here while the loop serves others, so the controller's settings may
    // have changed by the time it resumes. A failed save is rethrown at this point.
    co_await c_->worker().run(std::move(save));
}

boost::asio::awaitable<void> SettingsApi::save_or_undo(const controller::ControllerSettings& before,
                                                     const controller::ControllerSettings& changed) const {
    try {
        co_await _write_settings();
    } catch (const std::exception&) {
        if (c_->settings() == changed) c_->set_settings(before);
        throw;
    }
}

http::HttpResponse SettingsApi::_api_ingest_get(const http::HttpRequest&) const {
    return http::HttpResponse::json(Json{{"server", c_->settings().twitch_server}});
}

boost::asio::awaitable<http::HttpResponse> SettingsApi::_api_ingest_set(const http::HttpRequest& request) const {
    controller::StreamController& c = *c_;
    // Stored as given: text, or a value that counts as false (automatic).
    const Json server = member_or(body_object(request), "server", "");
    const bool manual = counts_as_true(server);
    if (manual && !server.is_string()) throw std::runtime_error("server must be text");
    const controller::ControllerSettings before = c.settings();
    controller::ControllerSettings settings = before;
    settings.twitch_server = server;
    c.set_settings(settings);
    // Replies describe the state this request made, whatever others change
    // while its save waits.
    http::HttpResponse reply =
        http::HttpResponse::json(Json{{"success", true}, {"server", server}, {"effective_server", c._ingest_url()}});
    co_await save_or_undo(before, settings);
    if (manual) {
        log()->info("Twitch server set to: {}", text::escape_for_log(server.get<std::string>()));
    } else {
        log()->info("Twitch server set to Auto (using {})", c.default_ingest_host());
    }
    co_return reply;
}

http::HttpResponse SettingsApi::_api_key_get(const http::HttpRequest&) const {
    const std::string& key = c_->stream_key();
    return http::HttpResponse::json(Json{{"stream_key_masked", masked(key)}, {"has_key", !key.empty()}});
}

boost::asio::awaitable<http::HttpResponse> SettingsApi::_api_key_set(const http::HttpRequest& request) const {
    // Kept in memory only: OBS's key replaces it on every publish.
    const std::string key = text_or_empty(member_or(body_object(request), "stream_key", ""), "stream_key");
    c_->set_stream_key(key);
    log()->info(key.empty() ? "Stream key cleared" : "Stream key set");
    co_return http::HttpResponse::json(Json{{"success", true}, {"has_key", !key.empty()}});
}

http::HttpResponse SettingsApi::_api_forward_target_get(const http::HttpRequest&) const {
    const controller::ControllerSettings s = c_->settings();
    const bool has_key = !s.custom_stream_key.empty();
    return http::HttpResponse::json(Json{{"use_custom_rtmp", s.use_custom_rtmp},
                                         {"twitch_server", s.twitch_server},
                                         {"custom_server", s.custom_rtmp_server},
                                         {"custom_stream_key_masked", has_key ? masked(s.custom_stream_key) : ""},
                                         {"has_custom_stream_key", has_key}});
}

boost::asio::awaitable<http::HttpResponse> SettingsApi::_api_forward_target_set(
    const http::HttpRequest& request) const {
    controller::StreamController& c = *c_;
    const controller::ControllerSettings before = c.settings();
    controller::ControllerSettings settings = before;
    const Json body = body_object(request);
    const bool use_custom = counts_as_true(member_or(body, "use_custom_rtmp", false));
    const std::string custom_server(
        controller::trim_whitespace(text_or_empty(member_or(body, "custom_server", ""), "custom_server")));
    const std::string custom_stream_key(
        controller::trim_whitespace(text_or_empty(member_or(body, "custom_stream_key", ""), "custom_stream_key")));
    if (use_custom) {
        if (custom_server.empty()) {
            co_return failure_reply(400, "custom_server is required when custom RTMP is enabled");
        }
        if (custom_stream_key.empty() && controller::trim_whitespace(settings.custom_stream_key).empty()) {
            co_return failure_reply(400, "custom_stream_key is required when custom RTMP is enabled");
        }
    }
    settings.use_custom_rtmp = use_custom;
    settings.custom_rtmp_server = custom_server;
    if (!custom_stream_key.empty()) settings.custom_stream_key = custom_stream_key;
    c.set_settings(settings);
    http::HttpResponse reply = http::HttpResponse::json(Json{{"success", true},
                                                             {"use_custom_rtmp", use_custom},
                                                             {"forward_server", text::redact_url(c._forward_server_url())},
                                                             {"has_stream_key", !c._forward_stream_key().empty()}});
    co_await save_or_undo(before, settings);
    co_return reply;
}

http::HttpResponse SettingsApi::_api_stream_keys_get(const http::HttpRequest&) const {
    const controller::ControllerSettings s = c_->settings();
    Json keys = Json::object();
    for (auto it = s.custom_stream_keys.begin(); it != s.custom_stream_keys.end(); ++it) {
        keys[it.key()] = masked(key_text(*it));
    }
    return http::HttpResponse::json(Json{{"stream_keys", keys}, {"use_custom_rtmp", s.use_custom_rtmp}});
}

boost::asio::awaitable<http::HttpResponse> SettingsApi::_api_stream_keys_set(const http::HttpRequest& request) const {
    const Json stream_keys = member_or(body_object(request), "stream_keys", Json::object());
    if (!stream_keys.is_object()) co_return failure_reply(400, "stream_keys must be a dictionary");
    Json stored = Json::object();
    std::string indexes;
    for (auto it = stream_keys.begin(); it != stream_keys.end(); ++it) {
        if (!counts_as_true(*it)) continue;
        stored[it.key()] = std::string(controller::trim_whitespace(key_text(*it)));
        indexes += (indexes.empty() ? "'" : ", '") + text::escape_for_log(it.key()) + "'";
    }
    const controller::ControllerSettings before = c_->settings();
    controller::ControllerSettings settings = before;
    settings.custom_stream_keys = stored;
    c_->set_settings(settings);
    co_await save_or_undo(before, settings);
    log()->info("Stream keys updated: [{}]", indexes);
    co_return http::HttpResponse::json(Json{{"success", true}, {"stream_keys_count", stored.size()}});
}

http::HttpResponse SettingsApi::_api_widget_get(const http::HttpRequest&) const {
    return http::HttpResponse::json(c_->settings().overlay);
}

boost::asio::awaitable<http::HttpResponse> SettingsApi::_api_widget_set(const http::HttpRequest& request) const {
    const Json body = body_object(request);
    if (auto refusal = overlay_refusal(body)) co_return failure_reply(400, *refusal);
    const controller::ControllerSettings before = c_->settings();
    controller::ControllerSettings settings = before;
    for (const auto& member : kOverlayMembers) {
        if (auto it = body.find(member.name); it != body.end()) settings.overlay[member.name] = *it;
    }
    c_->set_settings(settings);
    co_await save_or_undo(before, settings);
    log()->info("Overlay settings saved: {}", one_line_json(settings.overlay));
    co_return http::HttpResponse::json(Json{{"success", true}, {"settings", settings.overlay}});
}

http::HttpResponse SettingsApi::_api_onboarding_get(const http::HttpRequest&) const {
    return http::HttpResponse::json(Json{{"twitter_prompt_seen", c_->settings().twitter_prompt_seen}});
}

boost::asio::awaitable<http::HttpResponse> SettingsApi::_api_onboarding_set(const http::HttpRequest& request) const {
    const Json body = body_object(request);
    bool seen = true;
    if (auto it = body.find("twitter_prompt_seen"); it != body.end()) {
        seen = counts_as_true(*it);
    } else if (auto never = body.find("never_ask_again"); never != body.end()) {
        seen = counts_as_true(*never);
    }
    const controller::ControllerSettings before = c_->settings();
    controller::ControllerSettings settings = before;
    settings.twitter_prompt_seen = seen;
    c_->set_settings(settings);
    co_await save_or_undo(before, settings);
    co_return http::HttpResponse::json(Json{{"success", true}, {"twitter_prompt_seen", seen}});
}

}  // namespace tarvolin::api
