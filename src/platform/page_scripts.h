// The scripts the shell adds to every web view at document start, top frame only. The bridge
// script comes first; the dialog and opener scripts act only in the front end's own pages.
#pragma once

#include <string>
#include <string_view>

#include "util/js_literal.h"

namespace kes::platform {

// Scheme and host of the front end's pages (kes://app/...): its origin is the only local one.
inline constexpr std::string_view kAppScheme = "kes";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "kes://app";

// The script world of the vault's page scripts in tab web views; its bridge handler is
// kWorldBridgeHandler, and calls through it carry the world's name.
inline constexpr std::string_view kAutofillWorld = "kes-autofill";
inline constexpr std::string_view kWorldBridgeHandler = "kesAutofill";

// True when `url` is a page of the front end (origin kes://app).
bool is_app_url(std::string_view url);

// Defines window.__KES__ = { label, webview } for the page.
std::string bridge_script(std::string_view window_label, std::string_view webview_label);
// For a spare page (one loaded and started before any window needs it): defines window.__KES__ =
// { label, webview, spare: true }, all three read through getters, and window.__kesTakeOver(label,
// webview), which works once: it makes __KES__ answer the window's labels with spare false and
// dispatches the event "kes-taken-over" on the window. The label given here should match no
// window kind, so that the spare page may call nothing until a window takes it.
std::string spare_bridge_script(std::string_view spare_label);
// Hands a spare page to its window (see spare_bridge_script).
std::string take_over_script(std::string_view window_label, std::string_view webview_label);
// Defines window.__kesBridge = {post(cmd, args) -> Promise of the reply value} in the top frame
// (the shell answers with the JSON text of the value, which it parses; postText(cmd, args) gives
// that text itself, for replies whose integers exceed a double), through which the
// page scripts of the program and the front end reach the command handler. A non-empty `token`
// goes with every message: the shell refuses a web view's messages without it, so frames inside
// the page, which see the message handler too, cannot call.
std::string page_bridge_script(std::string_view token);
// Defines window.__kesBridge = {post(cmd, args)} inside the autofill world of the top frame,
// posting to that world's own handler; the page's world never sees it.
std::string world_bridge_script();
// alert() of front-end pages becomes a native message box through the built-in command
// "plugin:dialog|message" (its promise settles to null). confirm() throws: its answer would come
// too late for a caller that tests it at once, so pages ask with that command (buttons
// "OkCancel") and await the boolean. There is no command of confirm's own to grant.
std::string dialog_script();
// Link clicks that ask for a new window in front-end pages (target "_blank", or Ctrl/Shift held)
// with an http, https, mailto or tel address go to the system's handler ("plugin:opener|open_url").
std::string opener_script();

// The script that delivers one event to a page's hook window.__KES_EVENT__.
std::string event_script(std::string_view name, std::string_view payload_json);

// A text as a script string literal (kes::js_string_literal), which is also a JSON string.
inline std::string js_string(std::string_view text) {
  return js_string_literal(text);
}

}  // namespace kes::platform
