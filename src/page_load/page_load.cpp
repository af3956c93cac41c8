#include "page_load/page_load.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "mod_downloads/requests.h"
#include "page_load/load_failure.h"
#include "page_load/netcheck.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "tab/pages.h"
#include "tab/tab.h"
#include "tab/tabs.h"
#include "url/url.h"
#include "url_pipeline/url_pipeline.h"

namespace kes::page_load {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
PageLoadHooks& installed_hooks() {
  static PageLoadHooks h;
  return h;
}

// How many loads each tab has started: a failure is reported only while no newer load began.
struct LoadSerials {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> by_tab;
  std::uint64_t bump(const std::string& tab_id) {
    std::lock_guard lock(mutex);
    return ++by_tab[tab_id];
  }
  std::uint64_t of(std::string_view tab_id) {
    std::lock_guard lock(mutex);
    auto it = by_tab.find(tab_id);
    return it == by_tab.end() ? 0 : it->second;
  }
  void forget(std::string_view tab_id) {
    std::lock_guard lock(mutex);
    if (auto it = by_tab.find(tab_id); it != by_tab.end()) by_tab.erase(it);
  }
};
LoadSerials& load_serials() {
  static auto* serials = new LoadSerials;
  return *serials;
}

std::uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::Value id_payload(const std::string& tab_id) {
  json::Object o;
  o.set("id", json::Value(tab_id));
  return json::Value(std::move(o));
}

void emit_loading(const std::string& window_label, const std::string& tab_id, bool loading) {
  json::Value p = id_payload(tab_id);
  p["loading"] = json::Value(loading);
  events::emit("tab://loading", events::Target::window(std::string(window_label)), std::move(p));
}

// "https://a.b" and "https://a.b/" are one address.
bool same_address(std::string_view reported, std::string_view inner) {
  if (reported == inner) return true;
  if (inner.empty()) return false;
  auto a = url::parse(reported);
  auto b = url::parse(inner);
  return a && b && a->href() == b->href();
}

struct TabView {
  bool found = false;
  std::string url;
  std::string inner_url;
};

TabView copy_tab(app::AppState& state, std::string_view window_label, std::string_view tab_id) {
  auto copied = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    TabView v;
    for (const auto& w : windows) {
      if (w.label != window_label) continue;
      for (const auto& t : w.tabs) {
        if (t.id != tab_id) continue;
        v.found = true;
        v.url = t.url;
        v.inner_url = t.inner_url;
        return v;
      }
      return v;
    }
    return v;
  });
  return copied ? *copied : TabView{};
}

// The commit of an address-bar navigation moves the keyboard focus to its page, unless the tab
// went to the background meanwhile.
void focus_committed_page(app::AppState& state, const std::string& window_label,
                          const std::string& tab_id) {
  auto marked =
      state.focus_on_commit.with([&](std::set<std::string>& ids) { return ids.erase(tab_id) > 0; });
  if (!marked || !*marked) return;
  if (active_tab_id(state, window_label) != tab_id) return;
  if (auto* shell = platform::current_shell())
    kes::ignore(shell->focus_webview(tab_id), "the web view may have closed meanwhile");
}

// The position of the tab's own history that a load of `shown` lands on: the entry at the index
// when it already names `shown`; for a step through the page's session history, the nearest
// entry naming it (Back and Forward of the page itself, history.go). Moves the index there.
// Answers false when the load is a new entry.
bool land_in_tab_history(app::AppState& state, const std::string& window_label,
                         const std::string& tab_id, const std::string& shown,
                         platform::LoadCause cause) {
  bool landed = false;
  (void)change_tab(state, window_label, tab_id, [&](records::Tab& t) {
    const std::size_t n = t.tab_history.size();
    if (n == 0) return;
    const std::size_t i = std::min<std::size_t>(t.tab_history_index, n - 1);
    if (t.tab_history[i].url == shown) {
      landed = true;
      return;
    }
    if (cause != platform::LoadCause::HistoryStep) return;
    for (std::size_t d = 1; d < n && !landed; ++d) {
      if (d <= i && t.tab_history[i - d].url == shown) {
        t.tab_history_index = i - d;
        landed = true;
      } else if (i + d < n && t.tab_history[i + d].url == shown) {
        t.tab_history_index = i + d;
        landed = true;
      }
    }
  });
  return landed;
}

