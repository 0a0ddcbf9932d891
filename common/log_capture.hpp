#pragma once
// Captures log records while alive, for tests that assert exact log texts.
// LogCapture owns a sink that it adds to every logger for its life; records
// arrive from any thread and may be read from any thread. Throws nothing.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace tarvolin::logging {

struct CapturedRecord {
    std::string logger;
    std::string level;    // "INFO", "WARNING", ...
    std::string message;  // the text alone, without time, name and level
    std::string line;     // the whole formatted line
};

class LogCapture {
public:
    // Captures from every logger; lowers the default level to DEBUG while alive
    // unless told otherwise.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // Messages, optionally only those of one logger and/or level name.
    std::vector<std::string> messages(const std::string& logger = "", const std::string& level = "") const;
    bool contains(const std::string& message) const;
    // Number of records whose message contains the fragment.
    std::size_t count_containing(const std::string& fragment) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tarvolin::logging
