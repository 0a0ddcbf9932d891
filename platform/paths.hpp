#pragma once
// Where the user's application data lives.

#include <filesystem>
#include <optional>

namespace tarvolin::platform {

// The value of APPDATA when the variable is set (even when empty), else nullopt.
std::optional<std::filesystem::path> appdata_env();

// The user's home folder.
std::filesystem::path home_dir();

// APPDATA when set (even when empty), else the home folder.
std::filesystem::path app_data_base();

// app_data_base()/"Tarvolin", created with any missing parents each call.
std::filesystem::path app_config_dir();

}  // namespace tarvolin::platform
