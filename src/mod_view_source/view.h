// Page-source requests: capturing a tab's page text in mode "source" (the bytes the page was built
// from) or "dom" (the live document's markup) into the cache under the tab's id, and telling the
// tab's window with tab://view-source-ready or tab://view-source-failed.
//
// Mode "source" reads the engine's main resource: no second request, no extra cookies. Only when
// the engine has none for the view does the capture script run in the page; each run carries a
// fresh token and only the first report with the tab's pending token is taken.
//
// Commands, reports and result callbacks run on the main thread; the window list's lock is held
// only while a label or an address is copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "util/result.h"

namespace kes::mod_view_source {

inline constexpr std::string_view kModeSource = "source";
inline constexpr std::string_view kModeDom = "dom";
inline constexpr std::string_view kSourcePrefix = "view-source:";
inline constexpr std::string_view kReadyEvent = "tab://view-source-ready";
inline constexpr std::string_view kFailedEvent = "tab://view-source-failed";

// The capture script: a function expression taking the capture's token; run as
// PAGE_SOURCE_SCRIPT + "(" + token as a JS string + ")". It leaves no globals behind and stops
// silently when the page has no bridge.
extern const std::string_view PAGE_SOURCE_SCRIPT;
std::string page_source_script_call(std::string_view token);

bool is_web_address(std::string_view address);
bool is_page_source_address(std::string_view address);

Result<void> request_page_source(app::AppState& state, std::string_view window_label,
                                 std::string_view tab_id);
Result<void> request_dom_source(app::AppState& state, std::string_view window_label,
                                std::string_view tab_id);
Result<void> refetch_source(app::AppState& state, std::string_view tab_id, std::string_view url);

// What page_report_source carries.
struct PageSourceReport {
  std::optional<std::string> url;  // never used: the tab's own address is stored
  std::optional<std::string> html;
  bool failed = false;
  std::optional<std::string> reason;
  std::optional<std::string> token;
};
void accept_page_source(app::AppState& state, std::string_view tab_id, PageSourceReport report);

// The result of the DOM evaluation (its value as JSON text, or the engine's error).
void accept_dom_source(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                       std::string_view address, Result<std::string> result);

// Takes the tab's source mark: true once per mark.
bool is_source_tab(app::AppState& state, std::string_view tab_id);

// For the page-load driver after each finished load: takes the tab's mark and, when there was
// one, captures the tab in mode "source". Failures to start the capture are ignored.
void capture_after_load(app::AppState& state, std::string_view tab_id);
void capture_after_load(std::string_view tab_id);

}  // namespace kes::mod_view_source
