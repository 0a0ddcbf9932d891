/*
 * Sweeps one folder, without entering its subfolders, for leftovers of interrupted replacements,
 * told by name prefix and age.
 */
#include "platform/private_file.hpp"

#include <system_error>

namespace tarvolin::platform {

// Both platforms name the temporary file "<file name>.tmp-<unique part>".
std::size_t remove_stale_temp_files(const std::filesystem::path& path, std::chrono::seconds min_age) {
    namespace fs = std::filesystem;
    const std::string prefix = path.filename().string() + ".tmp-";
    // A bare name such as "a.json" has an empty parent, so "." stands in for it.
    const auto dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, which ends the loop: an entry that cannot be examined is skipped and
        // the sweep goes on.
        std::error_code entry_ec;
        if (!it->path().filename().string().starts_with(prefix) || !it->is_regular_file(entry_ec)) continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || now - written < min_age) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

}  // namespace tarvolin::platform
