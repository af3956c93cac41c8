// Tab creation, the tab web view and the engine's new-window requests.
#include <mutex>
#include <utility>

#include "events/events.h"
#include "logger/logger.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "tab/pages.h"
#include "tab/tabs.h"
#include "url_pipeline/url_pipeline.h"
#include "webview/webview.h"

namespace kes::app {
namespace {

// One mutex guards both the slots and the progress sink. They are function-local statics, which
// are built on first use, so installing handlers does not depend on the initialization order of
// other files.
std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}
TabWebViewSlots& slots() {
  static TabWebViewSlots s;
  return s;
}
std::function<void(const platform::DownloadProgress&)>& progress_sink() {
  static std::function<void(const platform::DownloadProgress&)> sink;
  return sink;
}
// A copy of one installed slot, taken under the lock so that it is called without it.
template <class F>
F slot(F TabWebViewSlots::*member) {
  // The return value is copied before the lock's destructor runs. A slot nobody has installed
  // comes back as an empty function, so callers test it before calling.
  std::lock_guard lock(slots_mutex());
  return slots().*member;
}

// The text tells the caller that the window does not exist.
std::string window_missing_text(std::string_view label) {
  return "win " + std::string(label) + " 不存在";
}

std::string setting_text(AppState& state, std::string_view key, std::string_view fallback) {
  auto value = state.settings.with(
      [&](json::Value& map) { return settings::get_string(map, key, fallback); });
  return value ? *value : std::string(fallback);
}

// The callbacks outlive this call, so they own copies of both ids and fetch the state through
// app_state() instead of holding a reference. Slots are looked up at each event, not here, so a
// handler installed after the web view was created is still used.
platform::WebViewCallbacks tab_callbacks(std::string window_label, std::string tab_id) {
  platform::WebViewCallbacks cb;
  cb.on_new_window = [window_label, tab_id](std::string_view url, bool user_gesture) {
    return on_new_window_request(app_state(), window_label, tab_id, url, user_gesture);
  };
  cb.on_load = [window_label, tab_id](const platform::LoadEvent& event) {
    if (auto f = slot(&TabWebViewSlots::on_load)) f(window_label, tab_id, event);
  };
  cb.on_load_failed = [tab_id](const platform::LoadFailure& failure) {
    if (auto f = slot(&TabWebViewSlots::on_load_failed)) f(tab_id, failure);
  };
  cb.on_download = [window_label, tab_id](const platform::DownloadRequest& request) {
    auto f = slot(&TabWebViewSlots::on_download);
    // Without a download handler nothing is saved.
    if (!f) return platform::DownloadDecision{};
    return f(window_label, tab_id, request);
  };
  // Progress reports go to one sink shared by all tabs, so no ids are captured.
  cb.on_download_progress = [](const platform::DownloadProgress& progress) {
    std::function<void(const platform::DownloadProgress&)> f;
    {
      std::lock_guard lock(slots_mutex());
      f = progress_sink();
    }
    if (f) f(progress);
  };
  cb.on_download_finished = [window_label, tab_id](const platform::DownloadFinished& finished) {
    if (auto f = slot(&TabWebViewSlots::on_download_finished)) f(window_label, tab_id, finished);
  };
  return cb;
}

}  // namespace

bool is_browser_window_label(std::string_view label) {
  // "win-3" passes; "win" is shorter than the prefix and fails without an exception, as substr
  // cuts its count to the text's length.
  return label.substr(0, 4) == "win-";
}

Result<std::string> next_window_label(AppState& state) {
  return state.next_label("win-");
}

// This must run before create_tab, which refuses a window without an entry. Duplicates are not
// checked for, and lookups stop at the first match, so add each label once.
Result<void> add_window_entry(AppState& state, std::string_view label) {
  return state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs entry;
    entry.label = std::string(label);
    windows.push_back(std::move(entry));
  });
}

bool has_window_entry(AppState& state, std::string_view label) {
  auto found = state.windows.with([&](std::vector<WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == label) return true;
    return false;
  });
  // A failed lock also reads as no entry.
  return found && *found;
}

