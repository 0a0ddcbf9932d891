/*
 * Builds the tray's menu entries and looks for its icon file using plain data and the file system,
 * with no GUI calls. The folder list fixes the search order, and the file search stops at the
 * first hit.
 */
#include "desktop_app/tray_model.hpp"

#include <system_error>

namespace tarvolin::desktop {

std::vector<TrayMenuItem> build_tray_menu(std::function<void()> on_show, std::function<void()> on_quit) {
    // The middle item has an empty label, which is what makes it a separator.
    return {TrayMenuItem{"Show", true, std::move(on_show)}, TrayMenuItem{}, TrayMenuItem{"Quit", false, std::move(on_quit)}};
}

std::vector<std::filesystem::path> icon_search_folders(bool packaged, const std::filesystem::path& program_folder,
                                                       const std::filesystem::path& executable_folder,
                                                       const std::filesystem::path& working_dir) {
    std::vector<std::filesystem::path> folders;
    if (packaged) {
        // An empty path joined with a file name would mean the working directory, ahead of the
        // executable's folder.
        if (!program_folder.empty()) folders.push_back(program_folder);
        folders.push_back(executable_folder);
        folders.push_back(working_dir);
    }
    // With a program folder of /opt/app/bin this adds /opt/app.
    folders.push_back(program_folder.parent_path());
    return folders;
}

std::optional<std::string> find_icon_file(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        for (const char* name : {"favicon.ico", "favicon.png", "favicon.svg"}) {
            std::error_code ec;
            auto candidate = folder / name;
            // The error_code form does not throw, so a folder that cannot be examined is passed
            // over. A PNG in the first folder beats an ICO in the second.
            if (std::filesystem::exists(candidate, ec) && !ec) return candidate.string();
        }
    }
    return std::nullopt;
}

}  // namespace tarvolin::desktop
