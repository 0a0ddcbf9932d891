#include "server/settings/settings_file.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "platform/paths.hpp"
#include "platform/private_file.hpp"
#include "platform/secret_store.hpp"

namespace tarvolin::settings {
namespace {

// Compares the exact mode: 0755 differs from 0700, so the folder is tightened. A failure here is
// logged and the settings stay usable.
void restrict_folder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // With an error code `status` does not throw; a failed query gives permissions that differ
    // from owner-only, so tightening is still tried.
    std::error_code ec;
    if ((fs::status(dir, ec).permissions() & fs::perms::mask) == fs::perms::owner_all) return;
    try {
        platform::make_private_dir(dir);
    } catch (const std::exception& e) {
        // The folder still works; it is only less private than it should be.
        logging::get("server")->warn("Could not restrict the settings folder: {}", e.what());
    }
}

// A stored key that cannot be opened becomes "" with a warning: the
// ciphertext must never be used as a key.
void open_key(const platform::SecretStore& store, nlohmann::ordered_json& value, const std::string& name) {
    // The file may hold any JSON type here; what is not text stays as it is.
    if (!value.is_string()) return;
    try {
        value = store.unprotect(value.get_ref<const std::string&>());
    } catch (const std::exception& e) {
        logging::get("server")->warn("Stored stream key {} cannot be opened ({}); it is taken as empty", name,
                                     e.what());
        value = "";
    }
}

// Changes `saved` in place. The single key and the map of keys are handled separately, and one key
// that fails does not stop the others.
void open_stream_keys(nlohmann::ordered_json& saved, const std::filesystem::path& key_dir) {
    if (!saved.is_object()) return;
    const platform::SecretStore store(key_dir);
    if (auto it = saved.find("custom_stream_key"); it != saved.end()) open_key(store, *it, "custom_stream_key");
    if (auto it = saved.find("custom_stream_keys"); it != saved.end() && it->is_object()) {
        // ASCII-only output lets the index be cut at 40 bytes without splitting a character; the
        // opening quote counts among the 40.
        for (auto entry = it->begin(); entry != it->end(); ++entry) {
            // The index comes from the file: escaped and cut short for the log.
            std::string index = nlohmann::ordered_json(entry.key()).dump(-1, ' ', true).substr(0, 40);
            open_key(store, entry.value(), "custom_stream_keys[" + index + "]");
        }
    }
}

// The file's text. Only a regular file is read (a pipe would block the
// reader, a device would never end), and only up to kMaxSettingsFileSize.
std::string read_settings_text(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    const fs::file_status status = fs::status(path);
    if (!fs::is_regular_file(status)) throw std::runtime_error(path.string() + " is not a regular file");
    const auto too_large = [&] {
        return std::runtime_error(path.string() + " is larger than " + std::to_string(kMaxSettingsFileSize) +
                                  " bytes");
    };
    if (fs::file_size(path) > kMaxSettingsFileSize) throw too_large();
    std::string text = platform::read_whole_file(path);
    if (text.size() > kMaxSettingsFileSize) throw too_large();
    return text;
}

}  // namespace

std::filesystem::path _get_settings_path() {
    auto dir = platform::app_config_dir();
    restrict_folder(dir);
    return dir / SETTINGS_FILE;
}

nlohmann::ordered_json _read_settings() {
    const auto config_path = _get_settings_path();
    // Loading happens once, at start: the time to clear what killed saves left.
    constexpr std::chrono::seconds kStaleAfter{60};
    if (const std::size_t removed = platform::remove_stale_temp_files(config_path, kStaleAfter)) {
        logging::get("server")->info("Removed {} stale temporary settings file(s)", removed);
    }
    try {
        if (!std::filesystem::exists(config_path)) return nlohmann::ordered_json::object();
        auto saved = json_text::parse(read_settings_text(config_path));
        open_stream_keys(saved, config_path.parent_path());
        return saved;
    } catch (const std::exception& e) {
        logging::get("server")->error("Failed to load server config: {}", e.what());
        return nlohmann::ordered_json::object();
    }
}

std::mutex& file_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string to_text(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/true);
}

nlohmann::ordered_json read_object(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return nlohmann::ordered_json::object();
    auto existing = json_text::parse(read_settings_text(path));
    if (!existing.is_object()) {
        throw std::runtime_error("settings file " + path.string() + " does not hold a JSON object");
    }
    return existing;
}

// `merge` runs with the lock held and the mutex is not recursive, so it must not call this
// function again. If `merge` or the conversion to text throws, the replacement is never reached.
void read_merge_write(const std::filesystem::path& path,
                      const std::function<void(nlohmann::ordered_json&)>& merge) {
    std::lock_guard lock(file_mutex());
    auto existing = read_object(path);
    merge(existing);
    platform::replace_file_atomically(path, to_text(existing));
}

bool counts_as_true(const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    // The parser stores 3 as unsigned and -3 as signed, so both integer types need a case. NaN
    // differs from 0.0 and counts as true.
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
