#pragma once
// The notification-area icon on the GTK main loop (AppIndicator on Linux).
// Created and stopped on the GTK main thread; stop() may be called from any
// thread and is carried there. A TrayIcon owns its indicator and menu;
// create() gives null where the build has no tray library. Throws nothing.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/tray_model.hpp"

namespace tarvolin::desktop {

// Whether this build has a tray library at all.
bool tray_available();

// Whether the session has a notification area that shows indicator icons
// (a StatusNotifier host on the session bus).
bool tray_host_present();

class TrayIcon {
public:
    // image_path: a file the indicator shows; title: the tooltip.
    static std::unique_ptr<TrayIcon> create(const std::string& image_path, const std::string& title,
                                            std::vector<TrayMenuItem> menu);
    virtual ~TrayIcon() = default;
    virtual void stop() = 0;
};

// The icon file to show: the found icon when the image library can load it,
// else a 64x64 solid-violet PNG written to the user's cache folder. nullopt
// when no image can be made.
std::optional<std::string> tray_image_file(const std::optional<std::string>& icon_path);

}  // namespace tarvolin::desktop
