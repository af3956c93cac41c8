/*
 * Carries out what the data-root wizard's page asks for: reading its payload, accepting a folder
 * or quitting. Confirming runs in a fixed order: check the path, read the mode, set the root,
 * close the wizard, then post the follow-up to the shell's loop. A refusal before the root is set
 * leaves the wizard open, so the user can choose again.
 */
#include "lib/wizard.h"

#include <filesystem>
#include <string>

#include "app/app_state.h"
#include "data/data.h"
#include "lib/setup.h"
#include "lib/windows.h"
#include "platform/shell.h"
#include "win/win.h"

namespace kes::lib {
namespace {

// Length of the UTF-8 white-space character at the start of `s`, 0 when there is none.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  // Read as unsigned, because bytes from 0x80 up would be negative where char is signed.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  // No entry is the beginning of another, so their order does not matter.
  static constexpr std::string_view kSpaces[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto sp : kSpaces)
    if (starts(sp)) return sp.size();
  return 0;
}

// Tries the last one, two and three bytes. The match must fill the whole tail: in " b" the
// two-byte tail starts with a space of length 1, which is not at the end, so nothing is cut. For
// text ending in e3 80 80 only the three-byte tail matches.
std::size_t space_before(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (space_at(tail) == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before(s)) s.remove_suffix(n);
  return s;
}

Result<json::Value> get_data_root_wizard_payload(app::AppState& state) {
  auto copy = state.data_root_wizard_payload.copy();
  if (!copy) return fail(std::move(copy).error());
  // The stored payload stays where it is, so the page can ask again, for instance after a reload.
  return copy->has_value() ? **copy : json::Value(nullptr);
}

Result<json::Value> confirm_data_root(app::AppState& state, std::string_view path) {
  std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return fail(std::string(kRootEmpty));
  std::filesystem::path root{std::string(trimmed)};
  // A relative path would name a folder under whatever the working folder happens to be.
  if (!root.is_absolute()) return fail(std::string(kRootNotAbsolute));
  if (!data::is_writable_dir(root)) return fail(std::string(kRootUnusable));

  // The mode comes from the stored payload, not from the caller. Without a payload it stays empty,
  // which means start-up.
  std::string mode;
  {
    auto payload = state.data_root_wizard_payload.copy();
    if (!payload) return fail(std::move(payload).error());
    if (payload->has_value()) {
      const json::Value* m = (*payload)->find("mode");
      if (m && m->is_string()) mode = m->as_string();
    }
  }
  bool menu_change = mode == "menu-change";
  // A failure returns here with the wizard still open. The mode decides whether the new root
  // applies now or at the next start.
  KES_TRY(data::set_data_root(state, root,
                              menu_change ? data::RootSwitch::AtRestart : data::RootSwitch::Now));

  auto& shell = platform::shell();
  if (shell.has_window(kWizardLabel))
    kes::ignore(shell.destroy_window(kWizardLabel), "a window already gone needs no destroying");
  // The posted task may run after this call has returned, so it holds a plain pointer; the state
  // must outlive the loop.
  app::AppState* s = &state;
  auto posted = menu_change ? shell.post([s] { notify_root_changed(*s); })
                            : shell.post([s] { init_after_wizard(*s); });
  if (!posted) return fail(std::move(posted).error());
  return json::Value(nullptr);
}

Result<json::Value> quit_from_wizard(app::AppState& state) {
  auto& shell = platform::shell();
  if (shell.has_window(kWizardLabel))
    kes::ignore(shell.destroy_window(kWizardLabel), "a window already gone needs no destroying");
  win::quit_app(state);
  return json::Value(nullptr);
}

}  // namespace kes::lib
