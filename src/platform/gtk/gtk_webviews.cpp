// Web views: building them, their page operations, their signals and their downloads.
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/gtk/gtk_internal.h"
#include "platform/page_scripts.h"
#include "util/random.h"

namespace kes::platform::gtk {
namespace {

std::string new_bridge_token() {
  return random_hex(32);
}

void add_script(WebKitUserContentManager* content, const std::string& source,
                ScriptFrames frames = ScriptFrames::Top) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(),
                             frames == ScriptFrames::All ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                         : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void on_view_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  v->shell->forget_view(v);
  g_signal_handlers_disconnect_by_data(v->content.get(), v);
  // Signals of the dying view may still arrive; they find no context.
  g_object_set_data(G_OBJECT(v->view), "kes-view", nullptr);
  g_signal_handlers_disconnect_by_data(v->view, v);
  delete v;  // lets its content manager go
}

// The program's own pages share one web process: where it crashes, every window of the program
// would stay blank. Each page is loaded again (at most once in ten seconds, so a page that makes
// its process crash at once is not loaded over and over), each then in a process of its own: the
// engine relates web views only as they are built. A blank page has nothing to show again.
void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                      gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  v->process_gone = true;
  if (v->spare) {
    // A spare is made afresh, in the process the other pages of ours use by then.
    v->shell->drop_spare(v);
    return;
  }
  if (!v->own_page || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !*uri || std::string_view(uri) == "about:blank") return;
  const auto now = std::chrono::steady_clock::now();
  if (v->revived_at && now - *v->revived_at < std::chrono::seconds(10)) return;
  v->revived_at = now;
  webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  // A new document has drawn nothing yet (and a spare's has not started yet).
  if (event == WEBKIT_LOAD_COMMITTED) {
    v->drawn = false;
    v->process_gone = false;
    if (v->spare) v->shell->spare_reloaded(v);
  }
  if (!v->callbacks.on_load) return;
  LoadEvent e;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      e.stage = LoadStage::Started;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      e.stage = LoadStage::Redirected;
      break;
    case WEBKIT_LOAD_COMMITTED:
      e.stage = LoadStage::Committed;
      break;
    case WEBKIT_LOAD_FINISHED:
      e.stage = LoadStage::Finished;
      break;
  }
  const char* uri = webkit_web_view_get_uri(view);
  e.url = uri ? uri : "";
  if (event == WEBKIT_LOAD_COMMITTED && !v->history_step_uri.empty() &&
      v->history_step_uri == e.url)
    e.cause = LoadCause::HistoryStep;
  // The engine shows its page for a failed load as a load of its own under the failed address,
  // started after the failed load has finished.
  if (event == WEBKIT_LOAD_STARTED) {
    v->error_page_load = !v->failed_uri.empty() && v->failed_uri == e.url;
    v->failed_uri.clear();
  }
  if (v->error_page_load) e.cause = LoadCause::ErrorPage;
  if (event == WEBKIT_LOAD_FINISHED) {
    v->history_step_uri.clear();
    v->error_page_load = false;
  }
  auto cb = v->callbacks.on_load;
  cb(e);
}
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  if (!v->callbacks.on_load_failed) return FALSE;
  auto cb = v->callbacks.on_load_failed;
  const bool superseded =
      error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR);
  // Unhandled, the failure makes the engine load its own page for it next.
  if (!superseded) v->failed_uri = uri ? uri : "";
  cb(LoadFailure{uri ? uri : "", error && error->message ? error->message : "", false, superseded});
  return FALSE;
}
gboolean on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  if (!v->callbacks.on_load_failed) return FALSE;
  auto cb = v->callbacks.on_load_failed;
  cb(LoadFailure{uri ? uri : "", "TLS certificate refused", true});
  return FALSE;
}
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  if (!v->callbacks.on_title) return;
  const char* title = webkit_web_view_get_title(view);
  auto cb = v->callbacks.on_title;
  cb(title ? title : "");
}
void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  if (!v->callbacks.on_url) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto cb = v->callbacks.on_url;
  cb(uri ? uri : "");
}
// The engine never opens a window of its own: the callback decides what opens, and where.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  if (!v->callbacks.on_new_window) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  bool gesture = webkit_navigation_action_is_user_gesture(action);
  auto cb = v->callbacks.on_new_window;
  cb(uri ? uri : "", gesture);
  return nullptr;
}
// A tab's page may go anywhere but to the program's own pages: loaded there, they would draw a
// second chrome under the page's address and take the page's history row.
gboolean decide_navigation(ViewCtx* v, WebKitPolicyDecision* decision) {
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (v->web_content) {
    const GCharPtr trimmed(g_strstrip(g_strdup(uri ? uri : "")));
    if (g_ascii_strncasecmp(trimmed.get(), "kes:", 4) == 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (action &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD)
    v->history_step_uri = uri ? uri : "";
  return FALSE;
}

// A response of a tab's page that the engine cannot show, or one the server marks as an
// attachment, is downloaded; the engine's own default would drop it silently. The program's own
// pages (chrome, popups, tool windows) are always shown.
gboolean decide_response(ViewCtx* v, WebKitPolicyDecision* decision) {
  if (!v->web_content) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  bool attachment = false;
  if (WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision))
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
      GCharPtr disposition;
      if (soup_message_headers_get_content_disposition(headers, disposition.out(), nullptr))
        attachment = g_ascii_strcasecmp(disposition.get(), "attachment") == 0;
    }
  if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response_decision))
    return FALSE;
  webkit_policy_decision_download(decision);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return decide_navigation(v, decision);
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decide_response(v, decision);
  }
  return FALSE;
}
// Runs before the engine sees the event: notes a real press of the user as user activation.
gboolean on_user_press(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ViewCtx*>(data)->last_press = std::chrono::steady_clock::now();
  return FALSE;
}

