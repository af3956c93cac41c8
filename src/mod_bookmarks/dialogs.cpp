/*
 * Opens two bookmark windows, the edit dialog and the star popup, on one page address; what sets
 * them apart is the JSON payload put into the application state before the window is created.
 * Window work runs on the shell's main thread: the edit dialog waits for it and returns its error,
 * while the star popup posts it and gives up silently on failure. Both windows are created hidden,
 * positioned, then shown and focused. Centring and the page script come from replaceable
 * callbacks, the seams, kept in one process-wide record behind a mutex and copied out before use.
 */
#include "mod_bookmarks/dialogs.h"

#include <charconv>
#include <future>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "mod_bookmarks/store.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "tab/tabs.h"
#include "util/unicode.h"
#include "win/win.h"

namespace kes::mod_bookmarks::dialogs {

namespace {

constexpr std::string_view kPageUrl = "kes://app/index.html";

// A function-local static is built on first use, so the mutex is ready even for a call made during
// static initialisation.
std::mutex& seams_mutex() {
  static std::mutex m;
  return m;
}
// Answers a bare reference; callers must hold seams_mutex for as long as they use it.
Seams& installed_seams() {
  static Seams s;
  return s;
}
// Answers a copy so that the callbacks run with the mutex released; one that called set_seams
// under the lock would deadlock.
Seams current_seams() {
  std::lock_guard lock(seams_mutex());
  return installed_seams();
}

// A payload that is no object, a missing member and a member that is no string all count as a
// mismatch, not as an error.
bool member_is(const json::Value& payload, std::string_view key, std::string_view expected) {
  const json::Value* member = payload.is_object() ? payload.find(key) : nullptr;
  return member && member->is_string() && member->as_string() == expected;
}

// The page script for a new dialog window, built from the settings of this moment.
Result<std::vector<std::string>> page_scripts(app::AppState& state) {
  const Seams seams = current_seams();
  // Without the callback the window simply opens with no start script.
  if (!seams.text_auto_script) return std::vector<std::string>{};
  auto script = state.settings.with([&](json::Value& map) { return seams.text_auto_script(map); });
  if (!script) return fail(std::move(script).error());
  return std::vector<std::string>{std::move(*script)};
}

void center(app::AppState& state, std::string_view label) {
  const Seams seams = current_seams();
  if (seams.center_on_host) seams.center_on_host(state, label);
}

// Runs window work on the main thread and answers its outcome; from another thread the caller
// waits for it (holding no state lock).
Result<void> on_main_thread(std::function<Result<void>()> work) {
  auto& shell = platform::shell();
  // Run directly here: posting and then waiting on the main thread would block the very loop that
  // has to do the work.
  if (shell.on_main_thread()) return work();
  // A promise can only be moved; sharing it keeps the posted lambda copyable and the promise alive
  // until the work has run.
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto outcome = done->get_future();
  // If posting fails the function returns here, since waiting on the future would never end.
  KES_TRY(shell.post([done, work = std::move(work)] { done->set_value(work()); }));
  return outcome.get();
}

json::Value star_payload(const store::Bookmark& bm) {
  json::Array tags;
  for (const auto& t : bm.tags) tags.push_back(json::Value(t));
  // Members sorted by key.
  json::Object payload;
  payload.set("id", json::Value(bm.id));
  // The member is present even without a keyword, then holding a default json::Value.
  payload.set("keyword", bm.keyword ? json::Value(*bm.keyword) : json::Value());
  payload.set("kind", json::Value("bookmark"));
  payload.set("mode", json::Value("edit"));
  payload.set("note", json::Value(bm.note));
  payload.set("parentId", json::Value(bm.parent_id));
  payload.set("source", json::Value("star"));
  payload.set("tags", json::Value(std::move(tags)));
  payload.set("title", json::Value(bm.title));
  payload.set("url", json::Value(bm.url));
  return json::Value(std::move(payload));
}

// Where the address bar ends in the host window. The zeros stand for "not reported", which
// place_star_popup answers by centring.
struct Anchor {
  double inset = 0;
  double right = 0;
  double bottom = 0;
};

// Copies the numbers out so that the windows lock is released before the shell is asked for
// geometry; an unknown label leaves the zeros.
Anchor anchor_of(app::AppState& state, std::string_view label) {
  Anchor a;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != label) continue;
      a = {w.inset, w.address_bar_right, w.address_bar_bottom};
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  return a;
}

// Main thread: the popup's position under the host's address bar, or centred while the page has
// not reported the bar yet.
void place_star_popup(app::AppState& state, const std::string& host) {
  const Anchor a = anchor_of(state, host);
  if (a.right <= 0 || a.bottom <= 0) {
    center(state, kStarPopupLabel);
    return;
  }
  auto& shell = platform::shell();
  auto host_geometry = shell.window_geometry(host);
  // The host is gone or cannot be measured: the popup keeps the place it was created at, and the
  // caller still shows it.
  if (!host_geometry) return;
  // The popup's measured width is preferred; when it is unknown or 0, star_popup_position falls
  // back to kWindowWidth.
  std::optional<double> width;
  if (auto own = shell.window_geometry(kStarPopupLabel); own && own->inner_size.width > 0)
    width = own->inner_size.width;
  kes::ignore(shell.set_window_position(kStarPopupLabel,
                                        star_popup_position(host_geometry->inner_position, a.inset,
                                                            a.right, a.bottom, width)),
              "the window may have closed meanwhile");
}

// Answers a copy, as the tab may change or close once the lock is released. There is none for an
// unknown window, a window without an active tab, or an active id that matches no tab.
std::optional<records::Tab> active_tab(app::AppState& state, std::string_view label) {
  std::optional<records::Tab> tab;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != label || !w.active) continue;
      for (const auto& t : w.tabs) {
        if (t.id == *w.active) tab = t;
      }
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  return tab;
}

}  // namespace

