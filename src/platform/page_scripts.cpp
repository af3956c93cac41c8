#include "platform/page_scripts.h"

#include <cstdio>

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
  std::string s =
      "(function(){if(window.top!==window)return;Object.defineProperty(window,'__KES__',"
      "{value:Object.freeze({label:";
  s += js_string(window_label);
  s += ",webview:";
  s += js_string(webview_label);
  s += "}),writable:false,configurable:false});})();";
  return s;
}

std::string page_bridge_script(std::string_view token) {
  std::string s =
      "(function(){if(window.top!==window)return;var h=window.webkit&&window.webkit."
      "messageHandlers&&window.webkit.messageHandlers.kes;if(!h)return;"
      "var send=h.postMessage.bind(h);var parse=JSON.parse.bind(JSON);"
      "var text=JSON.stringify.bind(JSON);var t=";
  s += token.empty() ? std::string("null") : js_string(token);
  s += ";var call=function(cmd,args){return send(text(t===null?{cmd:cmd,args:args}:"
       "{cmd:cmd,args:args,token:t}));};Object.defineProperty(window,'__kesBridge',{value:"
       "Object.freeze({post:function(cmd,args){return call(cmd,args).then(parse);},"
       "postText:function(cmd,args){return call(cmd,args);}}),"
       "writable:false,configurable:false,enumerable:false});})();";
  return s;
}

std::string world_bridge_script() {
  std::string s =
      "(function(){if(window.top!==window)return;var h=window.webkit&&window.webkit."
      "messageHandlers&&window.webkit.messageHandlers.";
  s += kWorldBridgeHandler;
  s += ";if(!h)return;var send=h.postMessage.bind(h);var parse=JSON.parse.bind(JSON);"
       "var text=JSON.stringify.bind(JSON);"
       "Object.defineProperty(window,'__kesBridge',{value:Object.freeze({post:function(cmd,args)"
       "{return send(text({cmd:cmd,args:args})).then(parse);}}),"
       "writable:false,configurable:false,enumerable:false});})();";
  return s;
}

std::string dialog_script() {
  return R"JS((function(){
if (window.top !== window || location.protocol !== 'kes:') return;
var post = function (cmd, args) {
  return window.__kesBridge.post(cmd, args);
};
window.alert = function (message) {
  return post('plugin:dialog|message', {message: String(message === undefined ? '' : message)});
};
window.confirm = function () {
  throw new Error('confirm() cannot wait for the answer: ask with plugin:dialog|message and await it');
};
})();)JS";
}

std::string opener_script() {
  return R"JS((function(){
if (window.top !== window || location.protocol !== 'kes:') return;
window.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var path = e.composedPath ? e.composedPath() : [];
  var a = null;
  for (var i = 0; i < path.length; i++) {
    var el = path[i];
    if (el && el.tagName && el.tagName.toLowerCase() === 'a' && el.href) { a = el; break; }
  }
  if (!a) return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try { url = new URL(a.href); } catch (_) { return; }
  if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
  e.preventDefault();
  window.__kesBridge.post('plugin:opener|open_url', {url: url.href});
});
})();)JS";
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  std::string s = "window.__KES_EVENT__&&window.__KES_EVENT__(";
  s += js_string(name);
  s += ",";
  s += payload_json.empty() ? std::string_view("null") : payload_json;
  s += ");";
  return s;
}

}  // namespace kes::platform