// Our own pages draw their hints themselves (the front end's HoverTip): the engine's tooltip is a
// window of its own, which a desktop without a compositor draws as a black box. Web content keeps
// the engine's tooltips.
gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  const char* uri = webkit_web_view_get_uri(v->view);
  if (!v->own_page && !(uri && is_app_url(uri))) return FALSE;
  // Before the engine's own handler, which would show the hint.
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

struct DownloadInfo {
  GtkShell* shell;
  std::string view_label;
  std::uint64_t id;
  std::string error;
  std::string url;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* info = static_cast<DownloadInfo*>(data);
  ViewCtx* v = info->shell->view_ctx(info->view_label);
  if (!v || !v->callbacks.on_download) {
    webkit_download_cancel(download);
    return TRUE;
  }
  DownloadRequest req;
  req.id = info->id;
  WebKitURIRequest* r = webkit_download_get_request(download);
  req.url = r && webkit_uri_request_get_uri(r) ? webkit_uri_request_get_uri(r) : "";
  req.suggested_filename = suggested ? suggested : "";
  WebKitURIResponse* resp = webkit_download_get_response(download);
  if (resp && webkit_uri_response_get_mime_type(resp))
    req.mime = webkit_uri_response_get_mime_type(resp);
  info->url = req.url;
  auto cb = v->callbacks.on_download;
  DownloadDecision d = cb(req);
  if (d.action == DownloadAction::Hold) {
    // Returning TRUE without a destination makes the engine (2.40 and later) wait for one.
    info->shell->hold_download(info->id, download);
    return TRUE;
  }
  if (d.destination.empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, d.destination.c_str());
  return TRUE;
}
void on_download_data(WebKitDownload* download, guint64, gpointer data) {
  auto* info = static_cast<DownloadInfo*>(data);
  ViewCtx* v = info->shell->view_ctx(info->view_label);
  if (!v || !v->callbacks.on_download_progress) return;
  DownloadProgress p;
  p.id = info->id;
  p.received = webkit_download_get_received_data_length(download);
  WebKitURIResponse* resp = webkit_download_get_response(download);
  if (resp && webkit_uri_response_get_content_length(resp) > 0)
    p.total = webkit_uri_response_get_content_length(resp);
  auto cb = v->callbacks.on_download_progress;
  cb(p);
}
void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* info = static_cast<DownloadInfo*>(data);
  info->error = error && error->message ? error->message : "download failed";
}
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* info = static_cast<DownloadInfo*>(data);
  info->shell->drop_held_download(info->id);
  ViewCtx* v = info->shell->view_ctx(info->view_label);
  if (!v || !v->callbacks.on_download_finished) return;
  DownloadFinished f;
  f.id = info->id;
  f.url = info->url;
  const char* dest = webkit_download_get_destination(download);
  if (dest) {
    const GCharPtr path(g_str_has_prefix(dest, "file:")
                            ? g_filename_from_uri(dest, nullptr, nullptr)
                            : g_strdup(dest));
    if (path) f.destination = path.get();
  }
  f.success = info->error.empty();
  f.error = info->error;
  auto cb = v->callbacks.on_download_finished;
  cb(f);
}

}  // namespace

