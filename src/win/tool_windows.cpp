/*
 * Opens labelled tool windows over a browser window and lets a closing one hand over its unsaved
 * text first. A new window is created hidden, centred, then shown and focused, so it does not
 * appear before it has been moved. Closing is a race: the request is held back while a script asks
 * the page for its text and a timer runs. Both sides share one PendingClose, and only the side
 * that claims it first may destroy the window.
 */
#include "win/tool_windows.h"

#include <atomic>
#include <memory>
#include <thread>

#include "app/app_state.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "win/win.h"
#include "win_popup/geometry.h"

namespace kes::win {
namespace {

constexpr std::string_view kUnsavedQuery = "return (window.__KES_UNSAVED__?.() ?? null);";

// One close in progress: the page's answer and the time-out race, and the first one ends it.
struct PendingClose {
  std::string label;
  UnsavedSaver save;
  std::atomic<bool> finished{false};

  // exchange hands back the old value: the first caller gets false and wins, later callers get
  // true and must leave the window alone.
  bool claim() { return !finished.exchange(true); }
};

// The claim is made inside the posted task, not before posting, so an answer that arrives while
// the task is still queued wins and its text is saved.
void destroy_later(const std::shared_ptr<PendingClose>& pending) {
  kes::ignore(platform::shell().post([pending] {
    if (pending->claim())
      kes::ignore(platform::shell().destroy_window(pending->label),
                  "a window already gone needs no destroying");
  }),
              "a window already gone needs no destroying");
}

// Uses the runtime's timer while the runtime is up, else a detached thread. Either one holds the
// shared pointer, so the state outlives the event handler that made it.
void start_wait(const std::shared_ptr<PendingClose>& pending, std::chrono::milliseconds wait) {
  if (runtime::running()) {
    (void)runtime::run_after(wait, [pending] { destroy_later(pending); });
    return;
  }
  std::thread([pending, wait] {
    std::this_thread::sleep_for(wait);
    destroy_later(pending);
  }).detach();
}

void on_answer(const std::shared_ptr<PendingClose>& pending, Result<std::string> answer) {
  // Once the time-out has claimed the close, a late answer is dropped unsaved.
  if (!pending->claim()) return;
  if (answer) {
    auto value = json::parse(*answer);
    // A failed script, unparsable JSON, null or an empty saver skips the save but not the destroy
    // below, so a broken page cannot keep its window open.
    if (value && !value->is_null() && pending->save) pending->save(*value);
  }
  kes::ignore(platform::shell().destroy_window(pending->label),
              "a window already gone needs no destroying");
}

}  // namespace

void center_on_host(app::AppState& state, std::string_view window) {
  auto& shell = platform::shell();
  auto host = focused_browser_window(state);
  if (!host) {
    kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
      if (!windows.empty()) host = windows.front().label;
    }),
                "only a poisoned lock fails, and the state is past help then");
  }
  // With a cascade origin of (100, 60) and a step of 40, the window goes to (140, 100).
  if (!host) {
    platform::Point origin = cascade_origin();
    kes::ignore(shell.set_window_position(window, {origin.x + win_popup::geometry::kCascadeStep,
                                                   origin.y + win_popup::geometry::kCascadeStep}),
                "the window may have closed meanwhile");
    return;
  }
  if (!shell.has_window(*host)) return;
  auto host_geometry = shell.window_geometry(*host);
  // The window's own outer size is read back because the spec holds only the inner size, and
  // centring has to count the frame as well.
  auto own = shell.window_geometry(window);
  if (!host_geometry || !own) return;
  platform::Rect host_rect{host_geometry->outer_position.x, host_geometry->outer_position.y,
                           host_geometry->outer_size.width, host_geometry->outer_size.height};
  kes::ignore(
      shell.set_window_position(window, win_popup::geometry::centre_over(host_rect, own->outer_size)),
      "the window may have closed meanwhile");
}

ToolWindowOpened open_tool_window(app::AppState& state, const ToolWindowSpec& spec) {
  auto& shell = platform::shell();
  // A window that exists keeps its title and sizes; those in the spec are not applied to it.
  if (shell.has_window(spec.label)) {
    kes::ignore(shell.show_window(spec.label), "the window may have closed meanwhile");
    kes::ignore(shell.focus_window(spec.label), "the window may have closed meanwhile");
    return ToolWindowOpened::Raised;
  }
  platform::WindowSpec window;
  window.label = spec.label;
  window.url = std::string(kAppPageUrl);
  window.title = spec.title;
  window.inner_size = spec.inner_size;
  window.min_size = spec.min_size;
  // Shown once it stands over its host.
  window.visible = false;
  if (!shell.create_window(std::move(window))) return ToolWindowOpened::Failed;
  center_on_host(state, spec.label);
  kes::ignore(shell.show_window(spec.label), "the window may have closed meanwhile");
  kes::ignore(shell.focus_window(spec.label), "the window may have closed meanwhile");
  return ToolWindowOpened::Built;
}

void keep_unsaved_on_close(std::string_view label, UnsavedSaver save,
                           std::chrono::milliseconds wait) {
  auto saver = std::make_shared<UnsavedSaver>(std::move(save));
  const std::string own(label);
  kes::ignore(platform::shell().set_window_event_handler(
                  own,
                  [own, saver, wait](const platform::WindowEvent& event) {
                    if (event.kind != platform::WindowEventKind::CloseRequested)
                      return platform::CloseResponse::Close;
                    // The state is made anew for each close request, so a flag spent by one
                    // request does not block a later one.
                    auto pending = std::make_shared<PendingClose>();
                    pending->label = own;
                    pending->save = *saver;
                    // The timer starts before the script is sent, so a page that never answers
                    // still loses its window.
                    start_wait(pending, wait);
                    platform::shell().eval_async(own, kUnsavedQuery,
                                                 [pending](Result<std::string> answer) {
                                                   on_answer(pending, std::move(answer));
                                                 });
                    // Keep holds the window open for now: letting it close here would take the
                    // page away before it could answer.
                    return platform::CloseResponse::Keep;
                  }),
              "the window may have closed meanwhile");
}

}  // namespace kes::win