// The tab's page goes to `u`, an address the tab did not have: the address shown, the tab record,
// the tab's own history and the visit follow it.
void follow_address(app::AppState& state, const std::string& window_label,
                    const std::string& tab_id, const std::string& u, platform::LoadCause cause) {
  const std::string shown = url_pipeline::display_url(u).value_or(u);
  json::Value url_payload = id_payload(tab_id);
  url_payload["url"] = json::Value(shown);
  events::emit("tab://url", events::Target::window(std::string(window_label)),
               std::move(url_payload));

  (void)change_tab(state, window_label, tab_id, app::tab_change::load_start(u, shown));
  if (!land_in_tab_history(state, window_label, tab_id, shown, cause))
    record_history(state, window_label, tab_id, shown, records::NavKind::Webview, std::nullopt);

  json::Value title_payload = id_payload(tab_id);
  title_payload["title"] = json::Value(tab::title_for_url(shown));
  events::emit("tab://title", events::Target::window(std::string(window_label)),
               std::move(title_payload));
}

bool is_source_tab(const TabView& tab) {
  return tab.found && tab.url.size() >= 12 && tab.url.starts_with("view-source:");
}

void load_started(app::AppState& state, const PageLoadHooks& hooks, const std::string& window_label,
                  const std::string& tab_id, const platform::LoadEvent& event) {
  const std::string& u = event.url;
  // The engine's own page for a failure is no newer load: the failure's check still applies.
  if (event.stage == platform::LoadStage::Started && event.cause != platform::LoadCause::ErrorPage)
    load_serials().bump(tab_id);
  const std::uint64_t start = hooks.now_ms ? hooks.now_ms() : system_now_ms();
  kes::ignore(state.load_starts.with(
                  [&](std::map<std::string, std::uint64_t>& starts) { starts[tab_id] = start; }),
              "only a poisoned lock fails, and the state is past help then");
  auto watch = [start, tab_id] { load_timeout_watch(app::app_state(), start, tab_id); };
  if (hooks.schedule)
    hooks.schedule(hooks.load_timeout, std::move(watch));
  else
    (void)runtime::run_after(hooks.load_timeout, std::move(watch));

  TabView before = copy_tab(state, window_label, tab_id);
  if (is_source_tab(before) || u.empty() || u == "about:blank") {
    emit_loading(window_label, tab_id, true);
    return;
  }
  if (hooks.detect_nav_loop && hooks.detect_nav_loop(state, tab_id, u)) {
    tab::stop_tab(state, window_label, tab_id);
    events::emit("tab://nav-loop", events::Target::window(std::string(window_label)),
                 id_payload(tab_id));
    return;
  }

  emit_loading(window_label, tab_id, true);
  if (same_address(u, before.inner_url)) {
    // The tab already has this address: one typed or opened (shown as it was given), a reload,
    // or a load the page started, which the engine names by the address it leaves until the
    // new page commits. Nothing the tab shows changes yet.
    json::Value url_payload = id_payload(tab_id);
    url_payload["url"] = json::Value(before.url);
    events::emit("tab://url", events::Target::window(std::string(window_label)),
                 std::move(url_payload));
    // It loads all the same, and the record says so until the load ends.
    (void)change_tab(state, window_label, tab_id, [](records::Tab& t) { t.loading = true; });
    return;
  }
  follow_address(state, window_label, tab_id, u, event.cause);
}

// A committed page is the tab's page: when the engine names another address than the start did
// (a link, a script, a form, a step through the page's history), the tab follows it now.
void load_committed(app::AppState& state, const std::string& window_label,
                    const std::string& tab_id, const platform::LoadEvent& event) {
  // A committed page keeps its page even when its finish comes late.
  kes::ignore(state.load_starts.with(
                  [&](std::map<std::string, std::uint64_t>& starts) { starts.erase(tab_id); }),
              "only a poisoned lock fails, and the state is past help then");
  focus_committed_page(state, window_label, tab_id);
  const std::string& u = event.url;
  if (u.empty() || u == "about:blank") return;
  TabView before = copy_tab(state, window_label, tab_id);
  if (!before.found || is_source_tab(before) || same_address(u, before.inner_url)) return;
  follow_address(state, window_label, tab_id, u, event.cause);
}

