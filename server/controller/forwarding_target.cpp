#include "server/controller/forwarding_target.hpp"

namespace tarvolin::controller {

std::string_view trim_whitespace(std::string_view text) {
    constexpr std::string_view kSpaces = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpaces);
    return text.substr(first, last - first + 1);
}

std::string platform_ingest_url(std::string_view setting, std::string_view default_host) {
    if (setting.empty()) return "rtmp://" + std::string(default_host) + "/app";
    std::string url(setting);
    if (!url.starts_with("rtmp://")) url.insert(0, "rtmp://");
    if (!url.ends_with("/app")) url += "/app";
    return url;
}

std::string custom_rtmp_url(std::string_view server) {
    std::string url(trim_whitespace(server));
    if (url.empty()) return url;
    if (!url.starts_with("rtmp://") && !url.starts_with("rtmps://")) url.insert(0, "rtmp://");
    return url;
}

}  // namespace tarvolin::controller
