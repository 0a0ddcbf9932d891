#include "platform/paths.hpp"

#include <cstdlib>

namespace tarvolin::platform {

std::optional<std::filesystem::path> appdata_env() {
    const char* value = std::getenv("APPDATA");
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path app_data_base() {
    if (auto appdata = appdata_env()) return *appdata;
    return home_dir();
}

std::filesystem::path app_config_dir() {
    auto dir = app_data_base() / "Tarvolin";
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace tarvolin::platform
