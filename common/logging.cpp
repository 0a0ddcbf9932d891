/*
 * Hands out named spdlog loggers from one registry that is created on first use and lives for the
 * process. The loggers hold the same distributing sink, so a destination added later also reaches
 * loggers that already exist. Levels are kept in the registry and pushed into the loggers after a
 * change, under the registry's mutex.
 */
#include "common/logging.hpp"

#include <map>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tarvolin::logging {
namespace {

class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // set_pattern compiles the pattern, so the '*' flag has to be registered before it.
    formatter->add_flag<LevelNameFlag>('*').set_pattern(kPattern);
    return formatter;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::map<std::string, Logger> loggers;
    std::map<std::string, spdlog::level::level_enum> own_levels;
    spdlog::level::level_enum default_level = spdlog::level::info;
    bool disabled = false;
    bool console = false;

    // Disabling beats a logger's own level, which beats the default: a logger set to WARNING stays
    // there after set_level(debug).
    spdlog::level::level_enum level_for(const std::string& name) const {
        if (disabled) return spdlog::level::off;
        auto it = own_levels.find(name);
        return it == own_levels.end() ? default_level : it->second;
    }
    // The caller must hold the mutex, since this walks the map that get() inserts into.
    void refresh_levels() {
        for (auto& [name, logger] : loggers) logger->set_level(level_for(name));
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        // There is no separate name for trace; it is shown as DEBUG.
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

void apply_format(spdlog::sinks::sink& sink) { sink.set_formatter(make_formatter()); }

Logger get(const std::string& name) {
    auto& reg = registry();
    // Held from lookup to insertion, so two threads asking for a new name get the same logger.
    std::lock_guard lock(reg.mutex);
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, reg.sinks);
    logger->set_level(reg.level_for(name));
    // Trace is the lowest level, so each record that is written is also flushed at once.
    logger->flush_on(spdlog::level::trace);
    reg.loggers.emplace(name, logger);
    return logger;
}

void set_level(spdlog::level::level_enum level) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.default_level = level;
    reg.refresh_levels();
}

void set_logger_level(const std::string& name, spdlog::level::level_enum level) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.own_levels[name] = level;
    reg.refresh_levels();
}

void enable_console() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // A second stderr sink would print every line twice, so repeated calls do nothing.
    if (reg.console) return;
    reg.console = true;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_formatter());
    reg.sinks->add_sink(sink);
}

// Needs no registry lock: the distributing sink guards its list with its own mutex.
void add_sink(const spdlog::sink_ptr& sink) { registry().sinks->add_sink(sink); }

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

void disable_all() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The flag stays set, so loggers created later start at off too, and later level changes have
    // no effect.
    reg.disabled = true;
    reg.refresh_levels();
}

}  // namespace tarvolin::logging
