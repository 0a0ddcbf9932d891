// Forwarding target and key: recomputed from the settings at every read, so a
// change through the control API applies to the next relay opening.

#include "server/controller/forwarding_target.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin::controller {

std::string StreamController::_ingest_url() const {
    // A value other than text counts as false here: the automatic ingest.
    const std::string setting = _ingest_host_setting.is_string() ? _ingest_host_setting.get<std::string>() : "";
    return platform_ingest_url(setting, default_ingest_host_);
}

std::string StreamController::_custom_rtmp_url() const { return custom_rtmp_url(_custom_rtmp_server); }

std::string StreamController::_forward_server_url() const {
    if (_use_custom_rtmp) {
        std::string custom = _custom_rtmp_url();
        if (!custom.empty()) return custom;
    }
    return _ingest_url();
}

std::string StreamController::_forward_stream_key() const {
    if (_use_custom_rtmp) return std::string(trim_whitespace(_custom_stream_key));
    return _stream_key;
}

std::string StreamController::_get_stream_key_for_index(int message_stream_id) const {
    // Two canvases on one custom target each need their own key there: a
    // server takes one publisher per key.
    if (_use_custom_rtmp && _custom_stream_keys.is_object()) {
        const auto it = _custom_stream_keys.find(std::to_string(message_stream_id));
        if (it != _custom_stream_keys.end() && it->is_string()) {
            std::string key(trim_whitespace(it->get_ref<const std::string&>()));
            if (!key.empty()) return key;
        }
    }
    return _forward_stream_key();
}

bool StreamController::_is_twitch_direct() const { return !_use_custom_rtmp; }

}  // namespace tarvolin::controller
