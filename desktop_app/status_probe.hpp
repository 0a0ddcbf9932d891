#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tarvolin::desktop {

// One HTTP GET of http://host:port/path, answered within `timeout`: the
// reply's status code, or nullopt when there was none (refused, timed out,
// not HTTP). Blocks the calling thread; the body is never read.
std::optional<int> http_get_status(const std::string& host, unsigned short port, const std::string& path,
                                   std::chrono::milliseconds timeout);

}  // namespace tarvolin::desktop