void install_page_scripts(ViewCtx& v, const std::string& bridge,
                          const std::vector<InitScript>& init_scripts) {
  add_script(v.content.get(), bridge);
  // WebKit hands the message handler to every frame; only the top frame's bridge knows the token,
  // so a frame inside the page (a cross-origin frame of a tab page, a plug-in's page in the
  // chrome's viewer) cannot speak for the web view.
  add_script(v.content.get(), page_bridge_script(v.bridge_token));
  add_script(v.content.get(), dialog_script());
  add_script(v.content.get(), opener_script());
  for (const auto& s : init_scripts) add_script(v.content.get(), s.source, s.frames);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* v = view ? static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(view), "kes-view")) : nullptr;
  if (!v || !v->callbacks.on_download) return;  // the engine's own handling
  auto* info = new DownloadInfo{self, v->label, self->next_download_id(), {}, {}};
  g_object_set_data_full(
      G_OBJECT(download), "kes-download", info,
      +[](gpointer d) { delete static_cast<DownloadInfo*>(d); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), info);
  g_signal_connect(download, "received-data", G_CALLBACK(on_download_data), info);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), info);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), info);
}

Result<void> GtkShell::create_webview(WebViewSpec spec) {
  return on_main([&]() -> Result<void> {
    auto wit = windows_.find(spec.window_label);
    if (wit == windows_.end()) return fail("window not found: " + spec.window_label);
    if (views_.count(spec.label) || windows_.count(spec.label))
      return fail("a web view with the label `" + spec.label + "` already exists");
    WinCtx& w = *wit->second;
    ViewCtx* v = build_view(spec.label, w.label, spec.init_scripts, spec.user_agent,
                            spec.transparent, spec.devtools, std::nullopt, spec.web_content);
    v->callbacks = std::move(spec.callbacks);
    v->bounds = spec.bounds;
    webkit_web_view_set_zoom_level(v->view, spec.zoom);
    gtk_overlay_add_overlay(GTK_OVERLAY(w.overlay), GTK_WIDGET(v->view));
    if (spec.visible) gtk_widget_show(GTK_WIDGET(v->view));
    load(v, spec.url);
    if (spec.focused) gtk_widget_grab_focus(GTK_WIDGET(v->view));
    return {};
  });
}

bool GtkShell::has_webview(std::string_view label) const {
  return on_main([&] { return views_.count(std::string(label)) > 0; });
}
std::optional<std::string> GtkShell::webview_window(std::string_view label) const {
  return on_main([&]() -> std::optional<std::string> {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return std::nullopt;
    return it->second->window_label;
  });
}
std::vector<std::string> GtkShell::webview_labels() const {
  return on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, _] : views_) out.push_back(label);
    return out;
  });
}

