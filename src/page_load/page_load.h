// The page-load driver: the handler of every tab web view's load events. It mirrors a load into
// the tab record and the chrome page (tab://loading, tab://url, tab://title), records "webview"
// visits, stops pages that keep reloading one address (tab://nav-loop), has the source of a
// page-source tab fetched once per marking, and reports a load that neither commits nor finishes
// within 30 seconds as a load failure.
//
// Runs on the main thread. The time-out is one timer of the runtime per start (no thread per
// load); the timer's check and removal happen under one hold of the load_starts lock, so an older
// start's timer never removes a newer start's entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "tab/tabs.h"

namespace kes::app {
class AppState;
}

namespace kes::page_load {

inline constexpr std::string_view kLoadTimeoutReason = "无法连接到服务器，加载超时或无响应";

// What the driver calls outside this module; start-up fills the slots whose owners exist, tests
// replace any of them. Empty slots do nothing (or answer no).
struct PageLoadHooks {
  // Milliseconds since the epoch (0 before it); empty: the system clock.
  std::function<std::uint64_t()> now_ms;
  // Runs `fn` once after `delay`; empty: runtime::run_after.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
  std::chrono::milliseconds load_timeout{30000};
  // Runs `fn` off the main thread; empty: runtime::spawn_blocking.
  std::function<void(std::function<void()> fn)> background;
  // The navigation-loop test: true when this start completes a loop.
  std::function<bool(app::AppState&, std::string_view tab_id, std::string_view url)>
      detect_nav_loop;
  // Fetches the source of a page-source tab once its page has finished loading.
  std::function<void(std::string_view tab_id)> capture_after_load;
  // The password vault's look at a finished page.
  std::function<void(app::AppState&, std::string_view tab_id, std::string_view url)>
      password_on_page_load;
};
void set_page_load_hooks(PageLoadHooks hooks);
PageLoadHooks page_load_hooks();

// One load event of the tab `tab_id` of the window `window_label`. Started and Redirected are
// starts (a redirect reports its new address); Committed ends the load's time-out; Finished is
// the finish. Whenever an event names another address than the one the tab's page was last sent
// to or reported at, the tab follows it: the address shown, the title, the tab's own history
// (a history step moves its index instead) and the visit. A start that names the address the tab
// already has changes nothing shown, so a load that turns into a download leaves the tab as it
// was.
void on_page_load(app::AppState& state, const std::string& window_label, const std::string& tab_id,
                  const platform::LoadEvent& event);

// The engine could not load a tab's page: unless the load was superseded, the connection check
// runs on the address in the background, and when it finds the server unreachable (and the tab
// started no newer load meanwhile) the tab becomes its error page with the check's findings.
void on_load_failed(const std::string& tab_id, const platform::LoadFailure& failure);

// The time-out of the start at `start_ms`: reports the load as failed when it is still the tab's
// newest start and has neither committed nor finished.
void load_timeout_watch(app::AppState& state, std::uint64_t start_ms, const std::string& tab_id);

// Drops everything kept about a closing tab's loads and downloads: its load_starts entry, its
// download answers, and its held downloads (cancelled).
void forget_tab_loads(app::AppState& state, std::string_view tab_id);

// The driver and the download handler as the tab model's web-view slots (app::set_tab_webview_slots
// plugs them into every tab web view built from then on).
app::TabWebViewSlots tab_load_slots();

}  // namespace kes::page_load
