/*
 * Turns a shortcut text into modifier bits and a keysym name, and turns those back into the
 * toolkit's notation. parse trims the text and splits it at "+", looks up every part but the last
 * as a modifier, and the last as the key. The lookups ignore case and return nullopt for unknown
 * names, which parse reports as an error, so a partly understood shortcut is never returned.
 */
#include "settings/accelerator.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace kes::accel {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values other than EOF, which bytes of
  // non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Modifier> modifier_of(std::string_view part) {
  static constexpr std::array<std::pair<std::string_view, Modifier>, 12> kNames{{
      {"ctrl", kControl},
      {"control", kControl},
      {"cmd", kControl},
      {"command", kControl},
      {"cmdorctrl", kControl},
      {"commandorcontrol", kControl},
      {"win", kControl},
      {"alt", kAlt},
      {"option", kAlt},
      {"shift", kShift},
      {"super", kSuper},
      {"meta", kSuper},
  }};
  const std::string name = lower(part);
  for (const auto& [text, mod] : kNames) {
    if (name == text) return mod;
  }
  return std::nullopt;
}

// Punctuation keys by their character and by their spelled-out name.
struct Punct {
  char ch;
  std::string_view name;
  // Differs from the name for two keys: "quote" gives "apostrophe" and "backquote" gives "grave".
  std::string_view keysym;
};
constexpr std::array<Punct, 13> kPunct{{
    {',', "comma", "comma"},
    {'.', "period", "period"},
    {'-', "minus", "minus"},
    {'=', "equal", "equal"},
    {'+', "plus", "plus"},
    {'/', "slash", "slash"},
    {'\\', "backslash", "backslash"},
    {';', "semicolon", "semicolon"},
    {'\'', "quote", "apostrophe"},
    {'`', "backquote", "grave"},
    {'[', "bracketleft", "bracketleft"},
    {']', "bracketright", "bracketright"},
    {'*', "asterisk", "asterisk"},
}};

// Names must be entered in lower case, because keysym_of lowers the text before comparing. Several
// names may share a keysym, as "esc" and "escape" do.
struct Named {
  std::string_view name;
  std::string_view keysym;
};
constexpr std::array<Named, 25> kNamed{{
    {"enter", "Return"},     {"return", "Return"},       {"tab", "Tab"},
    {"space", "space"},      {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"del", "Delete"},       {"insert", "Insert"},       {"esc", "Escape"},
    {"escape", "Escape"},    {"home", "Home"},           {"end", "End"},
    {"pageup", "Page_Up"},   {"pagedown", "Page_Down"},  {"up", "Up"},
    {"down", "Down"},        {"left", "Left"},           {"right", "Right"},
    {"arrowup", "Up"},       {"arrowdown", "Down"},      {"arrowleft", "Left"},
    {"arrowright", "Right"}, {"printscreen", "Print"},   {"pause", "Pause"},
    {"menu", "Menu"},
}};

std::optional<std::string> keysym_of(std::string_view part) {
  if (part.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(part[0]);
    // Letters are lowered so that "Ctrl+W" and "Ctrl+w" give equal accelerators; Shift is recorded
    // only when it is written out.
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    if (std::isdigit(c)) return std::string(1, static_cast<char>(c));
    for (const Punct& p : kPunct) {
      if (p.ch == part[0]) return std::string(p.keysym);
    }
    return std::nullopt;
  }
  const std::string name = lower(part);
  for (const Punct& p : kPunct) {
    if (name == p.name) return std::string(p.keysym);
  }
  for (const Named& n : kNamed) {
    if (name == n.name) return std::string(n.keysym);
  }
  // Function keys F1 to F24.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int number = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
      number = number * 10 + (name[i] - '0');
    }
    // The length limit keeps the number at 99 or less. "f12" builds 1, then 12, and gives "F12";
    // "f0", "f05" and "f25" are refused.
    if (name[1] != '0' && number >= 1 && number <= 24) return "F" + std::to_string(number);
  }
  return std::nullopt;
}

}  // namespace

// The order is fixed whatever order was typed: "Shift+Ctrl+N" gives "<Control><Shift>n".
std::string Accelerator::toolkit_text() const {
  std::string out;
  if (modifiers & kControl) out += "<Control>";
  if (modifiers & kShift) out += "<Shift>";
  if (modifiers & kAlt) out += "<Alt>";
  if (modifiers & kSuper) out += "<Super>";
  return out + keysym;
}

Result<std::optional<Accelerator>> parse(std::string_view text) {
  const std::string_view body = trim(text);
  if (body.empty()) return std::optional<Accelerator>{};
  const auto unreadable = [&] { return fail("无法识别的快捷键: " + std::string(text)); };

  // Split at "+"; a "+" that ends the text right after another "+" (or alone) is the key itself.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes the end so that a trailing "+" leaves an empty last part: "A+" splits into
  // "A" and "" and is refused, where stopping earlier would accept it as plain "A".
  while (start <= body.size()) {
    const size_t plus = body.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(body.substr(start));
      break;
    }
    // "Ctrl++" first yields "Ctrl" with start at 5; the next "+" is also at 5 and ends the text,
    // so it becomes the key. In "Ctrl++W" it does not end the text, so an empty part results and
    // the text is refused.
    if (plus + 1 == body.size() && (plus == start)) {
      parts.push_back(body.substr(plus, 1));
      break;
    }
    parts.push_back(body.substr(start, plus - start));
    start = plus + 1;
  }

  Accelerator result;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto mod = modifier_of(trim(parts[i]));
    if (!mod) return unreadable();
    // Repeated modifiers merge, so "Ctrl+Cmd+W" equals "Ctrl+W".
    result.modifiers |= *mod;
  }
  // The split adds a part before each way out of its loop, so there is always a last one.
  const auto key = keysym_of(trim(parts.back()));
  if (!key) return unreadable();
  result.keysym = *key;
  return std::optional<Accelerator>(std::move(result));
}

}  // namespace kes::accel