Result<void> GtkShell::destroy_webview(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    if (v.is_window_view) return fail("a window's own web view goes with the window");
    gtk_widget_destroy(GTK_WIDGET(v.view));
    return {};
  });
}
Result<void> GtkShell::navigate(std::string_view label, std::string_view url) {
  std::string u(url);
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    load(&v, u);
    return {};
  });
}
Result<void> GtkShell::reload(std::string_view label, ReloadMode mode) {
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    if (mode == ReloadMode::BypassCache)
      webkit_web_view_reload_bypass_cache(v.view);
    else
      webkit_web_view_reload(v.view);
    return {};
  });
}
Result<void> GtkShell::stop_loading(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    webkit_web_view_stop_loading(v.view);
    return {};
  });
}
Result<void> GtkShell::go_back(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    webkit_web_view_go_back(v.view);
    return {};
  });
}
Result<void> GtkShell::go_forward(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    webkit_web_view_go_forward(v.view);
    return {};
  });
}
Result<std::string> GtkShell::webview_url(std::string_view label) const {
  return on_main([&]() -> Result<std::string> {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return fail("web view not found: " + std::string(label));
    const char* uri = webkit_web_view_get_uri(it->second->view);
    return std::string(uri ? uri : "");
  });
}
Result<void> GtkShell::eval(std::string_view label, std::string_view script) {
  return eval_in_world(label, "", script);
}
Result<void> GtkShell::eval_in_world(std::string_view label, std::string_view world,
                                     std::string_view script) {
  std::string s(script);
  std::string w(world);
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    webkit_web_view_evaluate_javascript(v.view, s.c_str(), static_cast<gssize>(s.size()),
                                        w.empty() ? nullptr : w.c_str(), nullptr, nullptr, nullptr,
                                        nullptr);
    return {};
  });
}
void GtkShell::eval_async(std::string_view label, std::string_view body,
                          std::function<void(Result<std::string>)> done) {
  std::string b(body);
  std::string l(label);
  auto work = [this, b = std::move(b), l = std::move(l), done = std::move(done)]() mutable {
    auto it = views_.find(l);
    if (it == views_.end()) {
      if (done) done(fail("web view not found: " + l));
      return;
    }
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        it->second->view, b.c_str(), static_cast<gssize>(b.size()), nullptr, nullptr, nullptr,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> cb(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GErrorPtr error;
          GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, error.out()));
          if (!value) {
            if (*cb) (*cb)(fail(error_text(error)));
            return;
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value.get())) {
            if (GCharPtr text(jsc_value_to_json(value.get(), 0)); text) json = text.get();
          }
          value.reset();
          if (*cb) (*cb)(std::move(json));
        },
        cb);
  };
  if (on_main_thread()) {
    work();
  } else if (auto r = post(std::move(work)); !r && done) {
    done(fail(r.error()));
  }
}
Result<void> GtkShell::add_init_script(std::string_view label, std::string_view script) {
  std::string s(script);
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    add_script(v.content.get(), s);
    return {};
  });
}
Result<void> GtkShell::set_zoom(std::string_view label, double factor) {
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    webkit_web_view_set_zoom_level(v.view, factor);
    return {};
  });
}
Result<void> GtkShell::set_muted(std::string_view label, bool muted) {
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    webkit_web_view_set_is_muted(v.view, muted);
    return {};
  });
}
Result<void> GtkShell::show_webview(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(v.view));
    return {};
  });
}
Result<void> GtkShell::hide_webview(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(v.view));
    return {};
  });
}
Result<void> GtkShell::focus_webview(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    gtk_widget_grab_focus(GTK_WIDGET(v.view));
    return {};
  });
}
Result<void> GtkShell::set_webview_bounds(std::string_view label, Rect b) {
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    if (v.is_window_view) return fail("a window's own web view fills its window");
    // A window lays out all of its tabs at once, hundreds of them: an unchanged one costs nothing.
    if (v.bounds == b) return {};
    v.bounds = b;
    gtk_widget_queue_resize(GTK_WIDGET(v.view));
    return {};
  });
}
bool GtkShell::main_resource(std::string_view label,
                             std::function<void(Result<MainResource>)> done) {
  struct Pending {
    std::function<void(Result<MainResource>)> done;
    MainResource resource;
  };
  return on_main([&]() -> bool {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return false;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(it->second->view);
    if (!resource) return false;
    auto* pending = new Pending{std::move(done), {}};
    const char* uri = webkit_web_resource_get_uri(resource);
    pending->resource.url = uri ? uri : "";
    if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
      pending->resource.status = static_cast<int>(webkit_uri_response_get_status_code(response));
      if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        if (const char* type = soup_message_headers_get_one(headers, "Content-Type"))
          pending->resource.content_type = type;
      }
    }
    webkit_web_resource_get_data(
        resource, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GErrorPtr error;
          gsize length = 0;
          GOwned<guchar, g_free> bytes(webkit_web_resource_get_data_finish(
              WEBKIT_WEB_RESOURCE(source), result, &length, error.out()));
          if (error) {
            if (p->done) p->done(fail(error_text(error)));
            return;
          }
          if (bytes) p->resource.data.assign(reinterpret_cast<const char*>(bytes.get()), length);
          bytes.reset();
          if (p->done) p->done(std::move(p->resource));
        },
        pending);
    return true;
  });
}

