#include "app/dialogs.hpp"

#include <gtk/gtk.h>

#include <string>

namespace vantrell {

namespace {

// GTK starts once, on the UI thread, the first time a dialog is needed. It must not change
// the process locale: the log's numbers and the engine's texts rely on the "C" locale.
bool gtk_ready() {
    static const bool ready = [] {
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// Lets GTK finish tearing the dialog down, so it leaves the screen before the caller goes on.
// The window's own loop waits on GLFW's connection to the display, never on GTK's, so requests
// GTK still holds back (the dialog's unmap and destroy among them) would otherwise wait for the
// next dialog: the chosen file is taken while the closed dialog stays on the screen. Draining
// the pending events does not always send them: GDK flushes only when it reads the display,
// which it skips while a frame is in progress. The sync sends them and waits until the display
// has carried them out.
void settle_gtk() {
    while (gtk_events_pending()) gtk_main_iteration();
    gdk_display_sync(gdk_display_get_default());
}

DialogChoice run_dialog(GtkFileChooserAction action, const char* title, FileFilter filter,
                        const std::string* suggested_name) {
    if (!gtk_ready()) return fail(std::string(kDialogUnavailable));

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);

    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, std::string(filter.name).c_str());
    gtk_file_filter_add_pattern(file_filter, ("*." + std::string(filter.extension)).c_str());
    gtk_file_chooser_add_filter(chooser, file_filter);  // the chooser takes the filter over

    if (suggested_name) gtk_file_chooser_set_current_name(chooser, suggested_name->c_str());

    std::optional<std::filesystem::path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* file_name = gtk_file_chooser_get_filename(chooser)) {
            chosen.emplace(file_name);
            g_free(file_name);
        }
    }
    g_object_unref(dialog);
    settle_gtk();
    return chosen;
}

}  // namespace

DialogChoice choose_file_to_open(FileFilter filter) {
    return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, filter, nullptr);
}

DialogChoice choose_file_to_save(std::string_view title, FileFilter filter, std::string_view suggested_name) {
    const std::string title_text(title);
    const std::string name(suggested_name);
    return run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title_text.c_str(), filter, &name);
}

}  // namespace vantrell
