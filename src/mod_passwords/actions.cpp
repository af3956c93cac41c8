/*
 * Offers to save logins that pages report and fills stored ones into pages. A report is checked
 * against the calling page's origin and kept as the one pending capture, and a prompt is posted to
 * the main thread; the prompt's answer fetches the capture by its nonce. A page load ages that
 * capture, then fills a single matching account, offers a choice among several, or starts the
 * monitor that watches for logins. A choice comes back through autofill_select, which fills it
 * after a real user press.
 */
#include "mod_passwords/actions.h"

#include <cstdio>
#include <utility>

#include "json/json.h"
#include "mod_passwords/popup.h"
#include "mod_passwords/scripts.h"
#include "mod_passwords/store.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "tab/tab.h"
#include "tab/tabs.h"
#include "util/js_literal.h"
#include "util/random.h"

namespace kes::mod_passwords::actions {

namespace {

constexpr std::string_view kSaveEnabled = "password.save.enabled";
constexpr std::string_view kAutofillEnabled = "password.autofill.enabled";

// Both switches are on by default, which also holds when the settings lock fails.
struct Switches {
  bool save = true;
  bool autofill = true;
};

Switches read_switches(app::AppState& state) {
  auto read = state.settings.with([](const json::Value& map) {
    return Switches{settings::get_bool(map, kSaveEnabled, true),
                    settings::get_bool(map, kAutofillEnabled, true)};
  });
  return read ? *read : Switches{};
}

// The browser window whose tab list holds `tab_id`.
std::optional<std::string> window_of_tab(app::AppState& state, std::string_view tab_id) {
  auto found = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    // Tabs in other kinds of window are passed over, so callers treat them like a tab that is
    // gone.
    for (const auto& w : windows) {
      if (!app::is_browser_window_label(w.label)) continue;
      for (const auto& t : w.tabs)
        if (t.id == tab_id) return std::optional<std::string>(w.label);
    }
    return std::optional<std::string>();
  });
  return found ? std::move(*found) : std::nullopt;
}

// The report's or the pick's own origin, when it is the calling page's too.
std::optional<std::string> sender_origin(std::string_view page_url, std::string_view url) {
  auto origin = store::origin_of(url);
  if (!origin) return std::nullopt;
  auto page = store::origin_of(page_url);
  // An address without an origin on either side is refused, just like two that differ.
  if (!page || *page != *origin) return std::nullopt;
  return origin;
}

void run_in_tab(std::string_view tab_id, std::string_view script) {
  tab::eval_in_tab(tab_id, script, platform::kAutofillWorld);
}

// The serial grows with each stored capture, so an equal number means no later one has been
// stored. A failed lock counts as outdated.
bool still_current(app::AppState& state, std::uint64_t serial) {
  auto current = state.autofill_state.with(
      [&](const app::AutofillState& slot) { return slot.serial == serial; });
  return current && *current;
}

}  // namespace

void autofill_report(app::AppState& state, std::string_view tab_id, std::string_view page_url,
                     std::string_view url, std::string_view username, std::string_view password) {
  // One of the two is enough: a password without a username is still offered.
  if (username.empty() && password.empty()) return;
  if (!read_switches(state).save) return;
  auto origin = sender_origin(page_url, url);
  if (!origin) return;
  if (store::is_never_save(state, *origin)) return;
  auto window = window_of_tab(state, tab_id);
  if (!window) return;

  records::PasswordSaveRequest request;
  std::uint64_t serial = 0;
  auto stored = state.autofill_state.with([&](app::AutofillState& slot) {
    // The same login reported again by the same tab keeps the stored capture and its nonce, so a
    // prompt already open stays valid and no second one appears.
    if (const auto& c = slot.capture; c && c->tab == tab_id && c->origin == *origin &&
                                      c->username == username && c->password == password)
      return false;
    std::string nonce = random_hex(16);
    bool exists = false;
    // When the entries cannot be listed, `exists` stays false and the login is presented as a new
    // one.
    if (auto entries = store::list_entries(state)) {
      for (const auto& e : *entries)
        if (e.origin == *origin && e.username == username) exists = true;
    }
    slot.capture =
        app::PendingCapture{std::string(tab_id),   nonce,           *origin, std::string(username),
                            std::string(password), std::string(url)};
    // Handed to the posted work as its own number. If captures 4 and 5 are stored before the main
    // thread gets there, the first prompt finds 5 instead of 4 and is dropped, and the second
    // opens.
    serial = ++slot.serial;
    request = records::PasswordSaveRequest{std::string(tab_id),   *window, *origin,
                                           std::string(username), exists,  nonce};
    return true;
  });
  if (!stored || !*stored) return;
  // The window work happens on the main thread, in the order the captures were stored: a prompt
  // whose capture has been replaced meanwhile is dropped there.
  kes::ignore(platform::shell().post([&state, serial, request = std::move(request)] {
    if (!still_current(state, serial)) return;
    popup::open_save_popup(state, request);
  }),
              "posting fails only once the loop has ended, when nothing is left to do");
}

