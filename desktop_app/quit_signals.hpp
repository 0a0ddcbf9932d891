#pragma once
// SIGINT, SIGTERM and SIGHUP (Ctrl+C, a session's log-out, the closing of
// the terminal that started the app) handled on the GTK main loop, so that
// they end the window mode with the same ordered quit as the tray's Quit
// instead of killing the process. Builds without GTK have no
// window mode; there the console server handles the signals itself.
// QuitSignals is made and removed on the GTK main thread and owns the GLib
// signal sources it installs; it throws nothing.

#include <functional>

namespace tarvolin::desktop {

class QuitSignals {
public:
    // Installs the handlers at once; `quit` runs on the GTK main thread the
    // next time its loop runs, however often the signals come.
    explicit QuitSignals(std::function<void()> quit);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Gives the signals their default action back.
    void remove();

    struct Hook {
        QuitSignals* owner = nullptr;
        const char* name = "";
        unsigned source = 0;  // GLib source id, 0 when not installed
    };

private:
    std::function<void()> quit_;
    Hook hooks_[3];
};

}  // namespace tarvolin::desktop
