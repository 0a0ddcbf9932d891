#pragma once
// Points APPDATA at a fresh temporary folder for the life of the object, so
// the settings file of a test lies in <temp>/Tarvolin/.

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tarvolin::testing {

class SettingsFolder {
public:
    SettingsFolder() = default;
    SettingsFolder(const SettingsFolder&) = delete;
    SettingsFolder& operator=(const SettingsFolder&) = delete;

    std::filesystem::path appdata() const { return dir_.path(); }
    std::filesystem::path folder() const { return dir_.path() / "Tarvolin"; }
    std::filesystem::path file() const { return folder() / "tarvolin_config.json"; }
    void write(const std::string& text) const {
        std::filesystem::create_directories(folder());
        write_file(file(), text);
    }
    std::string read() const { return read_file(file()); }

private:
    TempDir dir_;
#ifdef _WIN32
    ScopedEnv env_{L"APPDATA", dir_.path()};
#else
    ScopedEnv env_{"APPDATA", dir_.path()};
#endif
};

}  // namespace tarvolin::testing
