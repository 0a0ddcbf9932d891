/*
 * Finds, loads and saves the settings file as one JSON object. Loading logs a failure and falls
 * back to an empty object, while `read_merge_write` throws on the same bad file so that its
 * contents are not overwritten. A save holds `file_mutex()` across read, merge and replacement,
 * which keeps two writers in this process from dropping each other's changes.
 */
#include "server/settings_file.hpp"

#include <stdexcept>
#include <system_error>

#include "common/logging.hpp"
#include "platform/paths.hpp"
#include "platform/private_file.hpp"

namespace tarvolin::settings {
namespace {

void restrict_folder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // A failed query is reported through `ec`, not thrown, and its permissions do not equal
    // owner-only, so the code goes on to restrict the folder.
    std::error_code ec;
    if ((fs::status(dir, ec).permissions() & fs::perms::mask) == fs::perms::owner_all) return;
    try {
        platform::make_private_dir(dir);
    } catch (const std::exception& e) {
        // The folder still works; it is only less private than it should be.
        logging::get("server")->warn("Could not restrict the settings folder: {}", e.what());
    }
}

}  // namespace

std::filesystem::path _get_settings_path() {
    auto dir = platform::app_config_dir();
    restrict_folder(dir);
    return dir / SETTINGS_FILE;
}

// The path is worked out before the try, so a missing or unusable folder reaches the caller; only
// reading and parsing failures become an empty object. The result can be any JSON type, as nothing
// here checks for an object.
nlohmann::ordered_json _read_settings() {
    const auto config_path = _get_settings_path();
    try {
        if (!std::filesystem::exists(config_path)) return nlohmann::ordered_json::object();
        return nlohmann::ordered_json::parse(platform::read_whole_file(config_path));
    } catch (const std::exception& e) {
        logging::get("server")->error("Failed to load server config: {}", e.what());
        return nlohmann::ordered_json::object();
    }
}

// A local static is built on first use, even when several threads arrive together.
std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string to_text(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/true);
}

void read_merge_write(const std::filesystem::path& path,
                      const std::function<void(nlohmann::ordered_json&)>& merge) {
    std::lock_guard lock(file_mutex());
    auto existing = nlohmann::ordered_json::object();
    if (std::filesystem::exists(path)) {
        existing = nlohmann::ordered_json::parse(platform::read_whole_file(path));
        if (!existing.is_object()) {
            throw std::runtime_error("settings file " + path.string() + " does not hold a JSON object");
        }
    }
    // Runs under the lock, so `merge` must not start another save. An exception from it leaves the
    // old file in place.
    merge(existing);
    platform::replace_file_atomically(path, to_text(existing));
}

bool counts_as_true(const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case value_t::null: return false;
        case value_t::boolean: return value.get<bool>();
        case value_t::number_integer: return value.get<std::int64_t>() != 0;
        case value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case value_t::number_float: return value.get<double>() != 0.0;
        case value_t::string: return !value.get_ref<const std::string&>().empty();
        case value_t::array:
        case value_t::object: return !value.empty();
        default: return true;
    }
}

}  // namespace tarvolin::settings
