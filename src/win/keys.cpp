/*
 * Turns a key press made inside a tab's web view into a named action and hands it to the window's
 * own web view. intercept_window_key checks which web view has the focus, copies the shortcut map
 * and asks key_action for the action. There the press is widened to its equivalent chords, which
 * are compared with the user's map first and the fixed aliases last. A result of true means the
 * press is used up, false that it was left alone.
 */
#include "win/keys.h"

#include <array>
#include <cctype>

#include "app/app_state.h"
#include "events/events.h"
#include "platform/shell.h"
#include "settings/accelerator.h"

namespace kes::win {
namespace {

using platform::kAlt;
using platform::kControl;
using platform::KeyChord;
using platform::kShift;

// The chrome's order: the first action of the map holding a chord wins.
constexpr std::array<std::string_view, 17> kMapActions{
    "close_tab",  "close_win", "find",       "focus_url",    "memo",        "new_tab",
    "new_window", "next_tab",  "prev_tab",   "reload",       "reload_hard", "reopen_tab",
    "zoom_in",    "zoom_out",  "zoom_reset", "add_bookmark", "view_source",
};

// tolower is undefined for negative values, so each char passes through unsigned char first.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Modifiers must be equal bit for bit while key names ignore case: Ctrl with "T" equals Ctrl with
// "t", but Ctrl+Shift with "t" does not.
bool same(const KeyChord& a, const KeyChord& b) {
  return a.modifiers == b.modifiers && lower(a.keysym) == lower(b.keysym);
}

// The chords one press stands for: itself, and the plus sign for Shift with "=" or keypad plus.
std::vector<KeyChord> press_chords(const KeyChord& press) {
  std::vector<KeyChord> out{press};
  // Ctrl+Shift with "equal" becomes two chords, itself and Ctrl with "plus". The first must stay
  // in the list, since the zoom_in alias is written with Shift and "equal".
  if ((press.keysym == "equal" && (press.modifiers & kShift)) || press.keysym == "KP_Add")
    out.push_back({press.modifiers & ~unsigned(kShift), "plus"});
  return out;
}

std::optional<KeyChord> chord_of_text(std::string_view text) {
  auto parsed = accel::parse(text);
  // Parsing can fail, or succeed without yielding a chord; either way the text matches no press.
  if (!parsed || !*parsed) return std::nullopt;
  KeyChord chord;
  chord.keysym = (*parsed)->keysym;
  const unsigned m = (*parsed)->modifiers;
  // The parser has its own modifier constants, so each one is translated rather than copying the
  // whole mask.
  if (m & accel::kControl) chord.modifiers |= kControl;
  if (m & accel::kShift) chord.modifiers |= kShift;
  if (m & accel::kAlt) chord.modifiers |= kAlt;
  if (m & accel::kSuper) chord.modifiers |= platform::kSuper;
  return chord;
}

bool matches(const std::vector<KeyChord>& presses, const json::Value& text) {
  if (!text.is_string()) return false;
  auto chord = chord_of_text(text.as_string());
  if (!chord) return false;
  for (const auto& p : presses)
    if (same(p, *chord)) return true;
  return false;
}

}  // namespace

const std::vector<KeyAlias>& key_aliases() {
  static const std::vector<KeyAlias> aliases{
      {{kControl, "t"}, "new_tab"},
      {{kControl, "Page_Down"}, "next_tab"},
      {{kControl, "Page_Up"}, "prev_tab"},
      {{kAlt, "d"}, "focus_url"},
      {{0, "F6"}, "focus_url"},
      {{0, "F5"}, "reload"},
      {{kControl, "F5"}, "reload_hard"},
      {{kShift, "F5"}, "reload_hard"},
      {{kControl | kShift, "equal"}, "zoom_in"},
      {{kControl, "KP_Add"}, "zoom_in"},
      {{kControl, "KP_Subtract"}, "zoom_out"},
      {{kControl, "KP_0"}, "zoom_reset"},
      {{kAlt, "Left"}, "back"},
      {{kAlt, "Right"}, "forward"},
      {{kControl, "1"}, "tab_1"},
      {{kControl, "2"}, "tab_2"},
      {{kControl, "3"}, "tab_3"},
      {{kControl, "4"}, "tab_4"},
      {{kControl, "5"}, "tab_5"},
      {{kControl, "6"}, "tab_6"},
      {{kControl, "7"}, "tab_7"},
      {{kControl, "8"}, "tab_8"},
      {{kControl, "9"}, "tab_last"},
  };
  return aliases;
}

std::optional<std::string> key_action(const KeyChord& chord, const json::Value& shortcuts) {
  const std::vector<KeyChord> presses = press_chords(chord);
  if (shortcuts.is_object()) {
    for (std::string_view action : kMapActions) {
      const json::Value* text = shortcuts.find(action);
      // If "find" and "reload" both held Ctrl+R, "find" would win, as it stands earlier in
      // kMapActions.
      if (text && matches(presses, *text)) return std::string(action);
    }
    // A chord the user gave to `settings` or any other key is no alias any more.
    for (const auto& [key, text] : shortcuts.as_object())
      if (matches(presses, text)) return std::nullopt;
  }
  // Aliases outlive a remapping: with new_tab moved to Ctrl+Y, Ctrl+T still opens a tab unless
  // another map entry holds it.
  for (const KeyAlias& alias : key_aliases())
    for (const auto& p : presses)
      if (same(p, alias.chord)) return std::string(alias.action);
  return std::nullopt;
}

bool intercept_window_key(app::AppState& state, std::string_view window_label,
                          const KeyChord& chord, std::string_view focused_webview) {
  if (focused_webview.empty() || focused_webview == window_label) return false;
  auto& shell = platform::shell();
  auto holder = shell.webview_window(focused_webview);
  // The focused web view may sit in another window, whose presses are not this window's to take.
  if (!holder || *holder != window_label) return false;
  // The lambda returns a copy, so the matching works on a snapshot of the map.
  auto map = state.shortcuts.with([](json::Value& m) { return m; });
  // If the map can't be read, an empty object stands in and the aliases still work.
  auto action = key_action(chord, map ? *map : json::Value(json::Object{}));
  if (!action) return false;
  kes::ignore(shell.focus_webview(window_label), "the web view may have closed meanwhile");
  json::Object payload;
  payload.set("action", json::Value(*action));
  events::emit("win://shortcut", events::Target::window(std::string(window_label)),
               json::Value(std::move(payload)));
  return true;
}

}  // namespace kes::win
