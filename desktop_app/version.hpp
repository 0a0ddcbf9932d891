#pragma once

namespace tarvolin {

// The one application version: window title, tray title and the status report.
inline constexpr const char* APP_VERSION = "3.3.0";

}  // namespace tarvolin
