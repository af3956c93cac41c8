/*
 * Forwards link hints and find counts from a tab to the chrome of its window, and decides which
 * addresses page content may open. Each report looks up the window through an installed finder and
 * is dropped when that gives none. The finder is shared state behind a mutex, so it can be
 * replaced while reports arrive.
 */
#include "webview/webview.h"

#include <mutex>
#include <utility>

#include "events/events.h"
#include "json/json.h"
#include "url/url.h"

namespace kes::webview {
namespace {

std::mutex& finder_mutex() {
  static std::mutex m;
  return m;
}
TabWindowFinder& finder() {
  static TabWindowFinder f;
  return f;
}

// The finder is copied under the lock and called after it is released, so a finder that takes
// other locks cannot deadlock with set_tab_window_finder.
std::optional<std::string> window_of_tab(std::string_view tab_id) {
  TabWindowFinder find;
  {
    std::lock_guard lock(finder_mutex());
    find = finder();
  }
  if (!find) return std::nullopt;
  return find(tab_id);
}

}  // namespace

void set_tab_window_finder(TabWindowFinder f) {
  std::lock_guard lock(finder_mutex());
  finder() = std::move(f);
}

void report_href_hint(std::string_view tab_id, std::string_view href) {
  auto window = window_of_tab(tab_id);
  if (!window) return;
  json::Object payload;
  payload.set("id", json::Value(std::string(tab_id)));
  payload.set("href", json::Value(std::string(href)));
  events::emit("tab://href-hint", events::Target::window(std::move(*window)),
               json::Value(std::move(payload)));
}

void report_find_count(std::string_view tab_id, std::uint64_t current, std::uint64_t total) {
  auto window = window_of_tab(tab_id);
  if (!window) return;
  json::Object payload;
  payload.set("current", json::Value(current));
  payload.set("id", json::Value(std::string(tab_id)));
  payload.set("total", json::Value(total));
  events::emit("tab://find-count", events::Target::window(std::move(*window)),
               json::Value(std::move(payload)));
}

bool page_may_open(std::string_view target, std::string_view opener_url) {
  // An exact match only: "about:blank#x" goes on to the scheme check and is refused there.
  if (target == "about:blank") return true;
  auto parsed = url::parse(target);
  if (!parsed) return false;
  std::string_view scheme = parsed->scheme();
  if (scheme == "http" || scheme == "https") return true;
  // A file address needs an opener that is itself a file page, so a web page cannot open local
  // files in a tab.
  return scheme == "file" && opener_url.substr(0, 7) == "file://";
}

}  // namespace kes::webview
