#pragma once
// One factory for the named loggers ("rtmp_server", "ring_buffer", "server",
// "__main__", ...). All loggers write through one shared, thread-safe sink
// list with the pattern
//   2026-01-01 12:00:00,123 - NAME - LEVEL - message
// and the level names DEBUG, INFO, WARNING, ERROR, CRITICAL.

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace tarvolin::logging {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e - %n - %* - %v";

// The logger of that name, created on first use at the default level.
Logger get(const std::string& name);

// Default level of every logger without a level of its own (INFO at start).
void set_level(spdlog::level::level_enum level);
// A level for one logger (e.g. the HTTP access log at WARNING).
void set_logger_level(const std::string& name, spdlog::level::level_enum level);

// Writes to standard error from now on (the binaries call this once).
void enable_console();

void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// The packaged build's switch: no logger writes anything afterwards.
void disable_all();

// Applies the pattern and level names to a sink made outside this factory.
void apply_format(spdlog::sinks::sink& sink);

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(spdlog::level::level_enum level);

}  // namespace tarvolin::logging
