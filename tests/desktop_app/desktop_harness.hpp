#pragma once
// Starting the `tarvolin` binary in a private home for process tests.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "desktop_app/status_probe.hpp"
#include "support/process.hpp"

namespace tarvolin::testing {

inline std::filesystem::path tarvolin_binary() { return build_dir() / "desktop_app" / "tarvolin"; }

// HOME, APPDATA and the XDG folders inside one temporary folder; the platform
// ingest points at a closed loopback port so nothing leaves the machine.
class DesktopHome {
public:
    DesktopHome() {
        for (const char* sub : {"appdata/Tarvolin", "xdg", "cache", "run"})
            std::filesystem::create_directories(dir_.path() / sub);
        std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
        write_file(settings_path(), "{\n  \"twitch_server\": \"rtmp://127.0.0.1:9/app\",\n  \"foreign\": 1\n}");
    }
    std::filesystem::path path() const { return dir_.path(); }
    std::filesystem::path settings_path() const { return dir_.path() / "appdata/Tarvolin/tarvolin_config.json"; }
    std::filesystem::path lock_path() const { return dir_.path() / "appdata/Tarvolin/tarvolin.lock"; }
    std::filesystem::path autostart_path() const { return dir_.path() / "xdg/autostart/Tarvolin.desktop"; }

    ChildProcess::Options options(const std::string& display = "") const {
        ChildProcess::Options o;
        o.env_set = {{"HOME", dir_.path().string()},
                     {"APPDATA", (dir_.path() / "appdata").string()},
                     {"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()},
                     {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                     {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                     {"LIBGL_ALWAYS_SOFTWARE", "1"},
                     {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                     {"NO_AT_BRIDGE", "1"},
                     {"GDK_BACKEND", "x11"}};
        o.env_unset = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
        if (display.empty()) o.env_unset.push_back("DISPLAY");
        else o.env_set["DISPLAY"] = display;
        return o;
    }

private:
    TempDir dir_;
};

// Another program (a second test run on a shared machine) holds 3000 or 1935.
inline bool fixed_ports_busy() { return !tcp_port_closed(3000) || !tcp_port_closed(1935); }

// Polls the control API until it answers 200; returns the wait in ms, or -1.
inline long wait_for_status(std::chrono::milliseconds timeout) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < timeout) {
        if (desktop::http_get_status("127.0.0.1", 3000, "/api/status", std::chrono::milliseconds(500)) == 200)
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Runs `tarvolin args...` in the home to its end (bounded).
inline RunResult run_tarvolin(const DesktopHome& home, std::vector<std::string> args,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    args.insert(args.begin(), tarvolin_binary().string());
    return run_program(args, home.options(), timeout);
}

}  // namespace tarvolin::testing
