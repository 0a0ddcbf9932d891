#include "desktop_app/desktop_entry.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "common/logging.hpp"
#include "desktop_app/command_line.hpp"
#include "desktop_app/desktop_app.hpp"
#include "desktop_app/desktop_logger.hpp"
#include "desktop_app/tray_icon.hpp"
#include "platform/instance_lock.hpp"
#include "platform/message_box.hpp"
#include "server/http/http_app.hpp"

namespace tarvolin::desktop {
namespace {

constexpr auto kShutdownWait = std::chrono::seconds(5);

// Started from the application menu nobody reads stderr: the reason also
// goes to a message box (where there is a display).
void say_cannot_start(const std::string& reason) {
    platform::show_info_message("Tarvolin cannot start.\n\n" + reason, "Tarvolin");
}

void set_up_logging() {
    logging::enable_console();
    logging::set_level(spdlog::level::info);
    logging::set_logger_level(http::kHttpAccessLogger, spdlog::level::warn);
}

}  // namespace

int desktop_main(int argc, char** argv) {
    if (kSilentMode) logging::disable_all();

    // Read first, so that --help works while another instance runs.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "tarvolin";
    ParseResult parsed = parse_args(args, prog);
    if (parsed.exit_now) {
        std::cout << parsed.out;
        std::cerr << parsed.err;
        return parsed.exit_code;
    }

    platform::InstanceLock lock;
    try {
        if (!lock.acquire()) {
            if (!kSilentMode) std::cout << "Tarvolin is already running. Only one instance is allowed." << std::endl;
            // Without a notification area the other instance's window is only minimized, never hidden.
            platform::show_info_message(tray_host_present()
                                            ? "Tarvolin is already running.\n\nCheck your system tray."
                                            : "Tarvolin is already running.\n\nIts window is open or minimized.",
                                        "Tarvolin");
            return 0;
        }
    } catch (const std::exception& e) {
        // No proof that another instance runs: say what went wrong instead.
        std::cerr << "Tarvolin cannot start: " << e.what() << std::endl;
        say_cannot_start(e.what());
        return 1;
    }

    if (!kSilentMode) set_up_logging();
    int code = 0;
    bool ended_cleanly = true;
    try {
        DesktopApp app(parsed.args.minimized);
        code = app.run();
        ended_cleanly = app.wait_for_server_shutdown(kShutdownWait);
        if (!ended_cleanly) {
            logger()->warn("The server did not stop within {} seconds", kShutdownWait.count());
            lock.release();
            std::_Exit(code);  // never destroy what the server thread still uses
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        say_cannot_start(e.what());
        code = 1;
    }
    lock.release();
    return code;
}

}  // namespace tarvolin::desktop
