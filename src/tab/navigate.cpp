/*
 * Moves a tab to a new address and keeps its record, the window's chrome and its web view in step.
 * navigate_tab resolves the text, changes the record, emits the events and then branches by route:
 * built-in pages drop the web view, source views load at once, and web addresses wait for a
 * connection check. The check leaves the main thread and returns by a posted task, so a numbered
 * generation per tab decides whether its outcome still counts. Back and forward either move the
 * page's own history or go through navigate_tab again without recording a visit.
 */
#include "tab/navigate.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "events/events.h"
#include "logger/logger.h"
#include "page_load/netcheck.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "tab/pages.h"
#include "tab/tab.h"
#include "tab/tabs.h"
#include "url/url.h"
#include "url_pipeline/url_pipeline.h"

namespace kes::tab {
namespace {

using url_pipeline::RouteKind;

// Guards check_slot; both are function-local statics, so they are built on first use whatever the
// order of static initialisation elsewhere.
std::mutex& check_mutex() {
  static std::mutex m;
  return m;
}
ConnectionCheck& check_slot() {
  static ConnectionCheck c;
  return c;
}

// Copies the installed check under the lock and fills each empty member separately, so a caller
// may replace just one of the two. The functions are called later without the lock, and a check
// already under way keeps its copy when another is installed.
ConnectionCheck current_check() {
  ConnectionCheck check;
  {
    std::lock_guard lock(check_mutex());
    check = check_slot();
  }
  if (!check.classify)
    check.classify = [](const std::string& target) {
      return page_load::classify_network_error(target);
    };
  if (!check.report) {
    check.report = [](app::AppState& state, const std::string&, const std::string& tab_id,
                      const page_load::LoadFailureDetails& failure) {
      page_load::load_failure_details(state, tab_id, failure);
    };
  }
  return check;
}

// The newest navigation of each tab: a connection check whose navigation is no longer the
// newest is dropped when it comes back.
std::mutex& generation_mutex() {
  // Guards both the generations map and the counter inside next_generation.
  static std::mutex m;
  return m;
}
std::map<std::string, std::uint64_t>& generations() {
  static std::map<std::string, std::uint64_t> g;
  return g;
}
// One counter serves all tabs, so a number is not handed out twice and an old check cannot match a
// later navigation. If a tab gets 4 and then 5, the check holding 4 finds 5 in the map and is
// dropped.
std::uint64_t next_generation(std::string_view tab_id) {
  static std::uint64_t counter = 0;
  std::lock_guard lock(generation_mutex());
  auto& slot = generations()[std::string(tab_id)];
  slot = ++counter;
  return slot;
}
// True when `generation` is still the tab's newest navigation; it is then forgotten.
bool take_generation(const std::string& tab_id, std::uint64_t generation) {
  std::lock_guard lock(generation_mutex());
  auto it = generations().find(tab_id);
  // On a mismatch the entry stays, because it belongs to the newer navigation, whose own check
  // still has to take it.
  if (it == generations().end() || it->second != generation) return false;
  generations().erase(it);
  return true;
}

// The tab must be in the window named by the label; the same id in another window does not count.
// A failed lock also answers false.
bool tab_in_window(app::AppState& state, std::string_view window_label, std::string_view tab_id) {
  auto found = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != window_label) continue;
      for (const auto& t : w.tabs)
        if (t.id == tab_id) return true;
      return false;
    }
    return false;
  });
  return found && *found;
}

// A navigation that failed after the record changed is no longer loading.
void end_loading(app::AppState& state, const std::string& window_label, const std::string& tab_id) {
  (void)app::change_tab(state, window_label, tab_id, app::tab_change::load_end());
  json::Object payload;
  payload.set("id", json::Value(tab_id));
  payload.set("loading", json::Value(false));
  events::emit("tab://loading", events::Target::window(std::string(window_label)),
               json::Value(std::move(payload)));
}