void GtkShell::count_matches(std::string_view label, std::string_view text,
                             std::function<void(Result<std::uint32_t>)> done) {
  // One handler per request: it answers once, then disconnects itself, which frees it. A web
  // view destroyed first frees it without an answer.
  struct Pending {
    std::function<void(Result<std::uint32_t>)> done;
    WebKitFindController* controller = nullptr;
    gulong handler = 0;
  };
  std::string l(label);
  std::string t(text);
  auto work = [this, l = std::move(l), t = std::move(t), done = std::move(done)]() mutable {
    auto it = views_.find(l);
    if (it == views_.end()) {
      if (done) done(fail("web view not found: " + l));
      return;
    }
    auto* pending = new Pending{std::move(done)};
    pending->controller = webkit_web_view_get_find_controller(it->second->view);
    pending->handler = g_signal_connect_data(
        pending->controller, "counted-matches",
        G_CALLBACK(+[](WebKitFindController*, guint count, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          auto answer = std::move(p->done);
          g_signal_handler_disconnect(p->controller, p->handler);  // frees p
          if (answer) answer(static_cast<std::uint32_t>(count));
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags{});
    webkit_find_controller_count_matches(pending->controller, t.c_str(),
                                         WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE, G_MAXUINT);
  };
  if (on_main_thread()) {
    work();
  } else {
    kes::ignore(
        post(std::move(work)),
        "posting fails only once the loop has ended, when nothing is left to do");  // only fails
                                                                                    // while the
                                                                                    // shell shuts
                                                                                    // down
  }
}

void GtkShell::snapshot(std::string_view label, std::function<void(Result<std::string>)> done) {
  std::string l(label);
  auto work = [this, l = std::move(l), done = std::move(done)]() mutable {
    auto it = views_.find(l);
    if (it == views_.end()) {
      if (done) done(fail("web view not found: " + l));
      return;
    }
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_get_snapshot(
        it->second->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> cb(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GErrorPtr error;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
          if (!surface) {
            if (*cb) (*cb)(fail(error_text(error)));
            return;
          }
          std::string png;
          cairo_surface_write_to_png_stream(
              surface,
              +[](void* closure, const unsigned char* data, unsigned int length) {
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data),
                                                           length);
                return CAIRO_STATUS_SUCCESS;
              },
              &png);
          cairo_surface_destroy(surface);
          if (*cb) (*cb)(std::move(png));
        },
        cb);
  };
  if (on_main_thread()) {
    work();
  } else if (auto r = post(std::move(work)); !r && done) {
    done(fail(r.error()));
  }
}
Result<void> GtkShell::open_devtools(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    webkit_web_inspector_show(webkit_web_view_get_inspector(v.view));
    return {};
  });
}
Result<void> GtkShell::close_devtools(std::string_view label) {
  return with_view(label, [](ViewCtx& v) -> Result<void> {
    webkit_web_inspector_close(webkit_web_view_get_inspector(v.view));
    return {};
  });
}
bool GtkShell::devtools_open(std::string_view label) const {
  return on_main([&] {
    auto it = views_.find(std::string(label));
    if (it == views_.end()) return false;
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(it->second->view);
    return webkit_web_inspector_get_web_view(inspector) != nullptr;
  });
}
Result<void> GtkShell::print(std::string_view label) {
  return with_view(label, [&](ViewCtx& v) -> Result<void> {
    GObjectPtr<WebKitPrintOperation> op(webkit_print_operation_new(v.view));
    webkit_print_operation_run_dialog(op.get(), window_of(v.window_label));
    return {};
  });
}

