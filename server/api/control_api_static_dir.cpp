#include <system_error>

#include "platform/startup_entry.hpp"

#include "server/api/control_api.hpp"

namespace tarvolin::api {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes an unreadable path count as "no" instead of throwing. An empty
// folder is refused first, since "" / "index.html" would be looked up in the working folder.
bool holds_index(const fs::path& folder) {
    std::error_code ec;
    return !folder.empty() && fs::is_regular_file(folder / "index.html", ec);
}

fs::path executable_dir() {
    try {
        return platform::current_executable().parent_path();
    } catch (const std::exception&) {
        // An empty path means "unknown": find_static_dir then leaves out the candidates built from
        // it.
        return {};
    }
}

}  // namespace

fs::path find_static_dir(const StaticDirPlaces& places) {
    std::vector<fs::path> candidates;
    if (!places.executable_dir.empty()) {
        candidates.push_back(places.executable_dir / "web");
        candidates.push_back(places.executable_dir);
    }
    if (places.packaged) {
        candidates.push_back(places.working_dir);
        if (!places.executable_dir.empty()) candidates.push_back(places.executable_dir.parent_path());
    }
    for (const auto& candidate : candidates) {
        if (holds_index(candidate)) return candidate;
    }
    // The fallback is only taken when it really holds the pages: a bare
    // parent folder would serve whatever lies there.
    if (holds_index(places.source_web_dir)) return places.source_web_dir;
    throw std::runtime_error("No static folder with index.html found (looked beside the executable and in '" +
                             places.source_web_dir.string() + "')");
}

fs::path get_static_dir() {
    StaticDirPlaces places;
    places.executable_dir = executable_dir();
#ifdef TARVOLIN_PACKAGED
    places.packaged = true;
    places.working_dir = fs::current_path();  // a vanished working folder throws, as it should
#endif
    places.source_web_dir = fs::path(TARVOLIN_SOURCE_DIR) / "web";
    return find_static_dir(places);
}

}  // namespace tarvolin::api
