// Accelerator texts ("Ctrl+W", "Shift+Ctrl+N", "Ctrl+,"): the one reader that decides whether a
// shortcut can be put on a menu item. The menu bar and set_shortcuts both ask it, so a text that
// one accepts the other never refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes::accel {

enum Modifier : unsigned { kNone = 0, kControl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct Accelerator {
  unsigned modifiers = kNone;  // bits of Modifier
  // The key as its X keysym name: "w", "comma", "Return", "F5", "Tab".
  std::string keysym;

  // The toolkit's text form, e.g. "<Control><Shift>w".
  std::string toolkit_text() const;
  bool operator==(const Accelerator&) const = default;
};

// Parts joined by "+": modifiers, then one key. Modifiers are case-insensitive and match the
// chrome page's key matching: ctrl, control, cmd, cmdorctrl, commandorcontrol, win (Control);
// alt, option (Alt); shift; super, meta (Super). The key is a letter, a digit, a punctuation
// character or a named key (Enter, Tab, Space, Esc, F1-F24, Up, PageDown, Plus, ...).
// A blank text means "no shortcut" and gives nullopt; an unreadable text gives an error naming it.
Result<std::optional<Accelerator>> parse(std::string_view text);

}  // namespace kes::accel