void set_tab_webview_slots(TabWebViewSlots s) {
  // Replaces the whole set at once. An event that has already copied an older handler still
  // finishes with that one.
  std::lock_guard lock(slots_mutex());
  slots() = std::move(s);
}

void set_download_progress_sink(std::function<void(const platform::DownloadProgress&)> sink) {
  // An empty function turns progress reports off, as the callback tests it before calling.
  std::lock_guard lock(slots_mutex());
  progress_sink() = std::move(sink);
}

void notify_tab_closed(std::string_view tab_id) {
  if (auto f = slot(&TabWebViewSlots::on_tab_closed)) f(std::string(tab_id));
}

void post_destroy_tab_webview(std::string_view tab_id) {
  auto* shell = platform::current_shell();
  if (!shell) return;
  // The destruction runs later as a task of the shell, so the id is copied: the caller's view may
  // be gone by then. Existence is checked when the task runs, which makes a second request for the
  // same view harmless.
  kes::ignore(shell->post([shell, id = std::string(tab_id)] {
    if (shell->has_webview(id))
      kes::ignore(shell->destroy_webview(id), "a web view already gone needs no destroying");
  }),
              "a web view already gone needs no destroying");
}

Result<records::Tab> create_tab(AppState& state, std::string_view window_label,
                                std::string_view text, bool active) {
  // Checked before a label is drawn and a view is built; the append below checks again, because
  // the window can close in between.
  if (!has_window_entry(state, window_label)) return fail(window_missing_text(window_label));
  auto tab_id = state.next_label("tab-");
  if (!tab_id) return fail(std::move(tab_id).error());

  std::string scheme = setting_text(state, "address_bar.scheme", "https");
  url_pipeline::ResolvedInput resolved = url_pipeline::resolve_input_or_blank(state, text, scheme);
  std::string title = tab::title_for_url(resolved.url);
  std::string formats = setting_text(state, "dogfood.image.formats", "jpg png gif webp");
  std::optional<std::string> favicon = tab::file_favicon(resolved.url, resolved.page_kind, formats);

  bool built = false;
  // Internal pages get no web view, since the chrome page draws them itself.
  if (resolved.route != url_pipeline::RouteKind::Internal) {
    // The id is in the set before the view starts to load, so code that handles the view's events
    // can already find it. close_tab_in_window takes it out again.
    if (resolved.route == url_pipeline::RouteKind::Source) {
      kes::ignore(
          state.view_source_views.with([&](std::set<std::string>& ids) { ids.insert(*tab_id); }),
          "only a poisoned lock fails, and the state is past help then");
    }
    platform::Rect bounds = tab_content_bounds(state, window_label).value_or(kDefaultTabBounds);
    // A failed build returns before a record is added, so the window never lists a tab whose view
    // could not be made.
    KES_TRY(build_tab_webview(state, window_label, *tab_id, resolved.target, bounds));
    built = true;
  }

  records::Tab tab;
  tab.id = *tab_id;
  tab.title = title;
  // The displayed address and the one actually loaded are kept apart; lazy_build_webview compares
  // inner_url to see whether the tab has moved on.
  tab.url = resolved.url;
  tab.inner_url = resolved.target;
  tab.page_kind = records::non_empty(resolved.page_kind);
  tab.plugin_id = records::non_empty(resolved.plugin_id);
  tab.favicon = favicon;

  // The windows lock was not held during the build, so the window is searched for again instead of
  // keeping a pointer from before.
  auto appended = state.windows.with([&](std::vector<WindowTabs>& windows) {
    for (auto& w : windows) {
      if (w.label != window_label) continue;
      w.tabs.push_back(tab);
      return true;
    }
    return false;
  });
  if (!appended) return fail(std::move(appended).error());
  if (!*appended) {
    // The window closed while the view was being built: the view has no tab to serve.
    if (built) post_destroy_tab_webview(tab.id);
    return fail(window_missing_text(window_label));
  }

  record_history(state, window_label, tab.id, tab.url, records::NavKind::User, title);
  if (active) KES_TRY(activate_tab(state, window_label, tab.id));

  // The tab is written as the reply writes it; the outer keys stand in ascending order.
  events::emit_text("tab://created", events::Target::window(std::string(window_label)),
                    std::string("{\"active\":") + (active ? "true" : "false") +
                        ",\"tab\":" + json::write(tab) + "}");
  return tab;
}