void load_finished(app::AppState& state, const PageLoadHooks& hooks,
                   const std::string& window_label, const std::string& tab_id,
                   const std::string& u) {
  kes::ignore(state.load_starts.with(
                  [&](std::map<std::string, std::uint64_t>& starts) { starts.erase(tab_id); }),
              "only a poisoned lock fails, and the state is past help then");
  emit_loading(window_label, tab_id, false);
  // The capture takes the tab's page-source mark itself, which makes it once per marking; taking
  // it here first would leave the capture nothing to take.
  if (hooks.capture_after_load) hooks.capture_after_load(tab_id);
  (void)change_tab(state, window_label, tab_id, app::tab_change::load_end());
  if (hooks.password_on_page_load) hooks.password_on_page_load(state, tab_id, u);
}

}  // namespace

void set_page_load_hooks(PageLoadHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed_hooks() = std::move(hooks);
}

PageLoadHooks page_load_hooks() {
  std::lock_guard lock(hooks_mutex());
  return installed_hooks();
}

void on_page_load(app::AppState& state, const std::string& window_label, const std::string& tab_id,
                  const platform::LoadEvent& event) {
  PageLoadHooks hooks = page_load_hooks();
  switch (event.stage) {
    case platform::LoadStage::Started:
    case platform::LoadStage::Redirected:
      load_started(state, hooks, window_label, tab_id, event);
      break;
    case platform::LoadStage::Committed:
      load_committed(state, window_label, tab_id, event);
      break;
    case platform::LoadStage::Finished:
      load_finished(state, hooks, window_label, tab_id, event.url);
      break;
  }
}

void on_load_failed(const std::string& tab_id, const platform::LoadFailure& failure) {
  if (failure.superseded) return;
  // The connection check tells what went wrong, as it does before a typed address is loaded; it
  // blocks for as long as the server takes to answer, so it runs off the main thread.
  auto check = [tab_id, url = failure.url, serial = load_serials().of(tab_id)] {
    auto details = classify_network_error(url);
    // A server that answers: the engine's own page says what went wrong.
    if (!details || load_serials().of(tab_id) != serial) return;
    load_failure_details(app::app_state(), tab_id, *details);
  };
  PageLoadHooks hooks = page_load_hooks();
  if (hooks.background)
    hooks.background(std::move(check));
  else
    runtime::spawn_blocking(std::move(check));
}

void load_timeout_watch(app::AppState& state, std::uint64_t start_ms, const std::string& tab_id) {
  auto expired = state.load_starts.with([&](std::map<std::string, std::uint64_t>& starts) {
    auto it = starts.find(tab_id);
    if (it == starts.end() || it->second != start_ms) return false;
    starts.erase(it);
    return true;
  });
  if (!expired || !*expired) return;
  report_load_failure(state, tab_id, std::string(kLoadTimeoutReason), std::nullopt);
}

void forget_tab_loads(app::AppState& state, std::string_view tab_id) {
  kes::ignore(state.focus_on_commit.with(
                  [&](std::set<std::string>& ids) { ids.erase(std::string(tab_id)); }),
              "only a poisoned lock fails, and the state is past help then");
  kes::ignore(state.load_starts.with([&](std::map<std::string, std::uint64_t>& starts) {
    starts.erase(std::string(tab_id));
  }),
              "only a poisoned lock fails, and the state is past help then");
  mod_downloads::requests::forget_tab_downloads(state, tab_id);
  load_serials().forget(tab_id);
}

app::TabWebViewSlots tab_load_slots() {
  app::TabWebViewSlots slots;
  slots.on_load = [](const std::string& window_label, const std::string& tab_id,
                     const platform::LoadEvent& event) {
    on_page_load(app::app_state(), window_label, tab_id, event);
  };
  slots.on_download = [](const std::string& window_label, const std::string& tab_id,
                         const platform::DownloadRequest& request) {
    return mod_downloads::requests::handle_download_request(app::app_state(), window_label, tab_id,
                                                            request);
  };
  slots.on_download_finished = [](const std::string& window_label, const std::string& tab_id,
                                  const platform::DownloadFinished& finished) {
    mod_downloads::requests::handle_download_finished(app::app_state(), window_label, tab_id,
                                                      finished);
  };
  slots.on_load_failed = on_load_failed;
  slots.on_tab_closed = [](const std::string& tab_id) {
    forget_tab_loads(app::app_state(), tab_id);
  };
  return slots;
}

}  // namespace kes::page_load
