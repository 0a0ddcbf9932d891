#include "desktop_app/quit_signals.hpp"

#include <csignal>

#include "desktop_app/desktop_logger.hpp"

#ifdef TARVOLIN_HAVE_GTK
#include <glib-unix.h>
#endif

namespace tarvolin::desktop {

#ifdef TARVOLIN_HAVE_GTK

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (std::size_t i = 0; i < std::size(signals); ++i) {
        hooks_[i] = {this, signals[i].second, 0};
        hooks_[i].source = g_unix_signal_add(signals[i].first, +[](gpointer data) -> gboolean {
            auto* hook = static_cast<Hook*>(data);
            logger()->info("{} received: quitting", hook->name);
            hook->owner->quit_();
            return G_SOURCE_CONTINUE;  // a second signal while quitting changes nothing
        }, &hooks_[i]);
    }
}

void QuitSignals::remove() {
    for (auto& hook : hooks_) {
        if (hook.source != 0) g_source_remove(hook.source);
        // Zeroing the id makes a repeated call harmless, such as the destructor's after an
        // explicit remove().
        hook.source = 0;
    }
}

#else

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {}
void QuitSignals::remove() {}

#endif

QuitSignals::~QuitSignals() { remove(); }

}  // namespace tarvolin::desktop