Result<void> build_tab_webview(AppState& state, std::string_view window_label,
                               std::string_view tab_id, std::string_view load_address,
                               platform::Rect bounds) {
  std::string_view address = load_address;
  // The engine is given the bare address of the page whose source is shown; an address without the
  // prefix passes unchanged.
  if (address.substr(0, url_pipeline::kSourcePrefix.size()) == url_pipeline::kSourcePrefix)
    address.remove_prefix(url_pipeline::kSourcePrefix.size());

  platform::WebViewSpec spec;
  spec.label = std::string(tab_id);
  spec.window_label = std::string(window_label);
  spec.url = tab::webview_url(address);
  // The view starts hidden and without focus, so a tab opened in the background does not cover the
  // current one. activate_tab or lazy_build_webview shows it later.
  spec.visible = false;
  spec.focused = false;
  spec.devtools = true;
  spec.web_content = true;
  spec.init_scripts = webview::tab_page_scripts(window_label);
  auto agent = state.settings.with([](json::Value& map) { return settings::user_agent(map); });
  // When the settings cannot be read, the spec keeps its default user agent.
  if (agent) spec.user_agent = std::move(*agent);
  // Attached before the view exists, so its first events are not lost.
  spec.callbacks = tab_callbacks(std::string(window_label), std::string(tab_id));

  auto& shell = platform::shell();
  // The shell places a tab web view relative to its window's inner area.
  auto geometry = shell.window_geometry(window_label);
  if (geometry) {
    // Converts from screen to window coordinates: with the inner area at (100, 50), bounds at
    // (100, 130) become (0, 80).
    bounds.x -= geometry->inner_position.x;
    bounds.y -= geometry->inner_position.y;
  }
  spec.bounds = bounds;
  KES_TRY(shell.create_webview(std::move(spec)));

  // A child web view is exactly as tall as it is asked to be: no correction to measure.
  kes::ignore(state.tab_insets.with(
                  [&](std::map<std::string, double>& insets) { insets[std::string(tab_id)] = 0; }),
              "only a poisoned lock fails, and the state is past help then");
  // Called from create_tab, this pass does not reach the new view, because its record is not in
  // the window yet; the bounds in the spec hold until the next layout. In a lazy build the record
  // exists and the view is placed here.
  layout_window_tabs(state, window_label);
  return {};
}

platform::NewWindowDecision on_new_window_request(AppState& state, std::string_view window_label,
                                                  std::string_view tab_id, std::string_view url,
                                                  bool user_gesture) {
  // A page that asks without a user action gets nothing: neither a window nor a tab.
  if (!user_gesture) return platform::NewWindowDecision::Deny;
  // Stays empty if the opener has closed, and page_may_open is then asked with an empty opener
  // address.
  std::string opener_url;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    for (const auto& w : windows)
      for (const auto& t : w.tabs)
        if (t.id == tab_id) {
          opener_url = t.url;
          return;
        }
  }),
              "only a poisoned lock fails, and the state is past help then");
  if (!webview::page_may_open(url, opener_url)) return platform::NewWindowDecision::Deny;
  // Runs as a task so that the engine's callback returns without waiting for a web view to be
  // built. The strings are copied because the views passed in need not outlive the callback.
  runtime::spawn([window = std::string(window_label), target = std::string(url)] {
    auto tab = create_tab(app_state(), window, target, true);
    if (!tab) {
      logger::error("[new-window] url=" + tab::address_for_log(target) +
                    " → 创建标签失败: " + tab.error());
    }
  });
  // Deny only keeps the engine from opening a window of its own; an allowed page still opens, as a
  // new active tab.
  return platform::NewWindowDecision::Deny;
}

}  // namespace kes::app
