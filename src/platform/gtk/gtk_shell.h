// The GTK 3 + WebKitGTK 4.1 shell of the program, built into the module kestrova-gtk.so (and a
// static library for in-process tests). Only that code links the toolkit.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "util/result.h"

namespace kes::platform {

struct GtkShellOptions {
  std::string application_id;  // e.g. "com.kesoft.kes"
  std::string product_name;    // e.g. "Kestrova"
};

// Opens the display; fails with a text that says how to get one when there is none. The thread
// that calls this is the main thread.
Result<std::unique_ptr<Shell>> make_gtk_shell(const GtkShellOptions& options);

// True when GLib's default proxy resolver sends `url` anywhere but "direct://". Blocks; any thread.
bool system_proxy_applies(std::string_view url);
// For tests: the top-level labels of a window's real menu bar, in order; empty for a window
// without one or a shell that is not the GTK shell.
std::vector<std::string> menu_bar_labels(Shell& shell, std::string_view window_label);
// For tests: how many pop-up menus (popup_menu) are on screen now.
std::size_t shown_popup_menus(Shell& shell);

// For tests: the message boxes on screen, each with its title, text and buttons (their texts and
// the middle of each in screen pixels, where a click lands on it); empty for another shell.
struct ShownButton {
  std::string label;
  int x = 0;
  int y = 0;
};
struct ShownMessageBox {
  std::string title;
  std::string text;
  std::vector<ShownButton> buttons;
};
std::vector<ShownMessageBox> shown_message_boxes(Shell& shell);

}  // namespace kes::platform