std::optional<TakenCapture> take_pending_capture(app::AppState& state, std::string_view nonce) {
  auto taken = state.autofill_state.with([&](app::AutofillState& slot) {
    // A nonce from a replaced capture gets nothing and leaves the current one in place. A match
    // empties the slot, so a second call with the same nonce comes back empty.
    if (!slot.capture || slot.capture->nonce != nonce) return std::optional<TakenCapture>();
    app::PendingCapture c = std::move(*slot.capture);
    slot.capture.reset();
    return std::optional<TakenCapture>(TakenCapture{std::move(c.origin), std::move(c.username),
                                                    std::move(c.password), std::move(c.url)});
  });
  return taken ? std::move(*taken) : std::nullopt;
}

void discard_pending_capture(app::AppState& state, std::string_view tab_id) {
  kes::ignore(state.autofill_state.with([&](app::AutofillState& slot) {
    // The slot is shared by the tabs, so a capture from another tab has to stay.
    if (slot.capture && slot.capture->tab == tab_id) slot.capture.reset();
  }),
              "only a poisoned lock fails, and the state is past help then");
}

void on_page_load(app::AppState& state, std::string_view tab_id, std::string_view url) {
  const Switches on = read_switches(state);
  if (!on.save && !on.autofill) return;
  kes::ignore(state.autofill_state.with([&](app::AutofillState& slot) {
    if (!slot.capture || slot.capture->tab != tab_id) return;
    // Logging in usually loads a new page, so the first load after a capture merely marks it and
    // the prompt can still be answered. The second load in the same tab drops it. This runs before
    // the vault check, so captures age while the vault is locked too.
    if (!slot.capture->load_passed)
      slot.capture->load_passed = true;
    else
      slot.capture.reset();
  }),
              "only a poisoned lock fails, and the state is past help then");
  auto origin = store::origin_of(url);
  if (!origin) return;
  auto status = store::vault_status(state);
  // While the vault is not unlocked, the page gets neither a fill nor the monitor.
  if (!status || *status != "unlocked") return;
  if (on.autofill) {
    auto accounts = store::list_for_origin(state, *origin);
    // Both this branch and a successful fill return, so the monitor below is for pages where
    // nothing was filled or offered.
    if (accounts.size() >= 2) {
      run_in_tab(tab_id, chooser_script(*origin, accounts));
      return;
    }
    if (accounts.size() == 1) {
      auto entry = store::get_entry(state, accounts.front().id);
      // An entry that cannot be read, or is gone since the listing, falls through to the monitor.
      if (entry && *entry) {
        run_in_tab(tab_id, fill_script(*origin, (*entry)->username, (*entry)->password, false));
        store::touch_last_used(state, (*entry)->id);
        return;
      }
    }
  }
  if (on.save) run_in_tab(tab_id, password_monitor_script());
}

void autofill_select(app::AppState& state, std::string_view webview_label,
                     std::string_view page_url, std::string_view url, std::string_view username) {
  auto origin = sender_origin(page_url, url);
  if (!origin) return;
  // The label doubles as the tab id here; a view that is no browser tab is turned away.
  if (!window_of_tab(state, webview_label)) return;
  // Only a pick the user made: one real press, one fill.
  if (!platform::shell().take_user_activation(webview_label)) return;
  // Looked up after the press has been taken, so a username without an entry uses the press up,
  // while the refusals above do not.
  auto entry = store::find_by_origin_username(state, *origin, username);
  if (!entry) return;
  run_in_tab(webview_label, fill_script(*origin, entry->username, entry->password, true));
  store::touch_last_used(state, entry->id);
}

std::string_view password_monitor_script() {
  return scripts::monitor();
}

std::string fill_script(std::string_view origin, std::string_view username,
                        std::string_view password, bool force) {
  // Values go in as JavaScript literals, so a quote or backslash in a password stays part of its
  // string. __FORCE__ becomes a bare true or false: false for the fill on page load, true after a
  // user's pick.
  return kes::fill_placeholders(scripts::fill(), {{"__FORCE__", force ? "true" : "false"},
                                                  {"__ORIGIN__", js_string_literal(origin)},
                                                  {"__USER__", js_string_literal(username)},
                                                  {"__PASS__", js_string_literal(password)}});
}

std::string chooser_script(std::string_view origin,
                           const std::vector<records::PasswordSummary>& accounts) {
  json::Array names;
  names.reserve(accounts.size());
  // The page receives usernames alone; a password follows only when autofill_select fills the one
  // picked.
  for (const auto& a : accounts) names.push_back(json::Value(a.username));
  auto written = json::try_write(json::Value(std::move(names)));
  // If the names cannot be written as JSON, an empty list keeps the script valid.
  return kes::fill_placeholders(scripts::chooser(),
                                {{"__ORIGIN__", js_string_literal(origin)},
                                 {"__NAMES__", written ? std::move(*written) : std::string("[]")}});
}

}  // namespace kes::mod_passwords::actions