// Points the tab's web view at the target (Source and WebView routes), or builds the view when
// the tab has none.
Result<void> webview_steps(app::AppState& state, const std::string& window_label,
                           const std::string& tab_id, const std::string& target, RouteKind route) {
  auto& shell = platform::shell();
  // Without a web view the work is only started here and success is returned at once. A failed
  // build is therefore not reported to the caller; it ends the tab's loading state through a task
  // posted to the main thread.
  if (!shell.has_webview(tab_id)) {
    bool show = route == RouteKind::WebView;
    // The strings are copied into the task because it outlives this call; state is held by
    // reference and must live until the task has run.
    runtime::spawn([&state, window_label, tab_id, target, show] {
      if (lazy_build_webview(state, window_label, tab_id, target, show)) return;
      kes::ignore(platform::shell().post(
                      [&state, window_label, tab_id] { end_loading(state, window_label, tab_id); }),
                  "posting fails only once the loop has ended, when nothing is left to do");
    });
    return {};
  }
  // A source address carries a prefix that is not part of the page's own address, so it is cut off
  // before parsing and the web view loads the page behind it.
  std::string_view address = target;
  if (address.substr(0, url_pipeline::kSourcePrefix.size()) == url_pipeline::kSourcePrefix)
    address.remove_prefix(url_pipeline::kSourcePrefix.size());
  auto parsed = url::parse(address);
  if (!parsed) {
    // The record was set to loading before this function ran, so each early error return must end
    // that first or the tab would go on showing as loading.
    end_loading(state, window_label, tab_id);
    return fail(std::move(parsed).error());
  }
  if (auto navigated = shell.navigate(tab_id, parsed->href()); !navigated) {
    end_loading(state, window_label, tab_id);
    return navigated;
  }
  // A source view loads its page out of sight. A web page is shown only when its tab is the active
  // one, otherwise a navigation in a background tab would bring its view up over the tab in use.
  if (route == RouteKind::Source)
    kes::ignore(shell.hide_webview(tab_id), "the web view may have closed meanwhile");
  else if (is_active_tab(state, window_label, tab_id))
    kes::ignore(shell.show_webview(tab_id), "the web view may have closed meanwhile");
  return {};
}

// Checks a web address on the blocking pool, then applies the outcome on the main thread unless
// a newer navigation of the tab came meanwhile.
void check_then_load(app::AppState& state, ConnectionCheck check, std::string window_label,
                     std::string tab_id, std::string target, std::uint64_t generation) {
  runtime::spawn_blocking([&state, check = std::move(check), window_label = std::move(window_label),
                           tab_id = std::move(tab_id), target = std::move(target), generation] {
    // May wait on the network, which is why it runs on the blocking pool and not on the main
    // thread.
    std::optional<page_load::LoadFailureDetails> failure = check.classify(target);
    kes::ignore(platform::shell().post([&state, report = check.report, window_label, tab_id, target,
                                        generation, failure = std::move(failure)] {
      // Taking the generation comes first, so a stale outcome neither reports a failure nor
      // touches the web view. Navigations start on the main thread too, so no newer one can slip
      // in between this test and the steps below.
      if (!take_generation(tab_id, generation)) return;
      if (failure) {
        report(state, window_label, tab_id, *failure);
        return;
      }
      auto loaded = webview_steps(state, window_label, tab_id, target, RouteKind::WebView);
      // navigate_tab has already answered true by now, so an error here has no caller to go to and
      // is logged, with any user name and password cut from the address.
      if (!loaded) {
        logger::error("[navigate] tab=" + tab_id + " url=" + address_for_log(target) +
                      " → 打开失败: " + loaded.error());
      }
    }),
                "posting fails only once the loop has ended, when nothing is left to do");
  });
}

}  // namespace

// Affects navigations started afterwards. Passing a ConnectionCheck with empty members brings the
// defaults back.
void set_connection_check(ConnectionCheck check) {
  std::lock_guard lock(check_mutex());
  check_slot() = std::move(check);
}

