// The vault in web pages: the save prompt's one pending capture, bound to its prompt by a nonce;
// the page-load look at a finished page (account chooser, fill or submit monitor); the fill of a
// chosen account; and the three page scripts, which run in the tab's kes-autofill script world
// (platform::kAutofillWorld), where the page's own scripts cannot reach them.
//
// Everything here is silent: nothing is reported, logged or shown but the prompt. The password
// of a capture stays in AppState.autofill_state until an answer takes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "records/password.h"

namespace kes::mod_passwords::actions {

// What an answer takes out of the slot (the tab and the nonce stay behind).
struct TakenCapture {
  std::string origin;
  std::string username;
  std::string password;
  std::optional<std::string> url;
};

// A login submitted in the tab `tab_id` whose page is at `page_url` (the caller's page as the
// bridge saw it). Stops silently unless: a user name or password is given, saving is on, `url`
// has an origin equal to the page's, the origin is not on the never-save list, and the tab
// belongs to a browser window. The same login as the waiting one changes nothing; any other
// replaces it with a fresh nonce, and the prompt is posted to the main thread.
void autofill_report(app::AppState& state, std::string_view tab_id, std::string_view page_url,
                     std::string_view url, std::string_view username, std::string_view password);

// The capture whose nonce is exactly `nonce`, taken out of the slot; otherwise none and the slot
// stays as it was.
std::optional<TakenCapture> take_pending_capture(app::AppState& state, std::string_view nonce);
// Empties the slot when its capture comes from `tab_id`.
void discard_pending_capture(app::AppState& state, std::string_view tab_id);

// The tab's page finished loading: drops the tab's older capture and, while the vault is
// unlocked, hands the tab the chooser (two or more accounts), the fill (one, then touched) or the
// monitor. The load that a submission itself started keeps the capture it reported.
void on_page_load(app::AppState& state, std::string_view tab_id, std::string_view url);

// The account chooser's pick: fills the newest entry of the page's origin and that user name,
// forced, once per real press of the user in that web view; otherwise nothing.
void autofill_select(app::AppState& state, std::string_view webview_label,
                     std::string_view page_url, std::string_view url, std::string_view username);

// ---- The page scripts ------------------------------------------------------------------------

// The submit monitor, as it is handed to the tab.
std::string_view password_monitor_script();
// PASSWORD_FILL_SCRIPT for `origin`: it does nothing on a page of another origin.
std::string fill_script(std::string_view origin, std::string_view username,
                        std::string_view password, bool force);
// ACCOUNT_CHOOSER_SCRIPT for `origin` with the accounts' user names, in list order.
std::string chooser_script(std::string_view origin,
                           const std::vector<records::PasswordSummary>& accounts);

}  // namespace kes::mod_passwords::actions
