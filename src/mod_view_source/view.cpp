/*
 * Captures the text of a tab's page and files it in the cache under the tab's id. A request checks
 * the tab, then starts an asynchronous capture through the engine's resource, an injected script
 * or a DOM evaluation. The result comes back through one of three accept functions, which write
 * the entry and send a ready or failed event to a window. The script path also relies on the
 * pending tokens in the state: a token is stored before its script runs and removed by the report
 * that matches it.
 */
#include "mod_view_source/view.h"

#include "events/events.h"
#include "json/json.h"
#include "mod_view_source/cache.h"
#include "mod_view_source/decode.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "util/random.h"

namespace kes::mod_view_source {

namespace {

inline constexpr std::string_view kNoTab = "标签页不存在";
inline constexpr std::string_view kNotWeb = "仅 http(s) 页面支持查看源代码";
inline constexpr std::string_view kNoWebView = "标签页窗口不存在";
inline constexpr std::string_view kAlreadySource = "当前标签已是查看源代码页面";
inline constexpr std::string_view kNotSourceTab = "非查看源代码标签";

// Copies rather than references, so a place stays usable after the windows lock is released.
struct TabPlace {
  std::string window;
  std::string address;
};

// The tab `tab_id` among the tabs of `window_label`.
std::optional<TabPlace> tab_in_window(app::AppState& state, std::string_view window_label,
                                      std::string_view tab_id) {
  // The lock call can fail on its own, so the result has two layers. A failed lock and a tab that
  // is not there both come out as nullopt.
  auto found =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<TabPlace> {
        for (const auto& w : windows) {
          if (w.label != window_label) continue;
          for (const auto& t : w.tabs)
            if (t.id == tab_id) return TabPlace{w.label, t.url};
          // The first window with this label settles the answer: a tab of the same id in another
          // window does not count here.
          return std::nullopt;
        }
        return std::nullopt;
      });
  return found ? *found : std::nullopt;
}

// The window that holds `tab_id`, searching every window.
std::optional<TabPlace> find_tab(app::AppState& state, std::string_view tab_id) {
  auto found =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<TabPlace> {
        for (const auto& w : windows)
          for (const auto& t : w.tabs)
            if (t.id == tab_id) return TabPlace{w.label, t.url};
        return std::nullopt;
      });
  return found ? *found : std::nullopt;
}

void emit_to(std::string_view window_label, std::string_view event, json::Value payload) {
  events::emit(event, events::Target::window(std::string(window_label)), payload);
}

// Both "id" and "tabId" carry the tab's id.
void send_ready(std::string_view window_label, std::string_view tab_id, std::string_view url,
                std::string_view mode) {
  json::Object o;
  o.set("id", json::Value(std::string(tab_id)));
  o.set("mode", json::Value(std::string(mode)));
  o.set("tabId", json::Value(std::string(tab_id)));
  o.set("url", json::Value(std::string(url)));
  emit_to(window_label, kReadyEvent, json::Value(std::move(o)));
}

void send_failed(std::string_view window_label, std::string_view tab_id, std::string_view reason) {
  json::Object o;
  o.set("id", json::Value(std::string(tab_id)));
  o.set("reason", json::Value(std::string(reason)));
  emit_to(window_label, kFailedEvent, json::Value(std::move(o)));
}

// The entry is written before the ready event goes out, so a viewer that reads the cache on that
// event finds the text. A failed write is reported to the same window as a failed capture.
void write_and_tell(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                    std::string_view url, std::string_view text, std::string_view mode) {
  if (auto written = write_entry(state, tab_id, url, text, mode); written)
    send_ready(window_label, tab_id, url, mode);
  else
    send_failed(window_label, tab_id, written.error());
}

// A page-source tab has done its capture: only the cached text remains.
void blank_page_source_tab(std::string_view tab_id) {
  auto* shell = platform::current_shell();
  if (shell && shell->has_webview(tab_id))
    kes::ignore(shell->navigate(tab_id, "about:blank"), "the web view may have closed meanwhile");
}

// Where a capture of this tab is filed: a page-source tab keeps the address after its prefix
// (so a redirect does not leave its viewer without an entry), any other tab its own address.
std::string capture_address(std::string_view tab_address) {
  // Drops the 12 characters of "view-source:" and keeps the rest unchanged.
  if (is_page_source_address(tab_address))
    return std::string(tab_address.substr(kSourcePrefix.size()));
  return std::string(tab_address);
}