Result<bool> navigate_tab(app::AppState& state, std::string_view window_label,
                          std::string_view tab_id, std::string_view text,
                          std::string_view default_scheme, RecordVisit record) {
  // Both early exits come before any change, so false means that the record, the events and any
  // pending check are untouched. A tab that is not in the given window ends here as well.
  if (!tab_in_window(state, window_label, tab_id)) return false;
  url_pipeline::ResolvedInput resolved = url_pipeline::resolve_input(state, text, default_scheme);
  if (!resolved.resolved) return false;

  // The fallback list is needed twice: get_string uses it when the setting gives no value, and the
  // conditional below uses it when the settings could not be read at all.
  auto formats = state.settings.with([](json::Value& map) {
    return settings::get_string(map, "dogfood.image.formats", "jpg png gif webp");
  });
  std::optional<std::string> favicon =
      file_favicon(resolved.url, resolved.page_kind,
                   formats ? std::string_view(*formats) : std::string_view("jpg png gif webp"));
  std::string title = title_for_url(resolved.url);
  const std::string window(window_label);
  const std::string id(tab_id);
  // From here on any check still running for this tab is stale, whatever the new route is. The
  // number is taken before the record changes, so an old outcome cannot be applied to the new
  // address.
  std::uint64_t generation = next_generation(id);

  (void)app::change_tab(
      state, window, id,
      app::tab_change::navigation(
          {resolved.url, resolved.target, resolved.page_kind, resolved.plugin_id, title, favicon}));
  {
    json::Object payload;
    payload.set("id", json::Value(id));
    payload.set("title", json::Value(title));
    events::emit("tab://title", events::Target::window(std::string(window)),
                 json::Value(std::move(payload)));
  }
  {
    json::Object payload;
    // A missing icon is sent as null, as favicon_data is, so the window drops the previous page's
    // icon instead of keeping it.
    payload.set("favicon", favicon ? json::Value(*favicon) : json::Value());
    payload.set("favicon_data", json::Value());
    payload.set("id", json::Value(id));
    events::emit("tab://favicon", events::Target::window(std::string(window)),
                 json::Value(std::move(payload)));
  }
  {
    json::Object payload;
    payload.set("id", json::Value(id));
    payload.set("page_kind", json::Value(resolved.page_kind));
    payload.set("plugin_id", json::Value(resolved.plugin_id));
    payload.set("url", json::Value(resolved.url));
    events::emit("tab://url", events::Target::window(std::string(window)),
                 json::Value(std::move(payload)));
  }
  // Steps through the history pass No, since recording them would add a new entry for an address
  // the history already holds.
  if (record == RecordVisit::Yes)
    app::record_history(state, window, id, resolved.url, records::NavKind::User, title);

  // A typed address hands the keyboard to its page once the page commits, as in every browser.
  if (record == RecordVisit::Yes && resolved.route != RouteKind::Internal)
    kes::ignore(state.focus_on_commit.with([&](std::set<std::string>& ids) { ids.insert(id); }),
                "only a poisoned lock fails, and the state is past help then");

  // Only the Source route writes this; the Internal route ignores its errors and the WebView route
  // gets its outcome after this function has returned.
  Result<void> outcome;
  auto& shell = platform::shell();
  switch (resolved.route) {
    case RouteKind::Internal:
      // A built-in page is drawn by the chrome page, so the tab's web view is removed and the
      // inset stored for the tab goes with it. A later web address then builds a fresh view in
      // webview_steps.
      if (shell.has_webview(id))
        kes::ignore(shell.destroy_webview(id), "a web view already gone needs no destroying");
      kes::ignore(
          state.tab_insets.with([&](std::map<std::string, double>& insets) { insets.erase(id); }),
          "only a poisoned lock fails, and the state is past help then");
      break;
    case RouteKind::Source:
      kes::ignore(state.view_source_views.with([&](std::set<std::string>& ids) { ids.insert(id); }),
                  "only a poisoned lock fails, and the state is past help then");
      outcome = webview_steps(state, window, id, resolved.target, RouteKind::Source);
      break;
    case RouteKind::WebView:
      check_then_load(state, current_check(), window, id, resolved.target, generation);
      break;
  }
  // No check will come back for these routes, so the number is forgotten here; otherwise the map
  // would keep an entry for the tab.
  if (resolved.route != RouteKind::WebView) (void)take_generation(id, generation);
  app::update_view_source_menu_item(state, window);
  if (!outcome) return fail(std::move(outcome).error());
  return true;
}

