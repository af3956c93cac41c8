/*
 * Opens the bug-report window and passes it the address of the page the user was on. Opening first
 * stores the address in a slot of the application state, then builds the window; a later take
 * empties that slot, so the address is handed over once. When the window already exists, the slot
 * is left alone and the window only comes forward.
 */
#include "mod_bug_report/window.h"

#include <mutex>

#include "app/app_state.h"
#include "platform/shell.h"
#include "win/tool_windows.h"
#include "win/win.h"

namespace kes::mod_bug_report {
namespace {

// The comparison is case-sensitive and looks at the start only: "about:blank" is refused.
bool is_page_address(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://");
}

void show_window(app::AppState& state) {
  auto& shell = platform::shell();
  const std::string label(kReportWindowLabel);
  if (win::bring_forward(label)) return;
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(win::kAppPageUrl);
  spec.title = "报告问题";
  spec.inner_size = {700, 760};
  spec.min_size = platform::Size{480, 520};
  // Built hidden, so that it is centred before the user sees it.
  spec.visible = false;
  spec.menu_bar = false;
  // A window that cannot be built leaves no trace: the user may simply try again.
  if (!shell.create_window(std::move(spec))) return;
  win::center_on_host(state, label);
  kes::ignore(shell.show_window(label), "the window may have closed meanwhile");
  kes::ignore(shell.focus_window(label), "the window may have closed meanwhile");
}

}  // namespace

std::optional<std::string> focused_page_url(app::AppState& state) {
  auto focused = win::focused_browser_window(state);
  if (!focused) return std::nullopt;
  // The address is copied out under the guard; nothing refers to the window list afterwards.
  auto url = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    std::optional<std::string> found;
    for (const auto& w : windows) {
      if (w.label != *focused || !w.active) continue;
      for (const auto& tab : w.tabs)
        if (tab.id == *w.active) found = tab.url;
      break;
    }
    return found;
  });
  // The outer layer is the outcome of the guarded access, the inner one whether a matching active
  // tab was found.
  if (!url || !*url || !is_page_address(**url)) return std::nullopt;
  return **url;
}

void bug_report_open(app::AppState& state, std::optional<std::string> url) {
  // One open at a time: two at once would both find no window and build the label twice.
  static std::mutex opening;
  std::lock_guard serve(opening);
  // The address must be stored before the window is built, since its page may ask for it as soon
  // as it loads. A `url` passed in is stored unchecked; only the fallback is limited to page
  // addresses.
  if (!platform::shell().has_window(kReportWindowLabel)) {
    records::BugReportPrefill prefill;
    prefill.url = url ? std::move(url) : focused_page_url(state);
    kes::ignore(state.bug_report_payload.put(std::move(prefill)),
                "only a poisoned lock fails, and the state is past help then");
  }
  show_window(state);
}

std::optional<records::BugReportPrefill> bug_report_take_payload(app::AppState& state) {
  auto taken = state.bug_report_payload.take();
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

}  // namespace kes::mod_bug_report
