/*
 * Opens a click-through bubble that points at an element of a host page. open_toast reads the
 * sizes and the viewport correction from the payload, stores the toast content in the shared slot,
 * lets toast_corner work out the place, and then builds, positions and shows a new window. The
 * content must be in the slot before the window is created, because the window's page reads it
 * from there. Both helper readers fall back quietly on missing or mistyped values, so only the
 * text is mandatory.
 */
#include "win_toast/win_toast.h"

#include <algorithm>

#include "app/app_state.h"
#include "platform/shell.h"
#include "win/win.h"
#include "win_popup/win_popup.h"

namespace kes::win_toast {
namespace {

constexpr double kDefaultWidth = 200;
constexpr double kDefaultHeight = 56;

// Gives none for a value that is no object, so it can be called on a payload of any JSON type.
std::optional<double> number_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.find(key) : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

// Unlike number_of this calls find() directly; open_toast reaches it only after the text was
// found, which proves an object.
std::string arrow_of(const json::Value& toast) {
  const json::Value* v = toast.find("arrow");
  return v && v->is_string() ? v->as_string() : std::string("bottom");
}

}  // namespace

platform::Point toast_corner(const records::AnchorRect& rect, std::string_view arrow, double w,
                             double h, platform::Point origin, double offset, double dx,
                             double dy) {
  // First the point on the element's edge that the arrow touches. An arrow on top of the bubble
  // touches the element's bottom edge, a left arrow its right edge, so the bubble lies on the
  // opposite side from its arrow.
  platform::Point anchor;
  if (arrow == "top")
    anchor = {rect.x + rect.w * 0.5, rect.y + rect.h};
  else if (arrow == "left")
    anchor = {rect.x + rect.w, rect.y + rect.h * 0.5};
  else if (arrow == "right")
    anchor = {rect.x, rect.y + rect.h * 0.5};
  else
    anchor = {rect.x + rect.w * 0.5, rect.y};
  // For an element at (40, 20) of 100 x 30, host origin (100, 50), offset 76 and no dx or dy, the
  // default arrow gives the point (190, 146). A bubble of 200 x 56 then has its corner at (90,
  // 90); with arrow "top" the point is (190, 176) and the corner (90, 176).
  const platform::Point p{origin.x + anchor.x + dx, origin.y + offset + anchor.y + dy};
  if (arrow == "right") return {p.x - w, p.y - h * 0.5};
  if (arrow == "left") return {p.x, p.y - h * 0.5};
  if (arrow == "top") return {p.x - w * 0.5, p.y};
  return {p.x - w * 0.5, p.y - h};
}

Result<void> open_toast(app::AppState& state, std::string_view host,
                        const records::AnchorRect& rect, double dx, double dy,
                        const std::optional<json::Value>& payload) {
  auto& shell = platform::shell();
  auto geometry = shell.window_geometry(host);
  // A host that does not exist gives 0 here and is reported further down, once the content has
  // been stored.
  const double host_height = win_popup::host_inner_height(state, host);

  double offset = 0;
  json::Value toast;
  if (payload) {
    const double inner = number_of(*payload, "innerH").value_or(host_height);
    if (const json::Value* t = payload->is_object() ? payload->find("toast") : nullptr) toast = *t;
    // The part of the host's inner area that the page does not cover. Without a reported innerH
    // the difference is 0, and a page taller than the host does not shift the bubble upwards.
    offset = std::max(host_height - inner, 0.0);
  }
  const json::Value* text = toast.is_object() ? toast.find("text") : nullptr;
  // Also catches a missing payload and a toast that is no object, since both leave the text
  // pointer null. The slot keeps its earlier content in that case.
  if (!text || !text->is_string()) return fail("toast 缺少 text");
  const std::string arrow = arrow_of(toast);
  const double w = number_of(toast, "w").value_or(kDefaultWidth);
  const double h = number_of(toast, "h").value_or(kDefaultHeight);

  // The slot takes the new content before the host is looked up: a page opened for an earlier
  // toast shows the latest one.
  KES_TRY(state.toast_payload.put(toast));
  if (!shell.has_window(host)) return fail("宿主窗口不存在");

  // The geometry was read at the start and may have failed even though the host exists; the origin
  // then falls back to a default point.
  const platform::Point origin = geometry ? geometry->inner_position : platform::Point{};
  const platform::Point corner = toast_corner(rect, arrow, w, h, origin, offset, dx, dy);

  auto label = win_popup::popup_label(state, win_popup::kToastPopup, host);
  if (!label) return fail(std::move(label).error());

  platform::WindowSpec spec;
  spec.label = *label;
  spec.url = std::string(win::kAppPageUrl);
  spec.inner_size = {w, h};
  spec.transparent = true;
  spec.decorations = false;
  spec.resizable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.shadow = false;
  spec.background_rgba = 0x00000000u;
  // Built hidden and shown once in place; a click-through bubble never takes the focus from the
  // page that asked for it.
  spec.visible = false;
  spec.focused = false;
  spec.accepts_focus = false;
  if (!shell.create_window(std::move(spec))) return fail("toast 窗口创建失败");

  // Set while the window is still hidden, so the visible bubble does not catch a click meant for
  // the page below.
  kes::ignore(shell.set_ignore_mouse(*label, true), "the window may have closed meanwhile");
  // The corner may be negative for an element near the screen's left or top edge; each coordinate
  // is raised to 0 on its own.
  kes::ignore(shell.set_window_position(*label, {std::max(corner.x, 0.0), std::max(corner.y, 0.0)}),
              "the window may have closed meanwhile");
  kes::ignore(shell.show_window(*label), "the window may have closed meanwhile");
  return {};
}

}  // namespace kes::win_toast
