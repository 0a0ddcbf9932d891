// The desktop's settings key `startup_enabled` and the start-up entry.

#include <nlohmann/json.hpp>

#include "desktop_app/desktop_app.hpp"
#include "desktop_app/desktop_logger.hpp"
#include "platform/paths.hpp"
#include "platform/startup_entry.hpp"
#include "server/settings/settings_file.hpp"

namespace tarvolin::desktop {
namespace fs = std::filesystem;

fs::path DesktopApp::_get_config_path() { return platform::app_config_dir() / CONFIG_FILE; }

// Works in one direction: an entry without an enabled key is removed, but an enabled key without
// an entry does not create one.
void DesktopApp::_load_config() {
    fs::path path = _get_config_path();  // a failure here ends the constructor
    bool enabled = false;
    try {
        // The lock covers the read alone and is gone before the entry is touched below.
        std::lock_guard lock(settings::file_mutex());
        auto config = settings::read_object(path);
        auto it = config.find("startup_enabled");
        // A missing key counts as disabled, so a leftover entry with no key in the file is
        // removed.
        enabled = it != config.end() && settings::counts_as_true(*it);
    } catch (const std::exception& e) {
        // An unreadable file says nothing about the user's choice: the entry stays.
        logger()->error("Failed to load config: {}", e.what());
        return;
    }
    if (!enabled && _check_startup_shortcut_exists()) {
        logger()->info("Cleaning up stale startup shortcut");
        remove_startup_entry_logged();
    }
}

// A failed write is logged and not passed on, so set_startup_enabled still goes on to the entry.
void DesktopApp::_save_config(bool enabled) {
    fs::path path = _get_config_path();  // a failure here goes to the caller
    try {
        settings::read_merge_write(path, [enabled](nlohmann::ordered_json& config) { config["startup_enabled"] = enabled; });
    } catch (const std::exception& e) {
        logger()->error("Failed to save config: {}", e.what());
    }
}

void DesktopApp::set_startup_enabled(bool enabled) {
    // Held across both steps, so two calls at once cannot leave the key of one beside the entry of
    // the other.
    std::lock_guard lock(startup_mutex_);
    _save_config(enabled);
    _configure_startup(enabled);
}

// False means either "no entry" or "could not tell"; only the log tells the two apart.
bool DesktopApp::startup_entry_exists_or_log(const char* failure_text) {
    try {
        return platform::startup_entry_exists();
    } catch (const std::exception& e) {
        logger()->error("{}{}", failure_text, e.what());
        return false;
    }
}

bool DesktopApp::_check_startup_shortcut_exists() {
    return startup_entry_exists_or_log("Failed to check startup shortcut: ");
}

void DesktopApp::_configure_startup(bool enabled) {
    try {
        if (!enabled) {
            if (platform::startup_entry_exists()) remove_startup_entry_logged();
            return;
        }
        fs::path entry = platform::startup_entry_path();
        try {
            // A desktop entry's icon is best a PNG; the one beside the found icon is the same picture.
            fs::path icon = _get_icon_path().value_or("");
            if (!icon.empty() && fs::exists(icon.parent_path() / "favicon.png")) icon = icon.parent_path() / "favicon.png";
            platform::create_startup_entry(platform::startup_executable(), icon);
            logger()->info("Startup shortcut created: {}", entry.string());
        } catch (const std::exception& e) {
            logger()->error("Failed to create startup shortcut: {}", e.what());
        }
    } catch (const std::exception& e) {
        logger()->error("Startup folder configuration error: {}", e.what());
    }
}

// Lets no standard exception out, so _load_config can call it while the application is being
// built.
void DesktopApp::remove_startup_entry_logged() {
    try {
        // Fetched before the removal, because the message after a failed removal has to name the
        // file.
        fs::path entry = platform::startup_entry_path();
        try {
            platform::remove_startup_entry();
            logger()->info("Startup shortcut removed");
        } catch (const std::exception& e) {
            logger()->warn("Could not remove startup shortcut: {}", e.what());
            logger()->warn("Please manually delete: {}", entry.string());
        }
    } catch (const std::exception& e) {
        logger()->error("Startup folder configuration error: {}", e.what());
    }
}

}  // namespace tarvolin::desktop
