/*
 * Opens small notification windows over a host window, stacks them per corner and gives up their
 * place once they are destroyed. Opening reserves a slot and stores the payload under a new label,
 * then builds the window hidden, places it, shows it and attaches the handler that undoes the
 * reservation. Two maps in the app state carry everything between calls: slots keyed by host and
 * position, payloads keyed by window label. The popup page later uses its label to fetch the
 * payload and to report a height. Native callers go through the same opening path, directly or by
 * a post to the main thread.
 */
#include "win_notification/win_notification.h"

#include <algorithm>
#include <map>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "platform/shell.h"
#include "win/win.h"
#include "win_popup/geometry.h"
#include "win_popup/win_popup.h"

namespace kes::win_notification {
namespace {

namespace geo = win_popup::geometry;
using Stacks = std::map<std::string, std::vector<app::NotificationSlot>>;
using Payloads = std::map<std::string, json::Value>;

// An id that is absent or not an unsigned integer counts as 0, and that 0 is what the closed event
// then carries.
std::uint64_t id_of(const json::Value& options) {
  const json::Value* id = options.find("id");
  return id && id->is_u64() ? id->as_u64() : 0;
}

std::string position_of(const json::Value& options) {
  const json::Value* p = options.find("position");
  return p && p->is_string() ? p->as_string() : std::string("top-right");
}

double number_or(const json::Value* v, double fallback) {
  return v && v->is_number() ? v->as_f64() : fallback;
}

// Yields 0 both when the host has no entry in the window table and when the table's lock cannot be
// taken, so the reference rectangle simply is not shifted.
double entry_inset(app::AppState& state, std::string_view host) {
  auto inset = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == host) return w.inset;
    return 0.0;
  });
  return inset ? *inset : 0.0;
}

// The rectangle the stack is measured from, read before any lock is taken.
platform::Rect reference_rect(app::AppState& state, std::string_view host,
                              const json::Value& options) {
  auto g = platform::shell().window_geometry(host);
  platform::Point inner = g ? g->inner_position : platform::Point{};
  platform::Size size = g ? g->inner_size : platform::Size{};
  const json::Value* anchor = options.find("anchor");
  if (anchor && anchor->is_object()) {
    double host_h = win_popup::host_inner_height(state, host);
    // Without innerH the host's own inner height is used, which makes the uncovered part 0 and
    // leaves the anchor unshifted.
    double inner_h = number_or(options.find("innerH"), host_h);
    platform::Rect a{number_or(anchor->find("x"), 0), number_or(anchor->find("y"), 0),
                     number_or(anchor->find("w"), 0), number_or(anchor->find("h"), 0)};
    return geo::notification_reference_from_anchor(inner, a, host_h, inner_h);
  }
  return {inner.x, inner.y + entry_inset(state, host), size.width, size.height};
}

// Undoes a reservation in both maps, one lock after the other and never nested. It changes nothing
// for a label that is already gone, so it serves a failed window creation as well as a destroyed
// window.
void forget(app::AppState& state, const std::string& key, const std::string& label) {
  kes::ignore(state.notification_windows.with([&](Stacks& stacks) {
    auto it = stacks.find(key);
    if (it != stacks.end())
      std::erase_if(it->second, [&](const app::NotificationSlot& s) { return s.label == label; });
  }),
              "only a poisoned lock fails, and the state is past help then");
  kes::ignore(state.notification_payloads.with([&](Payloads& p) { p.erase(label); }),
              "only a poisoned lock fails, and the state is past help then");
}

platform::CloseResponse on_notification_window_event(app::AppState& state, const std::string& host,
                                                     const std::string& key,
                                                     const std::string& label, std::uint64_t id,
                                                     const platform::WindowEvent& e) {
  // Other events pass through untouched. The slot is released only at Destroyed, because until
  // then the window still takes up room in the stack.
  if (e.kind != platform::WindowEventKind::Destroyed) return platform::CloseResponse::Close;
  // The slot goes before the event is sent, so a host that reacts by opening another notification
  // finds the place free.
  forget(state, key, label);
  json::Object payload;
  payload.set("id", json::Value(id));
  events::emit("notification-closed", events::Target::window(host),
               json::Value(std::move(payload)));
  return platform::CloseResponse::Close;
}

}  // namespace