std::string fresh_token() {
  return random_hex(16);
}

// Looks the tab up again because the capture is asynchronous: the tab may have closed, and then
// the result is dropped, or moved, and then the event goes to its present window.
void accept_main_resource(app::AppState& state, std::string_view tab_id,
                          Result<platform::MainResource> resource) {
  auto place = find_tab(state, tab_id);
  if (!place) return;
  const bool page_source_tab = is_page_source_address(place->address);
  // The status counts only for http(s) resources, as other schemes need not carry an HTTP status.
  // A 404 page is reported as "HTTP 404" and not cached, while 204 passes.
  if (!resource) {
    send_failed(place->window, tab_id, resource.error());
  } else if (is_web_address(resource->url) && (resource->status < 200 || resource->status > 299)) {
    send_failed(place->window, tab_id, "HTTP " + std::to_string(resource->status));
  } else {
    // The resource's own address may be the end of a redirect, which suits an ordinary tab. A
    // page-source tab is filed under the address it was opened for.
    const std::string url = page_source_tab ? capture_address(place->address) : resource->url;
    write_and_tell(state, place->window, tab_id, url,
                   decode_page_bytes(resource->data, resource->content_type), kModeSource);
  }
  if (page_source_tab) blank_page_source_tab(tab_id);
}

// Starts a "source" capture of the tab's web view: the engine's main resource when it has one,
// else the capture script with a fresh token.
Result<void> start_source_capture(app::AppState& state, std::string_view tab_id) {
  platform::Shell& shell = platform::shell();
  // The callback owns a copy of the id, since the caller's view may be gone when it runs. It holds
  // the state by reference, so the state must outlive the capture.
  const bool from_engine = shell.main_resource(
      tab_id, [&state, id = std::string(tab_id)](Result<platform::MainResource> resource) {
        accept_main_resource(state, id, std::move(resource));
      });
  if (from_engine) return {};
  // Stored before the script is started, or its report would find no token to match. A second
  // capture of the same tab overwrites the token, so a late report of the first no longer matches.
  // If storing fails, no script runs.
  const std::string token = fresh_token();
  KES_TRY(state.view_source_tokens.with(
      [&](std::map<std::string, std::string>& tokens) { tokens[std::string(tab_id)] = token; }));
  return shell.eval(tab_id, page_source_script_call(token));
}

}  // namespace

// Fetches the page's address again with its cookies and posts either the text or a failure reason.
// A status outside 200 to 299 becomes the error "HTTP 404" or the like, the same wording as on the
// engine's path. Errors from the bridge are swallowed, so nothing reaches the page as an unhandled
// rejection.
const std::string_view PAGE_SOURCE_SCRIPT = R"JS((function (token) {
  var bridge = window.__kesBridge;
  if (!bridge || typeof bridge.post !== 'function') return;
  var report = function (args) {
    args.token = token;
    try {
      Promise.resolve(bridge.post('page_report_source', args)).catch(function () {});
    } catch (_) {}
  };
  var href = location.href;
  fetch(href, {credentials: 'include'}).then(function (response) {
    if (!response.ok) throw new Error('HTTP ' + response.status);
    return response.text();
  }).then(function (text) {
    report({url: href, html: text});
  }).catch(function (e) {
    var reason = e && e.message ? e.message : String(e);
    report({failed: true, reason: reason});
  });
}))JS";

std::string page_source_script_call(std::string_view token) {
  // The script is a parenthesised function expression, so the appended argument list calls it.
  return std::string(PAGE_SOURCE_SCRIPT) + "(" + platform::js_string(token) + ");";
}

