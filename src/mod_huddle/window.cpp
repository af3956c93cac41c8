#include "mod_huddle/window.h"

#include <mutex>

#include "app/app_state.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "win/tool_windows.h"
#include "win/win.h"

namespace kes::mod_huddle {
namespace {

platform::CloseResponse on_huddle_window_event(app::AppState& state,
                                               const platform::WindowEvent& event) {
  using Kind = platform::WindowEventKind;
  const std::string label(kHuddleWindowLabel);
  switch (event.kind) {
    case Kind::Resized:
    case Kind::Moved:
      app::layout_window_tabs(state, label);
      break;
    case Kind::CloseRequested:
      win::forget_browser_window(state, label);
      break;
    default:
      break;
  }
  return platform::CloseResponse::Close;
}

}  // namespace

void open_huddle_window(app::AppState& state, std::optional<std::string> page_url,
                        std::optional<std::string> page_title) {
  records::HuddlePrefill prefill;
  prefill.url = std::move(page_url);
  prefill.title = std::move(page_title);
  kes::ignore(state.huddle_prefill.put(std::move(prefill)),
              "only a poisoned lock fails, and the state is past help then");

  // One build at a time: two openings at once would both find no window.
  static std::mutex opening;
  std::lock_guard serve(opening);
  auto& shell = platform::shell();
  const std::string label(kHuddleWindowLabel);
  if (win::bring_forward(label)) return;
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(win::kAppPageUrl);
  spec.title = "边看边聊";
  spec.inner_size = {1024, 680};
  spec.min_size = platform::Size{820, 560};
  spec.resizable = true;
  spec.visible = false;
  spec.menu_bar = false;
  // A window that cannot be built leaves no trace: the next opening tries again.
  if (!shell.create_window(std::move(spec))) return;
  app::WindowTabs entry;
  entry.label = label;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    windows.push_back(std::move(entry));
  }),
              "only a poisoned lock fails, and the state is past help then");
  kes::ignore(shell.set_window_event_handler(label,
                                             [&state](const platform::WindowEvent& event) {
                                               return on_huddle_window_event(state, event);
                                             }),
              "the window may have closed meanwhile");
  win::center_on_host(state, label);
  kes::ignore(shell.show_window(label), "the window may have closed meanwhile");
  kes::ignore(shell.focus_window(label), "the window may have closed meanwhile");
}

Result<std::optional<records::HuddlePrefill>> take_prefill(app::AppState& state) {
  return state.huddle_prefill.take();
}

}  // namespace kes::mod_huddle
