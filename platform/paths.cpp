#include "platform/paths.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace tarvolin::platform {

std::optional<std::filesystem::path> appdata_env() {
#ifdef _WIN32
    // The process environment itself (wide, so any folder name works); unlike
    // the C runtime's copy it tells an empty value from a missing one.
    std::vector<wchar_t> value(MAX_PATH);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(L"APPDATA", value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::filesystem::path();
        }
        if (n < value.size()) return std::filesystem::path(std::wstring(value.data(), n));
        value.resize(n);
    }
#else
    const char* value = std::getenv("APPDATA");
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
#endif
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
