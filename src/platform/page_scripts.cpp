/*
 * Builds the JavaScript text that is injected into pages, either by filling placeholders in
 * templates from `scripts` or by joining pieces. Labels, tokens and event names go through
 * `js_string`, so quotes in them cannot end the literal early; event payloads and the handler name
 * are inserted as they are. The builders keep no state here: the spare page's state lives in its
 * own script, which `take_over_script` later calls into.
 */
#include "platform/page_scripts.h"

#include "platform/scripts.h"
#include "util/js_literal.h"

namespace kes::platform {

bool is_app_url(std::string_view url) {
  // "kes://app" followed by the end, a path, a query or a fragment; the host must be exactly app.
  constexpr std::string_view prefix = "kes://app";
  if (url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  if (url.size() == prefix.size()) return true;
  char next = url[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string bridge_script(std::string_view window_label, std::string_view webview_label) {
  return kes::fill_placeholders(scripts::window_ids(), {{"__LABEL__", js_string(window_label)},
                                                        {"__WEBVIEW__", js_string(webview_label)}});
}

std::string spare_bridge_script(std::string_view spare_label) {
  std::string s = "(function(){if(window.top!==window)return;var l=";
  s += js_string(spare_label);
  // Freezing the object does not freeze the answers: its getters read the closure variables, which
  // the takeover changes before it dispatches the event, so listeners already see the new labels.
  s += ",w=l,spare=true;Object.defineProperty(window,'__KES__',{value:Object.freeze({"
       "get label(){return l},get webview(){return w},get spare(){return spare}}),"
       "writable:false,configurable:false});Object.defineProperty(window,'__kesTakeOver',"
       "{value:function(label,webview){if(!spare||typeof label!=='string'||"
       "typeof webview!=='string')return;spare=false;l=label;w=webview;"
       "window.dispatchEvent(new Event('kes-taken-over'));},writable:false,configurable:false});"
       "})();";
  return s;
}

std::string take_over_script(std::string_view window_label, std::string_view webview_label) {
  return "window.__kesTakeOver(" + js_string(window_label) + "," + js_string(webview_label) + ");";
}

// An empty token becomes the bare word null, not an empty string literal.
std::string page_bridge_script(std::string_view token) {
  return kes::fill_placeholders(
      scripts::page_bridge(),
      {{"__TOKEN__", token.empty() ? std::string("null") : js_string(token)}});
}

std::string world_bridge_script() {
  return kes::fill_placeholders(scripts::world_bridge(),
                                {{"__HANDLER__", std::string(kWorldBridgeHandler)}});
}

std::string dialog_script() {
  return std::string(scripts::dialog());
}

std::string opener_script() {
  return std::string(scripts::opener());
}

// The hook is tested first, so a page without one ignores the event. The payload must already be
// valid JSON because it is pasted in as code; an empty one gives `("name",null)`.
std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string s = "window.__KES_EVENT__&&window.__KES_EVENT__(";
  s += js_string(name);
  s += ",";
  s += payload_json.empty() ? std::string_view("null") : payload_json;
  s += ");";
  return s;
}

}  // namespace kes::platform
