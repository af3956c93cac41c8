/*
 * Applies page reports to the tab model and tells the chrome of the tab's window what changed. The
 * two report functions work from a copy of the tab taken under the windows lock; comparing the
 * report with that copy decides whether anything is written or emitted, so repeated reports cause
 * no events. The history search needs no tab and goes to the active browser window.
 */
#include "webview/reports.h"

#include <vector>

#include "events/events.h"
#include "logger/logger.h"
#include "mod_history/store.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "url/url.h"
#include "url_pipeline/url_pipeline.h"
#include "win/win.h"

namespace kes::webview {
namespace {

// A tab together with its window's label, held by value so that it stays valid after the windows
// lock is released.
struct TabCopy {
  std::string window;
  records::Tab tab;
};

// Searches every window's tabs under the lock. A failed lock and an unknown tab both come back as
// nullopt, so callers need one check only.
std::optional<TabCopy> find_tab(app::AppState& state, std::string_view tab_id) {
  auto found =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<TabCopy> {
        for (const auto& w : windows)
          for (const auto& t : w.tabs)
            if (t.id == tab_id) return TabCopy{w.label, t};
        return std::nullopt;
      });
  return found ? std::move(*found) : std::nullopt;
}

// A text shorter than the prefix is handled too: substr stops at the end of the text and the
// comparison fails.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Only web and image-data icons reach the chrome page.
std::optional<std::string> usable_icon(std::string_view favicon) {
  if (starts_with(favicon, "http:") || starts_with(favicon, "https:") ||
      starts_with(favicon, "data:image/"))
    return std::string(favicon);
  return std::nullopt;
}

// The length is checked after the prefix and includes it; data of exactly kMaxIconDataChars is
// still accepted.
std::optional<std::string> usable_icon_data(std::optional<std::string> data) {
  if (!data || !starts_with(*data, "data:image/") || data->size() > kMaxIconDataChars)
    return std::nullopt;
  return data;
}

json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// Parsing both sides evens out spelling, so an upper-case host equals its lower-case form. An
// address that does not parse equals nothing, not even itself.
bool same_address(std::string_view a, std::string_view b) {
  auto pa = url::parse(a);
  auto pb = url::parse(b);
  return pa && pb && pa->href() == pb->href();
}

}  // namespace

void report_nav(app::AppState& state, std::string_view tab_id, std::string_view url) {
  // Only the document the web view shows may report where it went.
  auto current = platform::shell().webview_url(tab_id);
  // A report can arrive after the web view has moved on; without this check the old document's
  // address would enter the history.
  if (!current || !same_address(url, *current)) return;
  auto found = find_tab(state, tab_id);
  if (!found) return;
  std::string display = url_pipeline::display_url(url).value_or(std::string(url));
  const auto& history = found->tab.tab_history;
  // The comparison uses the display form because that is what record_history is given below.
  if (!history.empty() && history.back().url == display) return;
  app::record_history(state, found->window, tab_id, display, records::NavKind::PagePush,
                      std::nullopt);
}

void report_meta(app::AppState& state, std::string_view tab_id, std::string_view title,
                 std::string_view favicon, std::optional<std::string> favicon_data) {
  auto found = find_tab(state, tab_id);
  if (!found) return;
  const records::Tab& tab = found->tab;
  const std::string& window = found->window;
  // Returning here leaves the title and icon of a page-source tab as they are, whatever the page
  // reports.
  if (starts_with(tab.url, "view-source:")) return;

  if (!title.empty() && title != tab.title) {
    (void)app::change_tab(state, window, tab_id, app::tab_change::title_report(std::string(title)));
    if (starts_with(tab.url, "http://") || starts_with(tab.url, "https://")) {
      auto updated = mod_history::store::update_title(state, tab.url, title);
      if (!updated) logger::error("[history] 更新标题失败: " + updated.error());
    }
    json::Object payload;
    payload.set("id", json::Value(std::string(tab_id)));
    payload.set("title", json::Value(std::string(title)));
    events::emit("tab://title", events::Target::window(std::string(window)),
                 json::Value(std::move(payload)));
  }

  // Data that fails the check becomes absent, which does not stop the icon address from being
  // handled below.
  std::optional<std::string> data = usable_icon_data(std::move(favicon_data));
  // Pages of local files cannot change their icon.
  std::optional<std::string> icon =
      starts_with(tab.url, "file://") ? tab.favicon : usable_icon(favicon);
  json::Object payload;
  // A changed icon replaces address and data together, with null sent for a missing part, so data
  // of the former icon cannot stay beside the new address.
  if (icon != tab.favicon) {
    (void)app::change_tab(state, window, tab_id, app::tab_change::icon_report(icon, data));
    payload.set("favicon", nullable(icon));
    payload.set("favicon_data", nullable(data));
  } else if (data && data != tab.favicon_data) {
    (void)app::change_tab(state, window, tab_id, app::tab_change::icon_data_report(*data));
    // Only the data is new here, but the unchanged address goes along so that the event has the
    // same fields in both cases.
    payload.set("favicon", nullable(tab.favicon));
    payload.set("favicon_data", json::Value(*data));
  } else {
    // Nothing about the icon changed, so no event is sent; a title event may already have gone out
    // above.
    return;
  }
  payload.set("id", json::Value(std::string(tab_id)));
  events::emit("tab://favicon", events::Target::window(std::string(window)),
               json::Value(std::move(payload)));
}

void open_history_search(app::AppState& state) {
  auto window = win::active_browser_window(state);
  if (!window) return;
  json::Object payload;
  payload.set("focusSearch", json::Value(true));
  payload.set("panel", json::Value(std::string("history")));
  events::emit("tab://sidebar-open", events::Target::window(std::string(*window)),
               json::Value(std::move(payload)));
}

}  // namespace kes::webview