// The comparison is case-sensitive and wants the full "://", so a "view-source:" address is not a
// web address even when one follows the prefix.
bool is_web_address(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

bool is_page_source_address(std::string_view address) {
  return address.starts_with(kSourcePrefix);
}

// Success means only that a capture was started; its outcome arrives later as an event. A
// page-source tab is refused with kNotWeb, because its address starts with the prefix.
Result<void> request_page_source(app::AppState& state, std::string_view window_label,
                                 std::string_view tab_id) {
  auto place = tab_in_window(state, window_label, tab_id);
  if (!place) return fail(std::string(kNoTab));
  if (!is_web_address(place->address)) return fail(std::string(kNotWeb));
  if (!platform::shell().has_webview(tab_id)) return fail(std::string(kNoWebView));
  return start_source_capture(state, tab_id);
}

Result<void> request_dom_source(app::AppState& state, std::string_view window_label,
                                std::string_view tab_id) {
  auto place = tab_in_window(state, window_label, tab_id);
  // Only a tab known to be a page-source tab is refused here. One not found in this window goes on
  // to the web view check.
  if (place && is_page_source_address(place->address)) return fail(std::string(kAlreadySource));
  platform::Shell& shell = platform::shell();
  if (!shell.has_webview(tab_id)) return fail(std::string(kNoWebView));
  auto again = tab_in_window(state, window_label, tab_id);
  std::string address = again ? again->address : std::string();
  // Window, id and address are copied into the callback, so the entry is filed under the address
  // the tab had at the request, even if it navigates during the evaluation.
  shell.eval_async(tab_id, "return document.documentElement.outerHTML;",
                   [&state, window = std::string(window_label), id = std::string(tab_id),
                    address = std::move(address)](Result<std::string> result) {
                     accept_dom_source(state, window, id, address, std::move(result));
                   });
  return {};
}

void accept_dom_source(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                       std::string_view address, Result<std::string> result) {
  if (!result) {
    send_failed(window_label, tab_id, result.error());
  } else {
    std::string text = *result;
    if (auto value = json::parse(*result); value && value->is_string()) text = value->as_string();
    write_and_tell(state, window_label, tab_id, address, text, kModeDom);
  }
  auto place = find_tab(state, tab_id);
  if (place && is_page_source_address(place->address)) blank_page_source_tab(tab_id);
}

void accept_page_source(app::AppState& state, std::string_view tab_id, PageSourceReport report) {
  // Only the report of a capture this program started counts, and only once.
  auto taken = state.view_source_tokens.with([&](std::map<std::string, std::string>& tokens) {
    // A missing or different token leaves the pending one in place, so a stray report cannot use
    // up the capture's turn.
    auto it = tokens.find(std::string(tab_id));
    if (it == tokens.end() || !report.token || *report.token != it->second) return false;
    tokens.erase(it);
    return true;
  });
  if (!taken || !*taken) return;
  auto place = find_tab(state, tab_id);
  if (!place) return;
  const bool page_source_tab = is_page_source_address(place->address);
  // A report with neither the failed flag nor any html counts as a failure too.
  if (!report.failed && report.html) {
    write_and_tell(state, place->window, tab_id, capture_address(place->address), *report.html,
                   kModeSource);
  } else {
    send_failed(place->window, tab_id, report.reason.value_or(""));
  }
  if (page_source_tab) blank_page_source_tab(tab_id);
}

Result<void> refetch_source(app::AppState& state, std::string_view tab_id, std::string_view url) {
  if (!is_web_address(url)) return fail(std::string(kNotWeb));
  // An entry for the same address is announced again without a new capture. One for another
  // address is dropped first, so the viewer cannot be served the old page.
  if (auto entry = open_entry(state, tab_id)) {
    if (entry->url == url) {
      if (auto place = find_tab(state, tab_id)) send_ready(place->window, tab_id, url, entry->mode);
      return {};
    }
    drop_entry(state, tab_id);
  }
  auto place = find_tab(state, tab_id);
  // Success here starts no capture; it only confirms that the tab is a page-source tab.
  if (place && is_page_source_address(place->address)) return {};
  return fail(std::string(kNotSourceTab));
}

bool is_source_tab(app::AppState& state, std::string_view tab_id) {
  // Erasing is both the test and the taking: the second call for the same mark erases nothing and
  // answers false.
  auto taken = state.view_source_views.with(
      [&](std::set<std::string>& ids) { return ids.erase(std::string(tab_id)) > 0; });
  return taken && *taken;
}

void capture_after_load(app::AppState& state, std::string_view tab_id) {
  // The mark is taken before the shell is looked for, so it is used up even when there is no shell
  // to capture with.
  if (!is_source_tab(state, tab_id)) return;
  if (!platform::current_shell()) return;
  kes::ignore(start_source_capture(state, tab_id),
              "the viewer shows its own failure text when the capture fails");
}

void capture_after_load(std::string_view tab_id) {
  capture_after_load(app::app_state(), tab_id);
}

}  // namespace kes::mod_view_source