// The message and the host are checked before anything is reserved, so these two failures leave no
// slot and no payload behind. Failures after the reservation must go through forget().
Result<void> open_notification(app::AppState& state, std::string_view host,
                               const json::Value& options) {
  const json::Value* message = options.find("message");
  if (!message || !message->is_string() || message->as_string().empty())
    return fail("notification 缺少 message");
  json::Value payload = options;
  // A message was found above, so the options are an object here and as_object() may be used. The
  // copy gains the host's label; the caller's options stay as they were.
  payload.as_object().set("winId", json::Value(host));
  const std::uint64_t id = id_of(options);
  const std::string position = position_of(options);
  const double offset = number_or(options.find("offset"), geo::kNotificationOffset);

  auto& shell = platform::shell();
  if (!shell.has_window(host)) return fail("宿主窗口不存在");
  platform::Rect reference = reference_rect(state, host, options);
  // One stack per host and position text, for example "win-1:bottom-left".
  const std::string key = std::string(host) + ":" + position;

  // The place is reserved under the stack lock, but the window is made after it is released: a
  // worker must not wait for the main thread while holding a lock the main thread takes.
  std::string label;
  platform::Point place;
  auto reserved = state.notification_windows.with([&](Stacks& stacks) -> Result<void> {
    auto& stack = stacks[key];
    double taken = 0;
    // Each open slot counts with its current height. Two at the default height take 2 * (84 + 5) =
    // 178, so with offset 10 a third one starts 188 below the top of the reference.
    for (const auto& slot : stack) taken += slot.height + geo::kNotificationGap;
    place = geo::notification_place(reference, position, offset, taken);
    auto made = win_popup::popup_label(state, win_popup::kNotificationPopup, host);
    if (!made) return fail(std::move(made).error());
    label = std::move(*made);
    // The payload lock is taken inside the stack lock here. The payload must be in place before
    // the window exists, since its page asks for it by label. An error returns before push_back,
    // so no slot is left without a payload.
    KES_TRY(state.notification_payloads.with([&](Payloads& p) { p[label] = payload; }));
    stack.push_back({label, geo::kNotificationHeight});
    return {};
  });
  // Two layers of failure: the outer result tells whether the stack lock was taken, the inner one
  // whether the label and the payload were obtained.
  if (!reserved) return fail(reserved.error());
  if (!*reserved) return fail(reserved->error());

  platform::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(win::kAppPageUrl);
  spec.inner_size = {geo::kNotificationWidth, geo::kNotificationHeight};
  // Hidden until it has been positioned, so it does not flash up elsewhere first. Together with
  // the two focus settings this keeps the keyboard focus in the host page.
  spec.visible = false;
  spec.focused = false;
  spec.accepts_focus = false;
  spec.resizable = false;
  spec.decorations = false;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.transparent = true;
  spec.background_rgba = 0x00000000u;
  if (!shell.create_window(std::move(spec))) {
    // Without this the reserved slot would push every later notification of this stack further
    // away, with no window there to release it.
    forget(state, key, label);
    return fail("notification 窗口创建失败");
  }
  kes::ignore(shell.set_window_position(label, {std::max(place.x, 0.0), std::max(place.y, 0.0)}),
              "the window may have closed meanwhile");
  kes::ignore(shell.show_window(label), "the window may have closed meanwhile");
  app::AppState* held = &state;
  kes::ignore(shell.set_window_event_handler(
                  label,
                  [held, host = std::string(host), key, label, id](const platform::WindowEvent& e) {
                    return on_notification_window_event(*held, host, key, label, id, e);
                  }),
              "the window may have closed meanwhile");
  return {};
}

void set_notification_height(app::AppState& state, std::string_view label, double height) {
  std::optional<double> old_height;
  kes::ignore(state.notification_windows.with([&](Stacks& stacks) {
    for (auto& [_, stack] : stacks)
      for (auto& slot : stack)
        if (slot.label == label) {
          // The old height is kept for the upward shift below. The new one goes into the slot, so
          // the next notification opened in this stack is placed by the real height.
          old_height = slot.height;
          slot.height = height;
          return;
        }
  }),
              "only a poisoned lock fails, and the state is past help then");
  if (!old_height) return;
  auto& shell = platform::shell();
  if (!shell.has_window(label)) return;
  kes::ignore(shell.set_window_size(label, {geo::kNotificationWidth, height}),
              "the window may have closed meanwhile");
  // Only the position text is copied out, so the shell is called further down without the payload
  // lock. A payload that has gone gives an empty text, which does not count as bottom-aligned.
  auto payload = state.notification_payloads.with([&](Payloads& p) -> std::string {
    auto it = p.find(std::string(label));
    if (it == p.end()) return {};
    const json::Value* pos = it->second.find("position");
    return pos && pos->is_string() ? pos->as_string() : std::string();
  });
  if (!payload || !geo::resizes_upward(*payload)) return;
  auto g = shell.window_geometry(label);
  if (!g) return;
  // The resize above moved the bottom edge; shifting the top by the difference in height puts it
  // back. The horizontal position is kept.
  kes::ignore(
      shell.set_window_position(
          label, {g->outer_position.x, geo::resized_top(g->outer_position.y, *old_height, height)}),
      "the window may have closed meanwhile");
}

json::Value notification_payload(app::AppState& state, std::string_view window_label) {
  auto copy = state.notification_payloads.with([&](Payloads& p) -> json::Value {
    // The map compares std::string keys only, so the view is turned into a string for the lookup.
    auto it = p.find(std::string(window_label));
    return it == p.end() ? json::Value() : it->second;
  });
  return copy ? std::move(*copy) : json::Value();
}

json::Value toast_payload(app::AppState& state) {
  auto copy = state.toast_payload.copy();
  if (!copy || !*copy) return json::Value();
  return std::move(**copy);
}

void notify_on_main_thread(app::AppState& state, std::string_view host, std::string_view title,
                           std::string_view message, std::string_view type) {
  // No id, position or offset is set, so these notices report id 0 and stack in the top-right
  // corner at the default offset.
  json::Object options;
  options.set("title", json::Value(title));
  options.set("message", json::Value(message));
  options.set("type", json::Value(type));
  kes::ignore(open_notification(state, host, json::Value(std::move(options))),
              "a notice that cannot be shown has no one else to tell");
}

void show_message_notification(app::AppState& state, std::string_view window_label,
                               std::string_view title, std::string_view message,
                               std::string_view type) {
  app::AppState* held = &state;
  kes::ignore(
      platform::shell().post([held, window = std::string(window_label), t = std::string(title),
                              m = std::string(message), k = std::string(type)] {
        notify_on_main_thread(*held, window, t, m, k);
      }),
      "posting fails only once the loop has ended, when nothing is left to do");
}

}  // namespace kes::win_notification
