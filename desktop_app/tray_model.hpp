#pragma once
// What the tray icon shows, kept apart from the tray library so it can be
// tested without a notification host: the menu, and where its image comes
// from. Plain values (a TrayMenuItem owns its handler) and file look-ups on
// the calling thread; nothing here throws.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvolin::desktop {

inline constexpr const char* kTrayName = "Tarvolin";
// Opaque violet, (139, 92, 246, 255).
inline constexpr unsigned kTrayFallbackRgba = 0x8B5CF6FFu;
inline constexpr int kTrayFallbackSize = 64;

struct TrayMenuItem {
    std::string label;  // empty for a separator
    bool is_default = false;
    std::function<void()> handler;
    bool separator() const { return label.empty(); }
};

// "Show" (the default item), a separator, "Quit".
std::vector<TrayMenuItem> build_tray_menu(std::function<void()> on_show, std::function<void()> on_quit);

// Folders searched for an icon file, in order: outside the packaged build only
// the parent of the program folder; in it also the program folder, the
// executable's folder and the working directory first.
std::vector<std::filesystem::path> icon_search_folders(bool packaged, const std::filesystem::path& program_folder,
                                                       const std::filesystem::path& executable_folder,
                                                       const std::filesystem::path& working_dir);

// The first "favicon.ico", "favicon.png" or "favicon.svg" found, folders
// first and names second.
std::optional<std::string> find_icon_file(const std::vector<std::filesystem::path>& folders);

}  // namespace tarvolin::desktop
