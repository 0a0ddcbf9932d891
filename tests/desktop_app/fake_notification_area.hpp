/*
 * Starts a private dbus-daemon, reads the address it prints, connects to it and asks for the
 * watcher's name, all inside the constructor. Each step needs the one before; the first that fails
 * ends the constructor without a throw and leaves address() empty, so the caller has to test that
 * before handing the address on. The bus ties a name to the connection that asked for it, which is
 * why the connection is kept open for the object's lifetime.
 */
#pragma once
// A private session bus on which the test owns the name of the notification
// area's watcher (org.kde.StatusNotifierWatcher), so that the app finds a
// StatusNotifier host. The bus activates no services.

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace tarvolin::testing {

class FakeNotificationArea {
public:
    explicit FakeNotificationArea(const std::filesystem::path& dir) {
        const auto config = dir / "session-bus.conf";
        write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" + dir.string() + "</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                   "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
        // --nofork keeps the daemon as this child itself, so that it ends with bus_;
        // --print-address=1 sends the address to its stdout, where the wait below looks for the
        // first full line.
        bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
        eventually([&] { return bus_->stdout_text().find('\n') != std::string::npos; }, std::chrono::seconds(5));
        std::string printed = bus_->stdout_text();
        std::string address = printed.substr(0, printed.find('\n'));
        if (address.empty()) return;
        GError* error = nullptr;
        // The second flag makes GIO say Hello to the bus, which must come before other calls such
        // as RequestName.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            g_clear_error(&error);
            return;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            2000, nullptr, &error);
        if (reply == nullptr) {
            g_clear_error(&error);
            return;
        }
        g_variant_unref(reply);
        // Set last, so a non-empty address means that the name request was answered.
        address_ = address;
    }
    ~FakeNotificationArea() {
        // Null if the constructor stopped early. The connection goes first; bus_ is destroyed
        // after this body.
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    FakeNotificationArea(const FakeNotificationArea&) = delete;
    FakeNotificationArea& operator=(const FakeNotificationArea&) = delete;

    // The bus address for DBUS_SESSION_BUS_ADDRESS; empty when the bus or the name could not be had.
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<ChildProcess> bus_;
    GDBusConnection* connection_ = nullptr;
    std::string address_;
};

}  // namespace tarvolin::testing
