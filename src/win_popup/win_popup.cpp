/*
 * Names popup windows after their kind and host, and finds them again from the label alone.
 * popup_label builds the name, is_popup_of tests its two ends, and find_popup scans the shell's
 * open windows with that test, so no separate table of popups is kept here. Placing the permission
 * popup joins this lookup with the tab content bounds.
 */
#include "win_popup/win_popup.h"

#include <vector>

#include "app/app_state.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "win_popup/geometry.h"

namespace kes::win_popup {

Result<std::string> popup_label(app::AppState& state, std::string_view kind,
                                std::string_view host) {
  // The number comes from the counter shared with windows and tabs, so two popups of one kind over
  // one host still get different labels, such as "popup-toast-7-win-1" and "popup-toast-9-win-1".
  auto n = state.next_label_seq();
  if (!n) return fail(std::move(n).error());
  return std::string(kind) + "-" + std::to_string(*n) + "-" + std::string(host);
}

bool is_popup_of(std::string_view label, std::string_view kind, std::string_view host) {
  std::string prefix = std::string(kind) + "-";
  std::string suffix = "-" + std::string(host);
  // The number between prefix and suffix is not looked at. The label format here and in
  // popup_label must change together.
  return label.starts_with(prefix) && label.ends_with(suffix);
}

std::optional<std::string> find_popup(app::AppState&, std::string_view kind,
                                      std::string_view host) {
  for (auto& label : platform::shell().window_labels())
    if (is_popup_of(label, kind, host)) return label;
  return std::nullopt;
}

// A failed geometry query also gives 0, so callers need no error path for a host that is closing.
double host_inner_height(app::AppState&, std::string_view label) {
  auto& shell = platform::shell();
  if (!shell.has_window(label)) return 0.0;
  auto g = shell.window_geometry(label);
  if (!g) return 0.0;
  return g->inner_size.height;
}

void place_permission_popup(app::AppState& state, std::string_view host) {
  auto popup = find_popup(state, kPermissionPopup, host);
  // No popup, a popup that has just closed, and a host without content bounds are ordinary cases,
  // and each leaves everything where it is.
  if (!popup) return;
  auto& shell = platform::shell();
  if (!shell.has_window(*popup)) return;
  auto bounds = app::tab_content_bounds(state, host);
  if (!bounds) return;
  kes::ignore(
      shell.set_window_position(*popup, geometry::permission_popup_place({bounds->x, bounds->y})),
      "the window may have closed meanwhile");
}

}  // namespace kes::win_popup
