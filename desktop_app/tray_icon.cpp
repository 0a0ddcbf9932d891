#include "desktop_app/tray_icon.hpp"

#include <atomic>
#include <filesystem>

#ifdef TARVOLIN_HAVE_GTK
#include <gtk/gtk.h>
#endif
#ifdef TARVOLIN_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace tarvolin::desktop {

#ifdef TARVOLIN_HAVE_APPINDICATOR

bool tray_available() { return true; }

namespace {

class AppIndicatorTray final : public TrayIcon {
public:
    AppIndicatorTray(const std::string& image_path, const std::string& title, std::vector<TrayMenuItem> menu)
        : items_(std::move(menu)) {
        indicator_ = app_indicator_new(kTrayName, image_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, title.c_str());
        GtkWidget* gtk_menu = gtk_menu_new();
        for (auto& item : items_) {
            GtkWidget* widget = item.separator() ? gtk_separator_menu_item_new()
                                                 : gtk_menu_item_new_with_label(item.label.c_str());
            if (!item.separator()) {
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                     auto* entry = static_cast<TrayMenuItem*>(data);
                                     if (entry->handler) entry->handler();
                                 }),
                                 &item);
                // The default item also answers a middle click on the icon.
                if (item.is_default) app_indicator_set_secondary_activate_target(indicator_, widget);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
        }
        gtk_widget_show_all(gtk_menu);
        app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~AppIndicatorTray() override {
        if (indicator_ != nullptr) g_object_unref(indicator_);
    }

    void stop() override {
        // The exchange lets just the first caller through, even when several threads stop the icon
        // at once, so one idle job is queued.
        if (stopped_.exchange(true)) return;
        // Carried to the GTK main thread; the object outlives the application loop.
        g_idle_add(+[](gpointer data) -> gboolean {
            auto* self = static_cast<AppIndicatorTray*>(data);
            // Hides the icon but keeps the indicator, which the destructor releases.
            app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_PASSIVE);
            return G_SOURCE_REMOVE;
        }, this);
    }

private:
    std::vector<TrayMenuItem> items_;
    AppIndicator* indicator_ = nullptr;
    std::atomic<bool> stopped_{false};
};

}  // namespace

std::unique_ptr<TrayIcon> TrayIcon::create(const std::string& image_path, const std::string& title,
                                           std::vector<TrayMenuItem> menu) {
    return std::make_unique<AppIndicatorTray>(image_path, title, std::move(menu));
}

#else

bool tray_available() { return false; }

std::unique_ptr<TrayIcon> TrayIcon::create(const std::string&, const std::string&, std::vector<TrayMenuItem>) {
    // Callers have to expect null here, or ask tray_available() first.
    return nullptr;
}

#endif

// A blocking question to the session bus, limited to 1000 ms for the call itself. Any failure
// counts as "no host".
bool tray_host_present() {
#ifdef TARVOLIN_HAVE_GTK
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Asks the bus daemon whether the watcher's name has an owner. This does not start the watcher
    // or send it anything.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, &error);
    // The connection is shared within the process, so this drops our reference and does not close
    // it.
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
#else
    return false;
#endif
}

std::optional<std::string> tray_image_file(const std::optional<std::string>& icon_path) {
#ifdef TARVOLIN_HAVE_GTK
    if (icon_path && std::filesystem::exists(*icon_path)) {
        GError* error = nullptr;
        GdkPixbuf* loaded = gdk_pixbuf_new_from_file(icon_path->c_str(), &error);
        if (loaded != nullptr) {
            g_object_unref(loaded);
            return icon_path;
        }
        g_clear_error(&error);  // a damaged icon file: the fallback, silently
    }
    GdkPixbuf* solid = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kTrayFallbackSize, kTrayFallbackSize);
    if (solid == nullptr) return std::nullopt;
    gdk_pixbuf_fill(solid, kTrayFallbackRgba);
    std::filesystem::path folder = std::filesystem::path(g_get_user_cache_dir()) / "tarvolin";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string file = (folder / "tray-icon.png").string();
    gboolean saved = gdk_pixbuf_save(solid, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(solid);
    if (!saved) return std::nullopt;
    return file;
#else
    (void)icon_path;
    return std::nullopt;
#endif
}

}  // namespace tarvolin::desktop
