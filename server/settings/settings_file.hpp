#pragma once
// The settings file shared by the server and the desktop shell: one JSON
// object in the user's "Tarvolin" folder. Both writers re-read it, change only
// their own keys and write it back under one process-wide lock, so neither
// loses the other's keys.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvolin::settings {

inline constexpr const char* SETTINGS_FILE = "tarvolin_config.json";
// A settings file holds a few hundred bytes; one beyond this is not read.
inline constexpr std::size_t kMaxSettingsFileSize = 1'048'576;

// app_config_dir()/SETTINGS_FILE; creates the folder (owner-only) on every
// call. A folder that cannot be created throws to the caller.
std::filesystem::path _get_settings_path();

// The parsed top-level value of the file (any JSON type), or an empty object
// when there is no file. Stream keys (`custom_stream_key` and the values of
// `custom_stream_keys`) come back opened; one in protected form that cannot
// be opened becomes "" with a warning. A file that cannot be read or parsed
// (JSON nested deeper than json_text::kMaxDepth included) logs
// "Failed to load server config: {e}" on the `server` logger and gives an
// empty object; so does a path that is not a regular file (a pipe, a device)
// or a file larger than kMaxSettingsFileSize. A failure of the path itself
// throws. First removes the
// temporary files of saves killed over a minute ago.
nlohmann::ordered_json _read_settings();

// The lock that every read-merge-write of the file holds, server and desktop
// shell alike.
std::mutex& file_mutex();

// The file's text form: two-space indent, ": " after keys, ASCII only with
// \u escapes (surrogate pairs beyond the basic plane), no final line break.
// Throws nlohmann::json::type_error on text that is not valid UTF-8.
std::string to_text(const nlohmann::ordered_json& value);

// The JSON object held by the file at `path`, or an empty object when there
// is none. The caller holds file_mutex(). Throws when the file cannot be read
// or parsed (beyond the limits of json_text, not a regular file, or larger
// than kMaxSettingsFileSize included), or when it does not hold an object.
nlohmann::ordered_json read_object(const std::filesystem::path& path);

// Under file_mutex(): reads the file at `path` (an empty object when there is
// none), lets `merge` change it, and replaces the file in one step. Keys that
// `merge` leaves alone keep their values and places; keys it adds come last.
// Throws, leaving the file untouched, when the old file cannot be read or
// parsed, when it does not hold an object, or when the write fails.
void read_merge_write(const std::filesystem::path& path,
                      const std::function<void(nlohmann::ordered_json&)>& merge);

// Truth of a JSON value: false, null, 0, 0.0, "", [] and {} are false,
// everything else (the text "false" included) is true.
bool counts_as_true(const nlohmann::ordered_json& value);

}  // namespace tarvolin::settings
