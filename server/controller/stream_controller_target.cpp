// Forwarding target and key: recomputed from the settings at every read, so a
// change through the control API applies to the next relay opening.

#include "server/controller/forwarding_target.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin {

std::string StreamController::_ingest_url() const {
    return platform_ingest_url(_ingest_host_setting, default_ingest_host_);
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

bool StreamController::_is_twitch_direct() const { return !_use_custom_rtmp; }

}  // namespace tarvolin
