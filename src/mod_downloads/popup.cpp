/*
 * Opens, places, shows and destroys the downloads popup that belongs to a host window. The popup's
 * label, looked up by kind and host, ties the calls together, and a label counts as open only
 * while the shell still has its window. open_popup reuses such a window or builds a new one, and
 * toggle_popup destroys it or falls through to open_popup. The host hears of an opening directly
 * from open_popup, but of a closing only through the popup's Destroyed event.
 */
#include "mod_downloads/popup.h"

#include <algorithm>
#include <utility>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "win/win.h"
#include "win_popup/win_popup.h"

namespace kes::mod_downloads::popup {

namespace {

std::optional<double> outer_width(std::string_view label) {
  auto geometry = platform::shell().window_geometry(label);
  // A width of 0 or less counts as unreadable, so placement uses its fallback.
  if (!geometry || geometry->outer_size.width <= 0) return std::nullopt;
  return geometry->outer_size.width;
}

}  // namespace

platform::Point placement(const platform::Rect& content, std::optional<double> popup_width) {
  const double width = popup_width.value_or(kFallbackWidth);
  // For content at x 0, y 80 and 1200 wide, a 384 wide popup goes to x 1200 - 384 - 10 = 806, y
  // 85. In content 300 wide, x would be -94 and becomes 0.
  return {std::max(content.x + content.width - width - 10, 0.0), std::max(content.y + 5, 0.0)};
}

std::optional<std::string> find(app::AppState& state, std::string_view host) {
  return win_popup::find_popup(state, kKind, host);
}

void emit_visibility(std::string_view host, bool open) {
  json::Object payload;
  payload.set("open", json::Value(open));
  events::emit(kVisibilityEvent, events::Target::window(std::string(host)),
               json::Value(std::move(payload)));
}

platform::CloseResponse on_popup_window_event(std::string_view host,
                                              const platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::Destroyed) emit_visibility(host, false);
  return platform::CloseResponse::Close;
}

void reposition(app::AppState& state, std::string_view host) {
  auto label = find(state, host);
  if (!label) return;
  auto content = app::tab_content_bounds(state, host);
  if (!content) return;
  // The width is read anew each time, so a popup the user has resized still lines up by its right
  // edge.
  kes::ignore(
      platform::shell().set_window_position(*label, placement(*content, outer_width(*label))),
      "the window may have closed meanwhile");
}

bool open_popup(app::AppState& state, std::string_view host) {
  auto& shell = platform::shell();
  if (auto existing = find(state, host); existing && shell.has_window(*existing)) {
    kes::ignore(shell.show_window(*existing), "the window may have closed meanwhile");
    reposition(state, host);
    emit_visibility(host, true);
    return true;
  }
  auto popup_label = win_popup::popup_label(state, kKind, host);
  if (!popup_label) return false;
  platform::WindowSpec spec;
  spec.label = std::move(*popup_label);
  spec.url = std::string(win::kAppPageUrl);
  spec.title = std::string(kTitle);
  spec.inner_size = kInnerSize;
  spec.min_size = kMinSize;
  // The window starts hidden and is shown only after reposition, so it does not appear first in a
  // wrong place.
  spec.visible = false;
  spec.focused = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.menu_bar = false;
  // The label is copied because spec is moved into create_window while the later calls still need
  // it.
  const std::string label = spec.label;
  if (!shell.create_window(std::move(spec))) return false;
  kes::ignore(shell.set_always_on_top(label, true), "the window may have closed meanwhile");
  // The handler owns a copy of the host's name, as the view passed in may be gone when an event
  // comes.
  kes::ignore(shell.set_window_event_handler(
                  label,
                  [host = std::string(host)](const platform::WindowEvent& event) {
                    return on_popup_window_event(host, event);
                  }),
              "the window may have closed meanwhile");
  reposition(state, host);
  kes::ignore(shell.show_window(label), "the window may have closed meanwhile");
  emit_visibility(host, true);
  return true;
}

bool toggle_popup(app::AppState& state, std::string_view host) {
  auto& shell = platform::shell();
  if (auto existing = find(state, host); existing && shell.has_window(*existing)) {
    // No visibility event is sent here: the destruction reaches on_popup_window_event, which sends
    // it.
    kes::ignore(shell.destroy_window(*existing), "a window already gone needs no destroying");
    return false;
  }
  return open_popup(state, host);
}

}  // namespace kes::mod_downloads::popup
