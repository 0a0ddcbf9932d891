/*
 * Shows a modal information box and blocks until it is answered, or returns silently when the
 * build has no GTK or no display can be opened.
 */
#include "platform/message_box.hpp"

#include <cstdlib>

#ifdef TARVOLIN_HAVE_GTK
#include <gtk/gtk.h>
#endif

namespace tarvolin::platform {

void show_info_message(const std::string& text, const std::string& caption) {
#ifdef TARVOLIN_HAVE_GTK
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
    if (!gtk_init_check(nullptr, nullptr)) return;
    // The text goes through a "%s" format, so a percent sign in it is printed, not read as a
    // conversion.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
#else
    (void)text;
    (void)caption;
#endif
}

}  // namespace tarvolin::platform
