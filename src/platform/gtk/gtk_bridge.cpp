// The bridge (page -> access check -> command handler -> reply), events to pages and the
// program's own URL schemes.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include "json/json.h"
#include "platform/gtk/gtk_internal.h"
#include "platform/page_scripts.h"

namespace kes::platform::gtk {
namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
        g_ascii_isxdigit(text[i + 2])) {
      out.push_back(static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                                      g_ascii_xdigit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

constexpr const char* kNotAMessage = "invalid bridge message: expected an object {cmd, args}";

struct BridgeMessage {
  std::string command;
  std::string args_json = "{}";
  std::string token;
};

std::string take_string(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> member(jsc_value_object_get_property(object, name));
  if (!member || !jsc_value_is_string(member.get())) return {};
  return text_of(GCharPtr(jsc_value_to_string(member.get())));
}

// The app's pages post the JSON text of {cmd, args[, token]}: a text crosses to this process as
// one copy, where an object is rebuilt here member by member. An object is read all the same.
Result<BridgeMessage> read_message(JSCValue* value) {
  BridgeMessage m;
  if (jsc_value_is_string(value)) {
    auto parsed = json::parse(text_of(GCharPtr(jsc_value_to_string(value))));
    if (!parsed || !parsed->is_object()) return fail(kNotAMessage);
    const json::Object& o = parsed->as_object();
    if (const json::Value* cmd = o.find("cmd"); cmd && cmd->is_string())
      m.command = cmd->as_string();
    if (const json::Value* token = o.find("token"); token && token->is_string())
      m.token = token->as_string();
    if (const json::Value* args = o.find("args")) m.args_json = json::to_string(*args);
    return m;
  }
  if (!jsc_value_is_object(value)) return fail(kNotAMessage);
  m.command = take_string(value, "cmd");
  m.token = take_string(value, "token");
  GObjectPtr<JSCValue> args(jsc_value_object_get_property(value, "args"));
  if (args && !jsc_value_is_undefined(args.get())) {
    if (GCharPtr text(jsc_value_to_json(args.get(), 0)); text) m.args_json = text.get();
  }
  return m;
}

}  // namespace

namespace {

void take_script_message(ViewCtx* v, JSCValue* value, WebKitScriptMessageReply* reply,
                         std::string_view world) {
  GtkShell* self = v->shell;
  // The reply may come from a worker thread; it is delivered on the main thread. The two
  // references stay bare: they are given back there, after the answer, never by whichever thread
  // drops the last copy of the reply function.
  auto* held = webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto deliver = [self, held, js](Result<std::string> r) mutable {
    auto finish = [held, js, r = std::move(r)]() {
      if (r) {
        // The reply travels as its JSON text and the page's bridge parses it: the engine copies
        // a text at once, where it would clone an object member by member (a window's list of
        // 200 tabs took 10 ms that way, holding up everything behind it on this thread).
        GObjectPtr<JSCValue> result(jsc_value_new_string(js, r->c_str()));
        webkit_script_message_reply_return_value(held, result.get());
      } else {
        webkit_script_message_reply_return_error_message(held, r.error().c_str());
      }
      webkit_script_message_reply_unref(held);
      g_object_unref(js);
    };
    if (self->on_main_thread()) {
      finish();
    } else if (!self->post(std::move(finish))) {
      // The loop has ended: the page is going away with it.
    }
  };
  auto once = std::make_shared<std::atomic<bool>>(false);
  ReplyFn reply_fn = [deliver = std::move(deliver), once](Result<std::string> r) mutable {
    if (once->exchange(true)) return;
    deliver(std::move(r));
  };

  auto message = read_message(value);
  if (!message) {
    reply_fn(fail(message.error()));
    return;
  }
  // A web view's token (see build_view) is known only to its top frame's bridge. The autofill
  // world's handler exists only in that world, which page scripts cannot enter.
  if (world.empty() && message->token != v->bridge_token) {
    reply_fn(fail("bridge: refused a message from outside the page's top frame"));
    return;
  }
  BridgeCall call;
  call.command = std::move(message->command);
  call.args_json = std::move(message->args_json);
  if (call.command.empty()) {
    reply_fn(fail("invalid bridge message: `cmd` must be a non-empty string"));
    return;
  }
  call.window_label = v->window_label;
  call.webview_label = v->label;
  const char* uri = webkit_web_view_get_uri(v->view);
  call.page_url = uri ? uri : "";
  call.world = std::string(world);
  self->dispatch(std::move(call), std::move(reply_fn));
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  take_script_message(static_cast<ViewCtx*>(data), value, reply, "");
  return TRUE;
}

gboolean on_world_script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
  take_script_message(static_cast<ViewCtx*>(data), value, reply, kAutofillWorld);
  return TRUE;
}

void GtkShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(bridge_mutex_);
  command_handler_ = std::move(handler);
}
void GtkShell::set_access_check(AccessCheck check) {
  std::lock_guard lock(bridge_mutex_);
  access_check_ = std::move(check);
}
void GtkShell::emit(std::string_view name, std::string_view target, std::string_view payload_json) {
  std::string script = event_script(name, payload_json);
  std::string t(target);
  auto work = [this, script = std::move(script), t = std::move(t)] {
    for (auto& [label, v] : views_) {
      const char* uri = webkit_web_view_get_uri(v->view);
      bool addressed = t.empty() ? (uri && is_app_url(uri)) : label == t;
      if (!addressed) continue;
      webkit_web_view_evaluate_javascript(v->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  };
  if (on_main_thread())
    work();
  else
    kes::ignore(post(std::move(work)),
                "posting fails only once the loop has ended, when nothing is left to do");
}

// --- Schemes -----------------------------------------------------------------------------
Result<void> GtkShell::register_scheme(std::string_view scheme, SchemeOptions options,
                                       SchemeHandler handler) {
  std::string name(scheme);
  return on_main([&]() -> Result<void> {
    if (schemes_.count(name)) return fail("scheme already registered: " + name);
    auto& entry = schemes_[name];
    entry.shell = this;
    entry.handler = std::move(handler);
    webkit_web_context_register_uri_scheme(context_, name.c_str(), on_scheme_request, &entry,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    if (options.secure)
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    if (options.cors_enabled)
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    return {};
  });
}

void GtkShell::dispatch(BridgeCall call, ReplyFn reply) {
  CommandHandler handler;
  AccessCheck check;
  {
    std::lock_guard lock(bridge_mutex_);
    handler = command_handler_;
    check = access_check_;
  }
  // A refused call never reaches a command body.
  if (check) {
    auto allowed = check(call);
    if (!allowed) {
      reply(fail(std::move(allowed).error()));
      return;
    }
  }
  std::string name = call.command;
  if (!handler || !handler(std::move(call), reply)) reply(fail("command " + name + " not found"));
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.url = uri ? uri : "";
  if (GUriPtr parsed(g_uri_parse(req.url.c_str(), G_URI_FLAGS_ENCODED, nullptr)); parsed) {
    const char* host = g_uri_get_host(parsed.get());
    const char* path = g_uri_get_path(parsed.get());
    req.host = host ? host : "";
    req.path = percent_decode(path ? path : "");
  }
  if (req.path.empty()) req.path = "/";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* v = view ? static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(view), "kes-view")) : nullptr;
  if (v) req.webview_label = v->label;
  SchemeResponse res =
      entry->handler ? entry->handler(req) : SchemeResponse{404, "text/plain", {}, "not found"};
  GBytesPtr bytes;
  GObjectPtr<GInputStream> stream;
  gint64 length = static_cast<gint64>(res.body.size());
  // A file is read in pieces as the engine takes them, from a descriptor of its own.
  const int file_fd = res.file ? ::dup(res.file->fd) : -1;
  if (file_fd >= 0) {
    ::fcntl(file_fd, F_SETFD, FD_CLOEXEC);
    stream.reset(g_unix_input_stream_new(file_fd, TRUE));
    length = static_cast<gint64>(res.file->size);
  } else {
    if (res.file) length = 0;  // the file could not be handed over: an empty answer
    bytes.reset(g_bytes_new(res.body.data(), res.file ? 0 : res.body.size()));
    stream.reset(g_memory_input_stream_new_from_bytes(bytes.get()));
  }
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(res.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), res.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : res.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_replace(headers, "Content-Type", res.mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace kes::platform::gtk
