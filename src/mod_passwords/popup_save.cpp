// The save popup over a browser window: the payload it shows, the popup itself, and what its
// going away drops.
#include <utility>

#include "events/events.h"
#include "json/json.h"
#include "mod_passwords/actions.h"
#include "mod_passwords/popup.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "win_popup/win_popup.h"

namespace kes::mod_passwords::popup {

namespace {

void send_request(std::string_view label, const records::PasswordSaveRequest& request) {
  events::emit(kSaveRequestEvent, events::Target::window(std::string(label)),
               json::to_value(request));
}

}  // namespace

void open_save_popup(app::AppState& state, const records::PasswordSaveRequest& request) {
  // The payload is stored before any window is touched, so a newly built popup finds it through
  // read_popup_payload however early its page asks.
  kes::ignore(state.password_popup_payload.put(request),
              "only a poisoned lock fails, and the state is past help then");
  auto& shell = platform::shell();
  const std::string& host = request.win_id;
  if (auto open = win_popup::find_popup(state, win_popup::kPasswordPopup, host);
      open && shell.has_window(*open)) {
    // The open popup is shown, moved and sent the new request, but unlike the unlock popup it is
    // not given the focus.
    kes::ignore(shell.show_window(*open), "the window may have closed meanwhile");
    place_password_popup(state, host);
    send_request(*open, request);
    return;
  }
  auto label = win_popup::popup_label(state, win_popup::kPasswordPopup, host);
  if (!label) return;
  if (!shell.create_window(password_popup_spec(state, *label, kSaveTitle, kSaveSize))) return;
  // Attached while the window is still hidden, so that a popup destroyed at any point after it is
  // shown has its payload and capture dropped. The handler keeps a reference to state, which must
  // outlive the window.
  kes::ignore(shell.set_window_event_handler(*label,
                                             [&state](const platform::WindowEvent& e) {
                                               if (e.kind == platform::WindowEventKind::Destroyed)
                                                 on_save_popup_closed(state);
                                               return platform::CloseResponse::Close;
                                             }),
              "the window may have closed meanwhile");
  place_password_popup(state, host);
  kes::ignore(shell.show_window(*label), "the window may have closed meanwhile");
  send_request(*label, request);
}

void on_save_popup_closed(app::AppState& state) {
  // The outer check is for the lock, the inner one for a payload. Taking empties the slot, so a
  // second call finds nothing and discards nothing.
  auto taken = state.password_popup_payload.take();
  if (taken && *taken) actions::discard_pending_capture(state, (*taken)->tab_id);
}

std::optional<records::PasswordSaveRequest> read_popup_payload(app::AppState& state) {
  auto copy = state.password_popup_payload.copy();
  // A failed lock reads the same as an empty slot.
  return copy ? std::move(*copy) : std::nullopt;
}

std::optional<std::string> take_wizard_pending(app::AppState& state) {
  // Reading and emptying happen under one lock, so each stored step is handed out only once.
  auto taken = state.password_wizard_pending.with(
      [](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
  return taken ? std::move(*taken) : std::nullopt;
}

}  // namespace kes::mod_passwords::popup
