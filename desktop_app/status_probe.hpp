#pragma once
// A blocking HTTP probe of the local server, for the desktop app's readiness
// wait. Runs on the calling thread, keeps nothing, never throws: no reply is
// nullopt.

#include <chrono>
#include <optional>
#include <string>

namespace tarvolin::desktop {

struct ProbeReply {
    int status = 0;
    std::optional<std::string> header;  // the value of the header asked for, when the reply has it
};

// One HTTP GET of http://host:port/path, answered within `timeout`: the
// reply's status code and the value of `header_name`, or nullopt when there
// was no reply (refused, timed out, not HTTP). Blocks the calling thread; the
// body is never read.
std::optional<ProbeReply> http_probe(const std::string& host, unsigned short port, const std::string& path,
                                     const std::string& header_name, std::chrono::milliseconds timeout);

// The status code alone.
std::optional<int> http_get_status(const std::string& host, unsigned short port, const std::string& path,
                                   std::chrono::milliseconds timeout);

}  // namespace tarvolin::desktop
