/*
 * Holds the process-wide pointer to the installed shell, plus helpers that reach a shell only
 * through its interface. install_shell swaps the pointer and shell() and current_shell() read it,
 * so installation must come before the first shell() call.
 */
#include "platform/shell.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kes::platform {
namespace {
// Atomic, so a lookup on one thread may overlap an install on another.
std::atomic<Shell*> g_shell{nullptr};
}

// A negative fd means there is nothing to close.
SchemeFile::~SchemeFile() {
  if (fd >= 0) ::close(fd);
}

Shell& shell() {
  Shell* s = g_shell.load();
  if (!s) {
    std::fputs("fatal: the application shell is not installed\n", stderr);
    std::abort();
  }
  return *s;
}

Shell* current_shell() {
  return g_shell.load();
}

Shell* install_shell(Shell* shell) {
  return g_shell.exchange(shell);
}

// The result points into `items`, so it is valid only while that vector stays unchanged.
const MenuItem* menu_item_with_accelerator(const std::vector<MenuItem>& items,
                                           const KeyChord& chord) {
  for (const MenuItem& item : items) {
    if (item.kind == MenuItemKind::Submenu) {
      if (const MenuItem* found = menu_item_with_accelerator(item.children, chord)) return found;
      continue;
    }
    if (item.kind != MenuItemKind::Action && item.kind != MenuItemKind::Check) continue;
    if (item.enabled && item.accelerator && *item.accelerator == chord) return &item;
  }
  return nullptr;
}

void backdrop_from_screen(Shell& shell, std::string_view label, Rect physical) {
  if (shell.screen_composited()) return;
  auto pixels = shell.capture_screen(physical);
  if (!pixels) return;
  // Pixels captured at (100, 50) keep (100, 50) as their origin, which lines the picture up with
  // the desktop.
  kes::ignore(shell.set_window_backdrop(label, std::move(*pixels), {physical.x, physical.y}),
              "the window may have closed meanwhile");
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return path;
}

}  // namespace kes::platform
