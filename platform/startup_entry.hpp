#pragma once
// Start with the system: an entry that the desktop session opens at log-in
// and that starts the program with "--minimized". On Linux an XDG autostart
// file "Tarvolin.desktop"; on Windows the shortcut "Tarvolin.lnk" in the
// user's Startup folder. Every function throws std::exception with the
// system's own text on failure.

#include <filesystem>
#include <string>
#include <vector>

namespace tarvolin::platform {

std::filesystem::path startup_entry_path();
bool startup_entry_exists();
// Creates (or overwrites) the entry so that it runs `executable --minimized`;
// on Linux a non-empty `icon` (an image file) becomes the entry's icon, on
// Windows the shortcut shows the program's own.
void create_startup_entry(const std::filesystem::path& executable, const std::filesystem::path& icon = {});
// Deletes the entry; a missing one is no error. Throws when deleting fails.
void remove_startup_entry();

// The program's own executable, absolute.
std::filesystem::path current_executable();
// What the entry starts: the command line's first word made absolute (found
// on PATH when it has no folder), where that names an existing file; else
// current_executable().
std::filesystem::path startup_executable();

// Desktop Entry "Exec" value for the given argument vector: each argument
// quoted where the rules require, "%" doubled, then escaped as a string value.
std::string desktop_exec_value(const std::vector<std::string>& argv);

}  // namespace tarvolin::platform
