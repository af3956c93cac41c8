// Pieces of the GTK shell shared between its files. Private to src/platform/gtk.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platform/types.h"

namespace kes::platform::gtk {

// Both run on the main thread. The blocking forms run a nested loop until the user answers.
MessageAnswer run_message_box(GtkWindow* parent, const MessageBox& box);
void show_message_box(GtkWindow* parent, const MessageBox& box,
                      std::function<void(MessageAnswer)> done);
FileDialogResult run_file_dialog(GtkWindow* parent, const FileDialog& dialog);
void show_file_dialog(GtkWindow* parent, const FileDialog& dialog,
                      std::function<void(FileDialogResult)> done);

}  // namespace kes::platform::gtk
