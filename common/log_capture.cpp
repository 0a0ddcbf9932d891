/*
 * Keeps log records in memory by attaching a private sink to the sink list that the named loggers
 * share. Records are formatted and stored as they are logged, and queries work on a copied
 * snapshot, so other threads may go on logging meanwhile. Construction and destruction also change
 * the process-wide default level.
 */
#include "common/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "common/logging.hpp"

namespace tarvolin::logging {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedRecord> snapshot() {
        // base_sink holds this same mutex while it calls sink_it_, so the copy cannot overlap a
        // push_back.
        std::lock_guard lock(mutex_);
        return records_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), level_name(msg.level),
                            std::string(msg.payload.data(), msg.payload.size()), std::move(line)});
    }
    void flush_() override {}

private:
    std::vector<CapturedRecord> records_;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
    // Format and level come before add_sink, so even the first captured record has the shared
    // pattern.
    apply_format(*sink_);
    set_level(level);
    add_sink(sink_);
}

LogCapture::~LogCapture() {
    remove_sink(sink_);
    // Goes to INFO, the registry's starting default, whatever level was in force before the
    // capture.
    set_level(spdlog::level::info);
}

std::vector<CapturedRecord> LogCapture::records() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages(const std::string& logger, const std::string& level) const {
    std::vector<std::string> out;
    // An empty filter matches every record; two given filters must both match.
    for (const auto& r : sink_->snapshot()) {
        if (!logger.empty() && r.logger != logger) continue;
        if (!level.empty() && r.level != level) continue;
        out.push_back(r.message);
    }
    return out;
}

bool LogCapture::contains(const std::string& message) const {
    auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

std::size_t LogCapture::count_containing(const std::string& fragment) const {
    auto all = messages();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& m) { return m.find(fragment) != std::string::npos; }));
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace tarvolin::logging
