#pragma once
// Points APPDATA at a fresh temporary folder for the life of the object, so
// the settings file of a test lies in <temp>/Tarvolin/.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace tarvolin::testing {

class SettingsFolder {
public:
    SettingsFolder() {
        if (const char* old = std::getenv("APPDATA")) old_ = old;
        ::setenv("APPDATA", dir_.path().c_str(), 1);
    }
    ~SettingsFolder() {
        if (old_) ::setenv("APPDATA", old_->c_str(), 1);
        else ::unsetenv("APPDATA");
    }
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
    std::optional<std::string> old_;
};

}  // namespace tarvolin::testing
