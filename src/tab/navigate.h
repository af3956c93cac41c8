// Moving an existing tab to new address text, its steps back and forward through its own history
// and its reload.
//
// Threads: everything here runs on the main thread. The connection check of a web address runs
// on the blocking pool; its outcome comes back to the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "page_load/load_failure.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::tab {

// Whether a navigation enters the tab's own history (typed navigation) or steps through it.
enum class RecordVisit { Yes, No };

// Resolves `text` (with `default_scheme` for text without one) and moves the tab there: the
// record changes (loading true), tab://title, tab://favicon and tab://url go to the window, a
// "user" visit is recorded when asked, then the web view is navigated, hidden, destroyed or
// built. A web address is first checked for reachability on the blocking pool; the web view steps
// follow on the main thread unless the check failed (a load failure of the tab) or a newer
// navigation of the tab came meanwhile.
//
// Answers false when the text is no address (nothing changed), true when handled, or the error
// of a web-view step that ran at once (the record already holds the new address; its loading has
// ended).
Result<bool> navigate_tab(app::AppState& state, std::string_view window_label,
                          std::string_view tab_id, std::string_view text,
                          std::string_view default_scheme, RecordVisit record);

// The steps through the tab's own history. Between two web pages the page's own history moves
// and the index moves by one at once; otherwise the tab is navigated to the entry. Ends and
// unknown tabs do nothing.
Result<void> go_back(app::AppState& state, std::string_view tab_id);
Result<void> go_forward(app::AppState& state, std::string_view tab_id);

enum class ReloadKind { Normal, Hard };
// A hard reload, or any reload of a file:// page, bypasses the cache; a tab without a web view
// does nothing. Only a failed plain reload is an error.
Result<void> reload_tab(app::AppState& state, std::string_view tab_id, ReloadKind kind);

// The connection check of web addresses before a tab web view is pointed at them. `classify`
// runs on the blocking pool and answers the failure's details (none: reachable); `report` runs
// on the main thread with the tab and those details. Empty members stand for
// page_load::classify_network_error and page_load::load_failure_details.
struct ConnectionCheck {
  std::function<std::optional<page_load::LoadFailureDetails>(const std::string& target)> classify;
  std::function<void(app::AppState& state, const std::string& window_label,
                     const std::string& tab_id, const page_load::LoadFailureDetails& failure)>
      report;
};
void set_connection_check(ConnectionCheck check);

}  // namespace kes::tab
