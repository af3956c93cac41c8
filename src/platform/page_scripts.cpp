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

std::string js_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Keeps a text from closing a surrounding <script> element.
      case '<':
        out += "\\u003c";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  // U+2028 and U+2029 end a line in older script engines; write them escaped.
  std::string fixed;
  fixed.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 2 < out.size() && static_cast<unsigned char>(out[i]) == 0xE2 &&
        static_cast<unsigned char>(out[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(out[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      fixed += static_cast<unsigned char>(out[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      fixed.push_back(out[i]);
    }
  }
  fixed.push_back('"');
  return fixed;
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

std::string spare_bridge_script(std::string_view spare_label) {
  std::string s = "(function(){if(window.top!==window)return;var l=";
  s += js_string(spare_label);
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
