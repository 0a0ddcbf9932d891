#include "server/http/http_static.hpp"

#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "server/http/http_text.hpp"

namespace tarvolin::http {

namespace fs = std::filesystem;

namespace {

// Keys are lower case with the dot, because the lookup lower-cases the extension first. The size
// must match the rows: spare elements would hold null pointers, which the string comparison cannot
// take.
constexpr std::array<std::pair<const char*, const char*>, 24> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

// Compares whole path components, not characters: with root /srv/www, /srv/www/a.css is inside but
// /srv/www2/a.css is not. The root itself counts as inside.
bool is_inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

}  // namespace

std::string content_type_for(const fs::path& path) {
    const std::string ext = to_lower(path.extension().string());
    for (const auto& [suffix, type] : kTypes) {
        if (ext == suffix) return type;
    }
    return "application/octet-stream";
}

StaticFolder::StaticFolder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw std::runtime_error("No directory exists at '" + folder.string() + "'");
    }
    // Must be canonical, since resolve() compares it component by component with canonical paths.
    root_ = fs::canonical(folder);
}

StaticFolder::Resolution StaticFolder::resolve(std::string_view relative) const {
    // Each segment is checked before the file system is asked anything, so
    // "..", dot-files and NUL never reach a path; links are caught afterwards
    // by comparing the canonical result with the root.
    fs::path candidate = root_;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view segment = relative.substr(start, end - start);
        start = end + 1;
        // Leading, doubled and trailing slashes give empty segments, so "/css//a.css" resolves
        // like "css/a.css" and cannot restart the path at the file system's root.
        if (segment.empty()) continue;
        if (segment.front() == '.' || segment.find('\0') != std::string_view::npos ||
            segment.find('\\') != std::string_view::npos) {
            return {};
        }
        candidate /= std::string(segment);
    }

    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    // canonical() fails for a path that does not exist, so a missing file ends here as not_found.
    if (ec || !is_inside(root_, real)) return {};
    // Dot-names reached through a link count as dot-files too.
    for (auto it = std::next(real.begin(), std::distance(root_.begin(), root_.end())); it != real.end(); ++it) {
        if (!it->empty() && it->string().front() == '.') return {};
    }
    fs::file_status status = fs::status(real, ec);
    if (ec) return {};
    if (fs::is_directory(status)) return {Outcome::forbidden, {}};
    // Devices, sockets and pipes are refused like folders.
    if (!fs::is_regular_file(status)) return {Outcome::forbidden, {}};
    return {Outcome::file, real};
}

}  // namespace tarvolin::http
