#pragma once
// Maps a request path onto one folder: files only, nothing outside the folder
// (also not through links), no dot-files, no listings. A StaticFolder holds
// only the folder's canonical path and may be used from any thread; only its
// constructor throws.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvolin::http {

// Content type from the file name ("index.html" -> "text/html; charset=utf-8").
std::string content_type_for(const std::filesystem::path& path);

class StaticFolder {
public:
    // Throws std::runtime_error when `folder` is missing or not a folder.
    explicit StaticFolder(const std::filesystem::path& folder);

    enum class Outcome { file, not_found, forbidden };
    struct Resolution {
        Outcome outcome = Outcome::not_found;
        std::filesystem::path path;  // the file, for Outcome::file
    };

    // `relative` is the decoded request path below the route's prefix.
    Resolution resolve(std::string_view relative) const;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;  // canonical
};

}  // namespace tarvolin::http