namespace {

enum class Step { Back, Forward };

// Finds the neighbouring history entry and picks one of two ways to reach it. A tab that is in no
// window, or that stands at the end of its history, gives success with nothing done.
Result<void> step(app::AppState& state, std::string_view tab_id, Step direction) {
  auto window = window_label_of_tab(state, tab_id);
  if (!window) return {};
  // Holds copies of the address and index, so nothing refers into the windows list after the
  // callback ends; navigate_tab reads that list again.
  struct Entry {
    std::string url;
    std::uint64_t index = 0;
  };
  auto entry =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<Entry> {
        for (const auto& w : windows) {
          if (w.label != *window) continue;
          for (const auto& t : w.tabs) {
            if (t.id != tab_id) continue;
            std::uint64_t i = t.tab_history_index;
            if (direction == Step::Back) {
              // With three entries and index 2, back leads to index 1 and forward stops because 3
              // >= 3. The second test keeps i - 1 inside the list should the index lie beyond its
              // end.
              if (i == 0 || i > t.tab_history.size()) return std::nullopt;
              return Entry{t.tab_history[i - 1].url, i - 1};
            }
            if (i + 1 >= t.tab_history.size()) return std::nullopt;
            return Entry{t.tab_history[i + 1].url, i + 1};
          }
        }
        return std::nullopt;
      });
  // The outer value is missing when the list could not be read, the inner one when there is no
  // entry to go to.
  if (!entry || !*entry) return {};
  const Entry& to = **entry;

  auto& shell = platform::shell();
  // Both conditions are needed: without a web view there is no page history to move, and a
  // built-in page is not part of that history.
  if (shell.has_webview(tab_id) &&
      url_pipeline::route_url(state, to.url).route != RouteKind::Internal) {
    // Between web pages the page's own history moves; the load that follows finds the entry
    // already current and records no visit, so the forward entries survive.
    kes::ignore(
        shell.eval(tab_id, direction == Step::Back ? "history.back();" : "history.forward();"),
        "the web view may have closed meanwhile");
    (void)app::change_tab(state, *window, tab_id, app::tab_change::history_step(to.index));
    return {};
  }
  // Here the whole navigation runs again, so the index is moved only afterwards and only when
  // navigate_tab reported no error.
  auto navigated = navigate_tab(state, *window, tab_id, to.url, "https", RecordVisit::No);
  if (!navigated) return fail(std::move(navigated).error());
  (void)app::change_tab(state, *window, tab_id, app::tab_change::history_step(to.index));
  return {};
}

}  // namespace

Result<void> go_back(app::AppState& state, std::string_view tab_id) {
  return step(state, tab_id, Step::Back);
}

Result<void> go_forward(app::AppState& state, std::string_view tab_id) {
  return step(state, tab_id, Step::Forward);
}

Result<void> reload_tab(app::AppState& state, std::string_view tab_id, ReloadKind kind) {
  auto& shell = platform::shell();
  if (!shell.has_webview(tab_id)) return {};
  if (kind == ReloadKind::Hard) {
    kes::ignore(shell.reload(tab_id, platform::ReloadMode::BypassCache),
                "the web view may have closed meanwhile");
    return {};
  }
  auto url = app::tab_url(state, tab_id);
  // The prefix is 7 characters long; substr clamps, so a shorter address simply compares unequal.
  if (url && url->substr(0, 7) == "file://") {
    kes::ignore(shell.reload(tab_id, platform::ReloadMode::BypassCache),
                "the web view may have closed meanwhile");
    return {};
  }
  return shell.reload(tab_id, platform::ReloadMode::Normal);
}

}  // namespace kes::tab