// Hands back the previous callbacks, so a caller can install its own and restore the old ones
// later.
Seams set_seams(Seams seams) {
  std::lock_guard lock(seams_mutex());
  return std::exchange(installed_seams(), std::move(seams));
}

// Whatever is not "new" counts as editing and whatever is not "folder" as a bookmark, so an empty
// payload gives "编辑书签".
std::string edit_dialog_title(const json::Value& payload) {
  const bool is_new = member_is(payload, "mode", "new");
  const bool is_folder = member_is(payload, "kind", "folder");
  if (is_new) return is_folder ? "新建文件夹" : "新建书签";
  return is_folder ? "编辑文件夹" : "编辑书签";
}

Result<void> open_edit_dialog(app::AppState& state, json::Value payload) {
  // Has to come before the payload is moved away on the next line.
  std::string title = edit_dialog_title(payload);
  KES_TRY(state.bookmark_edit_payload.put(std::move(payload)));
  auto label = state.next_label("dialog-");
  if (!label) return fail(std::move(label).error());
  auto scripts = page_scripts(state);
  if (!scripts) return fail(std::move(scripts).error());
  platform::WindowSpec spec;
  spec.label = *label;
  spec.url = std::string(kPageUrl);
  spec.title = std::move(title);
  spec.inner_size = {kWindowWidth, kWindowHeight};
  // Stays hidden until it has been centred, so it does not first appear somewhere else and jump.
  spec.visible = false;
  spec.focused = false;
  spec.resizable = true;
  spec.decorations = true;
  spec.init_scripts = std::move(*scripts);
  // Capturing state by reference works because on_main_thread does not return before the posted
  // work is done.
  return on_main_thread([&state, spec = std::move(spec)]() mutable -> Result<void> {
    auto& shell = platform::shell();
    // Copied because the spec, label included, is moved into create_window on the next line.
    const std::string label = spec.label;
    KES_TRY(shell.create_window(std::move(spec)));
    center(state, label);
    kes::ignore(shell.show_window(label), "the window may have closed meanwhile");
    kes::ignore(shell.focus_window(label), "the window may have closed meanwhile");
    return {};
  });
}

