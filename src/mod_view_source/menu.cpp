/*
 * Resolves the focused window to its active tab and hands both to request_page_source; the steps
 * before that give up silently, and only a refused request reaches the user.
 */
#include "mod_view_source/menu.h"

#include "mod_view_source/view.h"
#include "platform/shell.h"
#include "win/win.h"

namespace kes::mod_view_source {

void view_source_from_menu(app::AppState& state) {
  auto window = win::focused_browser_window(state);
  if (!window) return;
  // The tab id is copied out, so the request runs after the table has been released.
  auto active =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<std::string> {
        for (const auto& w : windows)
          if (w.label == *window) return w.active;
        return std::nullopt;
      });
  if (!active || !*active) return;
  auto requested = request_page_source(state, *window, **active);
  if (requested) return;
  platform::MessageBox box;
  box.kind = platform::MessageKind::Error;
  box.buttons = platform::MessageButtons::Ok;
  box.title = "查看源代码";
  box.text = "查看源代码失败：" + requested.error();
  platform::shell().show_message(std::move(box), nullptr);
}

}  // namespace kes::mod_view_source
