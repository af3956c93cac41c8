// The keys of a browser window that work while one of its tabs has the keyboard: the actions of
// the user's shortcut map (all but `settings`, and `submit_url_com`, which belongs to the address
// bar) and the aliases every browser has. The chrome page's own table (ui/src/chrome/keys.ts) is
// the same one; chords that a menu item carries never get here (the menu bar takes them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/types.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win {

struct KeyAlias {
  platform::KeyChord chord;
  std::string_view action;
};

// Ctrl+T, Ctrl+PageDown/PageUp, Alt+D, F6, F5, Ctrl+F5, Shift+F5, Ctrl+Shift+=, the keypad's
// Ctrl+plus, minus and 0, Alt+Left/Right, Ctrl+1 to Ctrl+8 and Ctrl+9.
const std::vector<KeyAlias>& key_aliases();

// The action a chord stands for: a map entry first (in the chrome's order of actions), then the
// aliases, unless the user gave the chord to some other key of the map (`settings` included).
// "Ctrl++" in the map is Ctrl with Shift and "=", or Ctrl with the keypad's plus.
std::optional<std::string> key_action(const platform::KeyChord& chord,
                                      const json::Value& shortcuts);

// What a browser window does with a press its menu bar does not carry: with a tab web view of
// the window focused and a chord of the table, the keyboard goes to the window's own web view,
// which gets "win://shortcut" {action}, and the press is consumed (true). Presses in the chrome
// page are the page's own (false).
bool intercept_window_key(app::AppState& state, std::string_view window_label,
                          const platform::KeyChord& chord, std::string_view focused_webview);

}  // namespace kes::win
