#pragma once
// Turning the forwarding settings into target URLs and keys. Pure: every read
// of the controller's properties recomputes from the current settings.

#include <string>
#include <string_view>

namespace tarvolin::controller {

// The platform ingest URL: "rtmp://" + host + "/app" when the setting is
// empty; otherwise the setting exactly as stored, with "rtmp://" put in front
// and "/app" behind where missing (exact, case-sensitive tests, no trimming).
std::string platform_ingest_url(std::string_view setting, std::string_view default_host);

// The custom server trimmed; "" when empty; "rtmp://" put in front unless it
// starts with "rtmp://" or "rtmps://". The path is left as the user gave it.
std::string custom_rtmp_url(std::string_view server);

// Leading and trailing ASCII white space removed.
std::string_view trim_whitespace(std::string_view text);

}  // namespace tarvolin::controller
