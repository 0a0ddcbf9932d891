#include "platform/startup_entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/paths.hpp"

namespace tarvolin::platform {
namespace fs = std::filesystem;

namespace {

fs::path autostart_dir() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and .config in
    // the home folder is used.
    fs::path base = (config_home != nullptr && *config_home == '/') ? fs::path(config_home) : home_dir() / ".config";
    return base / "autostart";
}

// An argument needs quotes when it holds a reserved character.
bool needs_quotes(const std::string& arg) {
    // Without quotes an empty argument would vanish between the spaces.
    if (arg.empty()) return true;
    for (char c : arg) {
        switch (c) {
            case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
            case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
                return true;
            default: break;
        }
    }
    return false;
}

// Percent signs are doubled with or without quotes. Inside quotes, the four characters that stay
// special get a backslash: a$b becomes "a\$b".
std::string quote_argument(const std::string& arg) {
    std::string out;
    bool quoted = needs_quotes(arg);
    if (quoted) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";  // a literal percent, not a field code
            continue;
        }
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quoted) out += '"';
    return out;
}

// The escapes of a Desktop Entry string value, applied after the quoting.
std::string escape_string_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Backslashes added by the quoting are doubled by the escaping, so the argument a$b ends up in the
// file as "a\\$b".
std::string desktop_exec_value(const std::vector<std::string>& argv) {
    std::string joined;
    for (const auto& arg : argv) {
        if (!joined.empty()) joined += ' ';
        joined += quote_argument(arg);
    }
    return escape_string_value(joined);
}

fs::path startup_entry_path() { return autostart_dir() / "Tarvolin.desktop"; }

void create_startup_entry(const fs::path& executable, const fs::path& icon) {
    fs::path path = startup_entry_path();
    // Unlike Windows' Startup folder, the autostart folder is often absent on a fresh account.
    fs::create_directories(path.parent_path());
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
        out << "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Tarvolin\n"
               "Comment=Stream delay for live broadcasts\n"
               "Exec="
            << desktop_exec_value({executable.string(), "--minimized"})
            << "\n";
        if (!icon.empty()) out << "Icon=" << escape_string_value(icon.string()) << "\n";
        out << "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n";
        out.flush();
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

// The kernel's link names the running binary whatever argv[0] says.
fs::path current_executable() { return fs::read_symlink("/proc/self/exe"); }

// After an upgrade has renamed a new file over the program, /proc/self/exe
// names the replaced file with " (deleted)" appended, while the path the
// program was started by holds the new one.
fs::path startup_executable() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first.find('/') != std::string::npos) {
        fs::path started = fs::absolute(first);
        if (fs::exists(started)) return started.lexically_normal();
    } else if (const char* search = std::getenv("PATH"); !first.empty() && search != nullptr) {
        std::string folders = search;
        for (std::size_t at = 0; at <= folders.size();) {
            std::size_t end = std::min(folders.find(':', at), folders.size());
            fs::path candidate = fs::path(folders.substr(at, end - at)) / first;
            if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            at = end + 1;
        }
    }
    return current_executable();
}

}  // namespace tarvolin::platform
