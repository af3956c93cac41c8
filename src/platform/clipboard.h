// A clipboard that a shell delegates to: the X11 one through GTK 3 serves the program's shell, and
// kes-invoke's stand-in when it is told to use the real clipboard. Same contract as the shell's
// clipboard_* calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "util/result.h"

namespace kes::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::vector<std::string>> targets() = 0;
  virtual Result<std::optional<ClipboardData>> read(std::string_view target) = 0;
  virtual Result<void> write_text(std::string_view text, Sensitive sensitive) = 0;
  virtual Result<void> write_image(std::string png, BmpOfPng bmp) = 0;
  virtual Result<void> clear() = 0;
  // Hands what this process owns to a clipboard manager before the process ends (at most 1 s).
  virtual void hand_over() = 0;
};

// Where GTK's main loop runs: the caller's own (the program's main thread, which must have called
// gtk_init), or a thread of the clipboard's own that opens $DISPLAY first (kes-invoke).
enum class GtkLoop { Caller, OwnThread };

// The X11 CLIPBOARD selection (kes_platform_x11_clipboard). OwnThread fails when no display can
// be opened.
Result<std::unique_ptr<Clipboard>> make_gtk_clipboard(GtkLoop loop);

}  // namespace kes::platform