void GtkShell::hold_download(std::uint64_t id, WebKitDownload* download) {
  held_downloads_[id] = ref_object(download);
}

void GtkShell::drop_held_download(std::uint64_t id) {
  held_downloads_.erase(id);
}

void GtkShell::complete_download(std::uint64_t id, const std::filesystem::path& destination) {
  on_main([&] {
    auto it = held_downloads_.find(id);
    if (it == held_downloads_.end()) return;
    GObjectPtr<WebKitDownload> download = std::move(it->second);
    held_downloads_.erase(it);
    if (destination.empty())
      webkit_download_cancel(download.get());
    else
      webkit_download_set_destination(download.get(), destination.c_str());
  });
}

bool GtkShell::take_user_activation(std::string_view label) {
  return on_main([&] {
    auto it = views_.find(std::string(label));
    if (it == views_.end() || !it->second->last_press) return false;
    auto pressed = *std::exchange(it->second->last_press, std::nullopt);
    return std::chrono::steady_clock::now() - pressed <= std::chrono::seconds(5);
  });
}

namespace {

// The first bridge message makes this process start its script engine to read the message
// (some 15 ms). The first page load leaves the main loop idle while the web process starts;
// the engine is started then, off the path of the first page's calls.
void warm_script_engine_once() {
  static bool warmed = false;
  if (std::exchange(warmed, true)) return;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        g_object_unref(jsc_context_new());
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace

void GtkShell::load(ViewCtx* v, const std::string& url) {
  v->deferred_url.reset();
  warm_script_engine_once();
  webkit_web_view_load_uri(v->view, url.empty() ? "about:blank" : url.c_str());
}

// Web processes start with the first web view, so the sandbox is settled before it; where the tool
// cannot start one, pages run without it rather than stay blank.
void GtkShell::decide_sandbox() {
  if (!sandbox_.empty()) return;
  SandboxProbe probe = sandbox_probe_.valid() ? sandbox_probe_.get() : probe_bwrap();
  sandbox_ = sandbox_decision(probe);
  if (sandbox_ == kSandboxOn) webkit_web_context_set_sandbox_enabled(context_, TRUE);
}

std::string GtkShell::sandbox_state() const {
  return on_main([&] { return sandbox_; });
}

ViewCtx* GtkShell::build_view(const std::string& label, const std::string& window_label,
                              const std::vector<InitScript>& init_scripts,
                              const std::string& user_agent, bool transparent, bool devtools,
                              std::optional<std::uint32_t> background, bool web_content,
                              bool own_page) {
  decide_sandbox();
  auto* v = new ViewCtx;
  v->shell = this;
  v->label = label;
  v->window_label = window_label;
  // One content manager per web view: the bridge knows which web view every message comes from.
  v->content.reset(webkit_user_content_manager_new());
  v->web_content = web_content;
  v->own_page = own_page && !web_content;
  v->bridge_token = new_bridge_token();
  install_page_scripts(*v, bridge_script(window_label, label), init_scripts);
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content.get(), "kes",
                                                                         nullptr);
  g_signal_connect(v->content.get(), "script-message-with-reply-received::kes",
                   G_CALLBACK(on_script_message), v);
  if (!web_content) {
    // The page says when it has painted its content: its window goes on the screen then.
    // A spare page says instead that it has started (see gtk_spare.cpp).
    g_signal_connect(
        v->content.get(), "script-message-received::kesShown",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* view = static_cast<ViewCtx*>(data);
          JSCValue* value = webkit_javascript_result_get_js_value(result);
          const GCharPtr text(value && jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                                  : nullptr);
          const bool spare_ready = text && std::string_view(text.get()) == kSpareReadyMessage;
          // A spare's word that it has started may arrive after a window took it: it says
          // nothing of what the window shows.
          if (spare_ready) {
            if (view->spare) view->shell->spare_started(view);
            return;
          }
          if (view->spare) return;
          view->shell->page_drawn(view);
        }),
        v);
    webkit_user_content_manager_register_script_message_handler(v->content.get(), "kesShown");
  }
  if (web_content) {
    // The vault's page scripts run in a world of their own: the page cannot call what they may
    // call, nor see or change what they keep.
    const std::string world(kAutofillWorld);
    const std::string handler(kWorldBridgeHandler);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        world_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(v->content.get(), bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        v->content.get(), handler.c_str(), world.c_str());
    g_signal_connect(v->content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_world_script_message), v);
  }
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  if (!user_agent.empty()) webkit_settings_set_user_agent(settings.get(), user_agent.c_str());
  // The program's own pages share one web process: each one more would cost a process of its own
  // (tens of MiB) and its start. Web content never joins it, nor it web content.
  ViewCtx* peer = v->own_page ? own_page_peer() : nullptr;
  if (peer)
    v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer->view,
                                           "user-content-manager", v->content.get(), "settings",
                                           settings.get(), nullptr));
  else
    v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", v->content.get(), "settings",
                                           settings.get(), nullptr));
  settings.reset();  // the view holds them
  if (transparent || background) {
    GdkRGBA rgba{1, 1, 1, transparent ? 0.0 : 1.0};
    if (background) {
      std::uint32_t c = *background;
      rgba = {((c >> 24) & 0xff) / 255.0, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
              (c & 0xff) / 255.0};
    }
    webkit_web_view_set_background_color(v->view, &rgba);
  }
  g_object_set_data(G_OBJECT(v->view), "kes-view", v);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(v->view, "load-failed", G_CALLBACK(on_load_failed), v);
  g_signal_connect(v->view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), v);
  g_signal_connect(v->view, "notify::title", G_CALLBACK(on_title), v);
  g_signal_connect(v->view, "notify::uri", G_CALLBACK(on_uri), v);
  g_signal_connect(v->view, "create", G_CALLBACK(on_create), v);
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(v->view, "button-press-event", G_CALLBACK(on_user_press), v);
  g_signal_connect(v->view, "key-press-event", G_CALLBACK(on_user_press), v);
  g_signal_connect(v->view, "query-tooltip", G_CALLBACK(on_query_tooltip), v);
  g_signal_connect(v->view, "destroy", G_CALLBACK(on_view_destroy), v);
  g_signal_connect(v->view, "web-process-terminated", G_CALLBACK(on_process_ended), v);
  views_[label] = v;
  return v;
}

ViewCtx* GtkShell::own_page_peer() const {
  // Not one whose process has ended: a page related to it would not join the running one.
  for (const auto& [label, v] : views_)
    if (v->own_page && !v->process_gone) return v;
  return nullptr;
}

ViewCtx* GtkShell::view_ctx(const std::string& label) {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second;
}

}  // namespace kes::platform::gtk