// Does not wait for the window: it may return before the popup exists, and no failure reaches the
// caller.
void open_star_popup(app::AppState& state, std::string_view window_label) {
  std::optional<records::Tab> tab = active_tab(state, window_label);
  // A tab without an address has nothing to bookmark; an open popup is then left alone.
  if (!tab || tab->url.empty()) return;
  auto& shell = platform::shell();
  // One star popup in the whole program: a new one replaces it, even if the store then fails.
  kes::ignore(shell.post([] {
    // Posted ahead of the creation below, which counts on the shell running posted work in order:
    // both windows bear the same label.
    auto& sh = platform::shell();
    if (sh.has_window(kStarPopupLabel))
      kes::ignore(sh.destroy_window(kStarPopupLabel), "a window already gone needs no destroying");
  }),
              "a window already gone needs no destroying");
  auto found =
      store::star_find_or_create(state, tab->title, tab->url, tab->favicon, tab->favicon_data);
  if (!found) return;
  // The change event goes out before the popup is prepared, so listeners hear of the bookmark even
  // if a later step fails.
  if (found->second) app::emit_bookmarks_changed(state, json::Value());
  // On failure no popup opens, but the bookmark stays in the store.
  if (!state.bookmark_star_payload.put(star_payload(found->first))) return;
  auto scripts = page_scripts(state);
  if (!scripts) return;
  platform::WindowSpec spec;
  spec.label = std::string(kStarPopupLabel);
  spec.url = std::string(kPageUrl);
  spec.title = std::string(kStarPopupTitle);
  spec.inner_size = {kWindowWidth, kWindowHeight};
  spec.visible = false;
  spec.focused = false;
  spec.resizable = false;
  spec.decorations = false;
  spec.skip_taskbar = true;
  spec.shadow = true;
  spec.always_on_top = false;
  spec.init_scripts = std::move(*scripts);
  // The host label is copied into a string because the view passed in may no longer be valid when
  // the work runs. state is held by reference and must outlive the posted work.
  kes::ignore(
      shell.post([&state, spec = std::move(spec), host = std::string(window_label)]() mutable {
        auto& sh = platform::shell();
        if (!sh.create_window(std::move(spec))) return;
        // Placed after creation because the popup's own width can only be measured once it exists.
        place_star_popup(state, host);
        kes::ignore(sh.show_window(kStarPopupLabel), "the window may have closed meanwhile");
        kes::ignore(sh.focus_window(kStarPopupLabel), "the window may have closed meanwhile");
      }),
      "posting fails only once the loop has ended, when nothing is left to do");
}

// Aligns the popup's right edge with the anchor's and its top with the anchor's bottom. Host (100,
// 50), inset 40, right 600, bottom 36 and width 400 give x = 100 + 600 - 400 = 300 and y = 50 + 40
// + 36 = 126. With right 250, x would be -50 and becomes 0.
platform::Point star_popup_position(platform::Point host_inner, double inset, double anchor_right,
                                    double anchor_bottom, std::optional<double> popup_width) {
  const double width = popup_width ? *popup_width : kWindowWidth;
  const double x = host_inner.x + anchor_right - width;
  const double y = host_inner.y + inset + anchor_bottom;
  return {x < 0 ? 0 : x, y < 0 ? 0 : y};
}

}  // namespace kes::mod_bookmarks::dialogs

namespace kes::mod_bookmarks {
// Does nothing when no browser window has the focus.
void menu_add_bookmark(app::AppState& state) {
  if (auto label = win::focused_browser_window(state)) dialogs::open_star_popup(state, *label);
}
}  // namespace kes::mod_bookmarks
