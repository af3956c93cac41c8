#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/gtk/gtk_internal.h"
#include "platform/page_scripts.h"

namespace kes::platform {
namespace {

using namespace std::chrono_literals;

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

// What a cross-thread call answers once the event loop has ended.
template <class R>
R loop_ended_value() {
  if constexpr (IsResult<R>::value) {
    return fail("the event loop has ended");
  } else if constexpr (!std::is_void_v<R>) {
    return R{};
  }
}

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

std::string take_gerror(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class GtkShell;

struct ViewCtx {
  GtkShell* shell = nullptr;
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebViewCallbacks callbacks;
  Rect bounds;
  bool is_window_view = false;
};

struct WinCtx {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  bool wants_menu_bar = false;
  WindowEventHandler handler;
  Point last_position{-1e9, -1e9};
  Size last_size{-1, -1};
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options)
      : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    context_ = webkit_web_context_get_default();
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  ~GtkShell() override {
    if (current_shell() == this) install_shell(nullptr);
    g_main_loop_unref(loop_);
  }

  // --- Threads ---------------------------------------------------------------------------
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  template <class F>
  auto on_main(F&& f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    if (ended_) return loop_ended_value<R>();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    auto* holder = new std::shared_ptr<std::packaged_task<R()>>(task);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (**static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data))();
          return G_SOURCE_REMOVE;
        },
        holder,
        +[](gpointer data) {
          delete static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data);
        });
    while (future.wait_for(50ms) != std::future_status::ready) {
      if (ended_) return loop_ended_value<R>();
    }
    return future.get();
  }

  Result<void> post(std::function<void()> work) override {
    if (ended_) return fail("the event loop has ended");
    auto* holder = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        holder, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }

  int run(std::function<Result<void>()> setup) override {
    struct SetupCtx {
      GtkShell* self;
      std::function<Result<void>()> setup;
    };
    auto* ctx = new SetupCtx{this, std::move(setup)};
    // Before any other source: the setup hook sees the loop ready and nothing delivered yet.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<SetupCtx*>(data);
          if (c->setup) {
            auto r = c->setup();
            if (!r) {
              std::fprintf(stderr, "error while running the application: %s\n", r.error().c_str());
              c->self->exit(1);
            }
          }
          return G_SOURCE_REMOVE;
        },
        ctx, +[](gpointer data) { delete static_cast<SetupCtx*>(data); });
    if (!ended_) g_main_loop_run(loop_);
    ended_ = true;
    return exit_code_;
  }

  void exit(int code) override {
    {
      std::lock_guard lock(exit_mutex_);
      if (exit_requested_) return;
      exit_requested_ = true;
      exit_code_ = code;
    }
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          self->ended_ = true;
          g_main_loop_quit(self->loop_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // --- Windows -----------------------------------------------------------------------------
  Result<void> create_window(WindowSpec spec) override {
    return on_main([&]() -> Result<void> { return create_window_main(std::move(spec)); });
  }

  bool has_window(std::string_view label) const override {
    return on_main([&] { return windows_.count(std::string(label)) > 0; });
  }
  std::vector<std::string> window_labels() const override {
    return on_main([&] {
      std::vector<std::string> out;
      for (const auto& [label, _] : windows_) out.push_back(label);
      return out;
    });
  }

  template <class F>
  Result<void> with_window(std::string_view label, F&& f) const {
    return on_main([&]() -> Result<void> {
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return fail("window not found: " + std::string(label));
      return f(*it->second);
    });
  }

  Result<void> show_window(std::string_view label) override {
    return with_window(label, [](WinCtx& w) -> Result<void> {
      gtk_widget_show_all(GTK_WIDGET(w.window));
      return {};
    });
  }
  Result<void> hide_window(std::string_view label) override {
    return with_window(label, [](WinCtx& w) -> Result<void> {
      gtk_widget_hide(GTK_WIDGET(w.window));
      return {};
    });
  }
  Result<void> focus_window(std::string_view label) override {
    return with_window(label, [](WinCtx& w) -> Result<void> {
      gtk_window_present(w.window);
      return {};
    });
  }
  Result<void> close_window(std::string_view label) override {
    return with_window(label, [](WinCtx& w) -> Result<void> {
      // Goes through delete-event, so the window's handler sees the close request.
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (!gdk_window) {
        gdk_event_free(event);
        gtk_widget_destroy(GTK_WIDGET(w.window));
        return {};
      }
      event->any.window = GDK_WINDOW(g_object_ref(gdk_window));
      event->any.send_event = TRUE;
      gtk_main_do_event(event);
      gdk_event_free(event);
      return {};
    });
  }
  Result<void> destroy_window(std::string_view label) override {
    return with_window(label, [](WinCtx& w) -> Result<void> {
      gtk_widget_destroy(GTK_WIDGET(w.window));
      return {};
    });
  }
  Result<void> set_window_title(std::string_view label, std::string_view title) override {
    std::string t(title);
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      gtk_window_set_title(w.window, t.c_str());
      return {};
    });
  }
  Result<void> set_window_position(std::string_view label, Point p) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      // gtk_window_move places the frame; keep the frame-to-inner offset of the window.
      int dx = 0, dy = 0;
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (gw && gtk_widget_get_visible(GTK_WIDGET(w.window))) {
        int ix, iy, ox, oy;
        gdk_window_get_origin(gw, &ix, &iy);
        gtk_window_get_position(w.window, &ox, &oy);
        dx = ix - ox;
        dy = iy - oy;
      }
      gtk_window_move(w.window, static_cast<int>(p.x) - dx, static_cast<int>(p.y) - dy);
      return {};
    });
  }
  Result<void> set_window_size(std::string_view label, Size s) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      gtk_window_resize(w.window, std::max(1, static_cast<int>(s.width)),
                        std::max(1, static_cast<int>(s.height)));
      return {};
    });
  }
  Result<void> set_window_state(std::string_view label, WindowState state) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      switch (state) {
        case WindowState::Normal:
          gtk_window_unfullscreen(w.window);
          gtk_window_unmaximize(w.window);
          gtk_window_deiconify(w.window);
          break;
        case WindowState::Maximized:
          gtk_window_maximize(w.window);
          break;
        case WindowState::Minimized:
          gtk_window_iconify(w.window);
          break;
        case WindowState::Fullscreen:
          gtk_window_fullscreen(w.window);
          break;
      }
      return {};
    });
  }
  Result<void> set_always_on_top(std::string_view label, bool on_top) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      gtk_window_set_keep_above(w.window, on_top);
      return {};
    });
  }
  Result<void> set_ignore_mouse(std::string_view label, bool ignore) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (!gw) return fail("window not realised: " + w.label);
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gw, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
      }
      return {};
    });
  }
  Result<void> set_window_resizable(std::string_view label, bool resizable) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      gtk_window_set_resizable(w.window, resizable);
      return {};
    });
  }
  Result<void> start_dragging(std::string_view label) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (!gw) return fail("window not shown: " + w.label);
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return fail("no pointer to drag the window with");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w.window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      return {};
    });
  }
  Result<WindowGeometry> window_geometry(std::string_view label) const override {
    return on_main([&]() -> Result<WindowGeometry> {
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return fail("window not found: " + std::string(label));
      WinCtx& w = *it->second;
      WindowGeometry g;
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(w.window, &x, &y);
      g.outer_position = {double(x), double(y)};
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
      if (gw) {
        gdk_window_get_origin(gw, &x, &y);
        GdkWindowState st = gdk_window_get_state(gw);
        g.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
        g.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
        g.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
      }
      g.inner_position = {double(x), double(y)};
      gtk_window_get_size(w.window, &width, &height);
      g.inner_size = {double(width), double(height)};
      g.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      g.visible = gtk_widget_get_visible(GTK_WIDGET(w.window));
      g.focused = gtk_window_is_active(w.window);
      return g;
    });
  }
  Result<void> set_window_event_handler(std::string_view label, WindowEventHandler h) override {
    return with_window(label, [&](WinCtx& w) -> Result<void> {
      w.handler = std::move(h);
      return {};
    });
  }

  // --- Web views ---------------------------------------------------------------------------
  Result<void> create_webview(WebViewSpec spec) override {
    return on_main([&]() -> Result<void> {
      auto wit = windows_.find(spec.window_label);
      if (wit == windows_.end()) return fail("window not found: " + spec.window_label);
      if (views_.count(spec.label) || windows_.count(spec.label))
        return fail("a web view with the label `" + spec.label + "` already exists");
      WinCtx& w = *wit->second;
      ViewCtx* v = build_view(spec.label, w.label, spec.init_scripts, spec.user_agent,
                              spec.transparent, spec.devtools, std::nullopt);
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
  bool has_webview(std::string_view label) const override {
    return on_main([&] { return views_.count(std::string(label)) > 0; });
  }
  std::optional<std::string> webview_window(std::string_view label) const override {
    return on_main([&]() -> std::optional<std::string> {
      auto it = views_.find(std::string(label));
      if (it == views_.end()) return std::nullopt;
      return it->second->window_label;
    });
  }
  std::vector<std::string> webview_labels() const override {
    return on_main([&] {
      std::vector<std::string> out;
      for (const auto& [label, _] : views_) out.push_back(label);
      return out;
    });
  }

  template <class F>
  Result<void> with_view(std::string_view label, F&& f) const {
    return on_main([&]() -> Result<void> {
      auto it = views_.find(std::string(label));
      if (it == views_.end()) return fail("web view not found: " + std::string(label));
      return f(*it->second);
    });
  }

  Result<void> destroy_webview(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      if (v.is_window_view) return fail("a window's own web view goes with the window");
      gtk_widget_destroy(GTK_WIDGET(v.view));
      return {};
    });
  }
  Result<void> navigate(std::string_view label, std::string_view url) override {
    std::string u(url);
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      load(&v, u);
      return {};
    });
  }
  Result<void> reload(std::string_view label, ReloadMode mode) override {
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      if (mode == ReloadMode::BypassCache)
        webkit_web_view_reload_bypass_cache(v.view);
      else
        webkit_web_view_reload(v.view);
      return {};
    });
  }
  Result<void> stop_loading(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      webkit_web_view_stop_loading(v.view);
      return {};
    });
  }
  Result<void> go_back(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      webkit_web_view_go_back(v.view);
      return {};
    });
  }
  Result<void> go_forward(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      webkit_web_view_go_forward(v.view);
      return {};
    });
  }
  Result<std::string> webview_url(std::string_view label) const override {
    return on_main([&]() -> Result<std::string> {
      auto it = views_.find(std::string(label));
      if (it == views_.end()) return fail("web view not found: " + std::string(label));
      const char* uri = webkit_web_view_get_uri(it->second->view);
      return std::string(uri ? uri : "");
    });
  }
  Result<void> eval(std::string_view label, std::string_view script) override {
    std::string s(script);
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      webkit_web_view_evaluate_javascript(v.view, s.c_str(), static_cast<gssize>(s.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      return {};
    });
  }
  void eval_async(std::string_view label, std::string_view body,
                  std::function<void(Result<std::string>)> done) override {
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
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
              if (*cb) (*cb)(fail(take_gerror(error)));
              return;
            }
            std::string json = "null";
            if (!jsc_value_is_undefined(value)) {
              char* text = jsc_value_to_json(value, 0);
              if (text) json = text;
              g_free(text);
            }
            g_object_unref(value);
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
  Result<void> add_init_script(std::string_view label, std::string_view script) override {
    std::string s(script);
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      add_script(v.content, s);
      return {};
    });
  }
  Result<void> set_zoom(std::string_view label, double factor) override {
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      webkit_web_view_set_zoom_level(v.view, factor);
      return {};
    });
  }
  Result<void> set_muted(std::string_view label, bool muted) override {
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      webkit_web_view_set_is_muted(v.view, muted);
      return {};
    });
  }
  Result<void> show_webview(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      gtk_widget_show(GTK_WIDGET(v.view));
      return {};
    });
  }
  Result<void> hide_webview(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      gtk_widget_hide(GTK_WIDGET(v.view));
      return {};
    });
  }
  Result<void> focus_webview(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      gtk_widget_grab_focus(GTK_WIDGET(v.view));
      return {};
    });
  }
  Result<void> set_webview_bounds(std::string_view label, Rect b) override {
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      if (v.is_window_view) return fail("a window's own web view fills its window");
      v.bounds = b;
      gtk_widget_queue_resize(GTK_WIDGET(v.view));
      return {};
    });
  }
  void snapshot(std::string_view label, std::function<void(Result<std::string>)> done) override {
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
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
              if (*cb) (*cb)(fail(take_gerror(error)));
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
  Result<void> open_devtools(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      webkit_web_inspector_show(webkit_web_view_get_inspector(v.view));
      return {};
    });
  }
  Result<void> close_devtools(std::string_view label) override {
    return with_view(label, [](ViewCtx& v) -> Result<void> {
      webkit_web_inspector_close(webkit_web_view_get_inspector(v.view));
      return {};
    });
  }
  bool devtools_open(std::string_view label) const override {
    return on_main([&] {
      auto it = views_.find(std::string(label));
      if (it == views_.end()) return false;
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(it->second->view);
      return webkit_web_inspector_get_web_view(inspector) != nullptr;
    });
  }
  Result<void> print(std::string_view label) override {
    return with_view(label, [&](ViewCtx& v) -> Result<void> {
      WebKitPrintOperation* op = webkit_print_operation_new(v.view);
      GtkWindow* parent = window_of(v.window_label);
      webkit_print_operation_run_dialog(op, parent);
      g_object_unref(op);
      return {};
    });
  }

  // --- Bridge and events -------------------------------------------------------------------
  void set_command_handler(CommandHandler handler) override {
    std::lock_guard lock(bridge_mutex_);
    command_handler_ = std::move(handler);
  }
  void set_access_check(AccessCheck check) override {
    std::lock_guard lock(bridge_mutex_);
    access_check_ = std::move(check);
  }
  void emit(std::string_view name, std::string_view target,
            std::string_view payload_json) override {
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
      (void)post(std::move(work));
  }

  // --- Schemes -----------------------------------------------------------------------------
  Result<void> register_scheme(std::string_view scheme, SchemeOptions options,
                               SchemeHandler handler) override {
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

  // --- Menus -------------------------------------------------------------------------------
  Result<void> set_menu_bar(std::vector<MenuItem> items) override {
    return on_main([&]() -> Result<void> {
      menu_items_ = std::move(items);
      for (auto& [_, w] : windows_)
        if (w->wants_menu_bar) install_menu_bar(*w);
      return {};
    });
  }
  Result<void> popup_menu(std::string_view window_label, std::vector<MenuItem> items,
                          Point at) override {
    return with_window(window_label, [&](WinCtx& w) -> Result<void> {
      GtkWidget* menu = gtk_menu_new();
      for (const auto& item : items) append_item(GTK_MENU_SHELL(menu), item, nullptr, w.window);
      gtk_widget_show_all(menu);
      gtk_menu_attach_to_widget(GTK_MENU(menu), w.overlay, nullptr);
      g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                         // Destroyed after the item's activate handler has run.
                         g_idle_add(
                             +[](gpointer d) -> gboolean {
                               gtk_widget_destroy(GTK_WIDGET(d));
                               return G_SOURCE_REMOVE;
                             },
                             m);
                       }),
                       nullptr);
      GdkWindow* gw = gtk_widget_get_window(w.overlay);
      if (!gw) return fail("window not shown: " + w.label);
      GdkRectangle rect{static_cast<int>(at.x), static_cast<int>(at.y), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &rect, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
      return {};
    });
  }
  void set_menu_handler(MenuHandler handler) override {
    std::lock_guard lock(bridge_mutex_);
    menu_handler_ = std::move(handler);
  }

  // --- Dialogs -----------------------------------------------------------------------------
  Result<MessageAnswer> message_box(MessageBox box) override {
    return on_main([&]() -> Result<MessageAnswer> {
      return gtk::run_message_box(window_of(box.parent_label), box);
    });
  }
  void show_message(MessageBox box, std::function<void(MessageAnswer)> done) override {
    auto work = [this, box = std::move(box), done = std::move(done)]() mutable {
      gtk::show_message_box(window_of(box.parent_label), box, std::move(done));
    };
    if (on_main_thread())
      work();
    else
      (void)post(std::move(work));
  }
  Result<FileDialogResult> file_dialog(FileDialog dialog) override {
    return on_main([&]() -> Result<FileDialogResult> {
      return gtk::run_file_dialog(window_of(dialog.parent_label), dialog);
    });
  }
  void show_file_dialog(FileDialog dialog, std::function<void(FileDialogResult)> done) override {
    auto work = [this, dialog = std::move(dialog), done = std::move(done)]() mutable {
      gtk::show_file_dialog(window_of(dialog.parent_label), dialog, std::move(done));
    };
    if (on_main_thread())
      work();
    else
      (void)post(std::move(work));
  }

  // --- Opener ------------------------------------------------------------------------------
  Result<void> open_url(std::string_view url) override {
    std::string u(url);
    return on_main([&]() -> Result<void> {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error))
        return fail(take_gerror(error));
      return {};
    });
  }
  Result<void> open_path(const std::filesystem::path& path) override {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return fail(take_gerror(error));
    std::string u(uri);
    g_free(uri);
    return open_url(u);
  }
  Result<void> reveal_path(const std::filesystem::path& path) override {
    std::error_code ec;
    auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
    return open_path(folder.empty() ? std::filesystem::path("/") : folder);
  }

  // --- Clipboard ---------------------------------------------------------------------------
  Result<std::vector<std::string>> clipboard_targets() override {
    return on_main([&]() -> Result<std::vector<std::string>> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      GdkAtom* atoms = nullptr;
      int n = 0;
      std::vector<std::string> out;
      if (gtk_clipboard_wait_for_targets(cb, &atoms, &n)) {
        for (int i = 0; i < n; ++i) {
          char* name = gdk_atom_name(atoms[i]);
          out.emplace_back(name);
          g_free(name);
        }
        g_free(atoms);
      }
      return out;
    });
  }
  Result<std::optional<ClipboardData>> clipboard_read(std::string_view target) override {
    std::string t(target);
    return on_main([&]() -> Result<std::optional<ClipboardData>> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      GtkSelectionData* data =
          gtk_clipboard_wait_for_contents(cb, gdk_atom_intern(t.c_str(), FALSE));
      if (!data) return std::optional<ClipboardData>();
      int length = 0;
      const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
      ClipboardData out{t, std::string(reinterpret_cast<const char*>(bytes),
                                       static_cast<std::size_t>(std::max(0, length)))};
      gtk_selection_data_free(data);
      return std::optional<ClipboardData>(std::move(out));
    });
  }
  Result<void> clipboard_write_text(std::string_view text) override {
    std::string t(text);
    return on_main([&]() -> Result<void> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, t.c_str(), static_cast<int>(t.size()));
      gtk_clipboard_store(cb);
      return {};
    });
  }
  Result<void> clipboard_write_png(std::string_view png) override {
    std::string p(png);
    return on_main([&]() -> Result<void> {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      GError* error = nullptr;
      if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(p.data()), p.size(),
                                   &error) ||
          !gdk_pixbuf_loader_close(loader, &error)) {
        g_object_unref(loader);
        return fail(take_gerror(error));
      }
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_image(cb, gdk_pixbuf_loader_get_pixbuf(loader));
      gtk_clipboard_store(cb);
      g_object_unref(loader);
      return {};
    });
  }
  Result<void> clipboard_clear() override {
    return on_main([&]() -> Result<void> {
      gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      return {};
    });
  }

  // --- Screens -----------------------------------------------------------------------------
  static Monitor monitor_record(GdkMonitor* m) {
    Monitor out;
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    out.scale_factor = scale;
    out.physical = {double(g.x * scale), double(g.y * scale), double(g.width * scale),
                    double(g.height * scale)};
    out.work_area = {double(wa.x * scale), double(wa.y * scale), double(wa.width * scale),
                     double(wa.height * scale)};
    return out;
  }
  std::vector<Monitor> monitors() const override {
    return on_main([&] {
      std::vector<Monitor> out;
      GdkDisplay* display = gdk_display_get_default();
      int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i)
        out.push_back(monitor_record(gdk_display_get_monitor(display, i)));
      return out;
    });
  }
  std::optional<Monitor> window_monitor(std::string_view label) const override {
    return on_main([&]() -> std::optional<Monitor> {
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return std::nullopt;
      GdkDisplay* display = gdk_display_get_default();
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(it->second->window));
      GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw)
                         : gdk_display_get_primary_monitor(display);
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      if (!m) return std::nullopt;
      return monitor_record(m);
    });
  }
  Result<std::string> capture_screen(Rect physical) override {
    return on_main([&]() -> Result<std::string> {
      GdkWindow* root = gdk_get_default_root_window();
      int scale = gdk_window_get_scale_factor(root);
      GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(
          root, static_cast<int>(physical.x / scale), static_cast<int>(physical.y / scale),
          static_cast<int>(physical.width / scale), static_cast<int>(physical.height / scale));
      if (!pixbuf) return fail("screen capture failed");
      gchar* buffer = nullptr;
      gsize size = 0;
      GError* error = nullptr;
      gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
      g_object_unref(pixbuf);
      if (!ok) return fail(take_gerror(error));
      std::string out(buffer, size);
      g_free(buffer);
      return out;
    });
  }

 private:
  struct SchemeEntry {
    GtkShell* shell = nullptr;
    SchemeHandler handler;
  };

  GtkWindow* window_of(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second->window;
  }

  static void add_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void load(ViewCtx* v, const std::string& url) {
    webkit_web_view_load_uri(v->view, url.empty() ? "about:blank" : url.c_str());
  }

  ViewCtx* build_view(const std::string& label, const std::string& window_label,
                      const std::vector<std::string>& init_scripts, const std::string& user_agent,
                      bool transparent, bool devtools, std::optional<std::uint32_t> background) {
    auto* v = new ViewCtx;
    v->shell = this;
    v->label = label;
    v->window_label = window_label;
    // One content manager per web view: the bridge knows which web view every message comes from.
    v->content = webkit_user_content_manager_new();
    add_script(v->content, bridge_script(window_label, label));
    add_script(v->content, dialog_script());
    add_script(v->content, opener_script());
    for (const auto& s : init_scripts) add_script(v->content, s);
    webkit_user_content_manager_register_script_message_handler_with_reply(v->content, "kes",
                                                                           nullptr);
    g_signal_connect(v->content, "script-message-with-reply-received::kes",
                     G_CALLBACK(on_script_message), v);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!user_agent.empty()) webkit_settings_set_user_agent(settings, user_agent.c_str());
    v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", v->content, "settings", settings,
                                           nullptr));
    g_object_unref(settings);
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
    g_signal_connect(v->view, "destroy", G_CALLBACK(on_view_destroy), v);
    views_[label] = v;
    return v;
  }

  Result<void> create_window_main(WindowSpec spec) {
    if (windows_.count(spec.label) || views_.count(spec.label))
      return fail("a window with the label `" + spec.label + "` already exists");
    auto* w = new WinCtx;
    w->shell = this;
    w->label = spec.label;
    w->wants_menu_bar = spec.menu_bar;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWidget* widget = GTK_WIDGET(w->window);
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk_window_set_default_size(w->window, std::max(1, int(spec.inner_size.width)),
                                std::max(1, int(spec.inner_size.height)));
    if (spec.min_size) {
      GdkGeometry hints{};
      hints.min_width = int(spec.min_size->width);
      hints.min_height = int(spec.min_size->height);
      gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w->window, spec.resizable);
    gtk_window_set_decorated(w->window, spec.decorations);
    gtk_window_set_keep_above(w->window, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(w->window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(w->window, spec.skip_taskbar);
    if (!spec.focused) gtk_window_set_focus_on_map(w->window, FALSE);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(widget);
      GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      if (visual) gtk_widget_set_visual(widget, visual);
      gtk_widget_set_app_paintable(widget, TRUE);
    }
    if (spec.position)
      gtk_window_move(w->window, int(spec.position->x), int(spec.position->y));
    else if (spec.center)
      gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    if (spec.maximized) gtk_window_maximize(w->window);
    if (spec.fullscreen) gtk_window_fullscreen(w->window);

    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);
    w->overlay = gtk_overlay_new();
    gtk_box_pack_end(GTK_BOX(w->box), w->overlay, TRUE, TRUE, 0);
    g_signal_connect(w->overlay, "get-child-position", G_CALLBACK(on_child_position), this);

    ViewCtx* v = build_view(spec.label, spec.label, spec.init_scripts, spec.user_agent,
                            spec.transparent, true, spec.background_rgba);
    v->is_window_view = true;
    v->callbacks = std::move(spec.callbacks);
    gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(v->view));

    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroy), w);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
    windows_[w->label] = w;
    if (w->wants_menu_bar) install_menu_bar(*w);
    gtk_widget_show_all(w->box);
    if (spec.visible) {
      gtk_widget_show(widget);
      if (spec.focused) gtk_window_present(w->window);
      // The window goes on screen first: the first load of the process starts the engine's
      // helper processes, which takes longer than mapping the window.
      gdk_display_flush(gtk_widget_get_display(widget));
      load(v, spec.url);
    } else {
      gtk_widget_realize(widget);
      // Nobody sees a hidden window's page yet: load it once the loop is idle, so that it never
      // holds up the windows being built now.
      load_when_idle(v, spec.url);
    }
    return {};
  }

  void load_when_idle(ViewCtx* v, std::string url) {
    struct Pending {
      GtkShell* self;
      std::string label;
      ViewCtx* view;
      std::string url;
    };
    auto* pending = new Pending{this, v->label, v, std::move(url)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          // The view may have gone (or been navigated elsewhere) meanwhile.
          auto it = p->self->views_.find(p->label);
          if (it != p->self->views_.end() && it->second == p->view &&
              !webkit_web_view_get_uri(p->view->view))
            p->self->load(p->view, p->url);
          return G_SOURCE_REMOVE;
        },
        pending, +[](gpointer data) { delete static_cast<Pending*>(data); });
  }

  // --- Menus ---------------------------------------------------------------------------------
  void install_menu_bar(WinCtx& w) {
    if (w.menubar) gtk_widget_destroy(w.menubar);
    if (w.accel) {
      gtk_window_remove_accel_group(w.window, w.accel);
      g_object_unref(w.accel);
    }
    w.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(w.window, w.accel);
    w.menubar = gtk_menu_bar_new();
    for (const auto& item : menu_items_)
      append_item(GTK_MENU_SHELL(w.menubar), item, w.accel, w.window);
    gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(w.menubar);
  }

  void append_item(GtkMenuShell* shell, const MenuItem& item, GtkAccelGroup* accel,
                   GtkWindow* window) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItemKind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItemKind::Submenu: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        for (const auto& child : item.children)
          append_item(GTK_MENU_SHELL(sub), child, accel, window);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case MenuItemKind::Minimize:
        widget = gtk_menu_item_new_with_label(item.text.empty() ? "最小化" : item.text.c_str());
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer win) {
                           gtk_window_iconify(GTK_WINDOW(win));
                         }),
                         window);
        break;
      case MenuItemKind::Check:
      case MenuItemKind::Action: {
        widget = item.kind == MenuItemKind::Check
                     ? gtk_check_menu_item_new_with_label(item.text.c_str())
                     : gtk_menu_item_new_with_label(item.text.c_str());
        if (item.kind == MenuItemKind::Check)
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        auto* id = new std::string(item.id);
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_menu_activate), id,
            +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
            GConnectFlags(0));
        g_object_set_data(G_OBJECT(widget), "kes-shell", this);
        if (accel && item.accelerator) {
          guint key = gdk_keyval_from_name(item.accelerator->keysym.c_str());
          unsigned mods = 0;
          if (item.accelerator->modifiers & kControl) mods |= GDK_CONTROL_MASK;
          if (item.accelerator->modifiers & kShift) mods |= GDK_SHIFT_MASK;
          if (item.accelerator->modifiers & kAlt) mods |= GDK_MOD1_MASK;
          if (item.accelerator->modifiers & kSuper) mods |= GDK_SUPER_MASK;
          if (key != GDK_KEY_VoidSymbol && key != 0)
            gtk_widget_add_accelerator(widget, "activate", accel, key, GdkModifierType(mods),
                                       GTK_ACCEL_VISIBLE);
        }
        break;
      }
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(shell, widget);
  }

  static void on_menu_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(item), "kes-shell"));
    if (!self) return;
    MenuHandler handler;
    {
      std::lock_guard lock(self->bridge_mutex_);
      handler = self->menu_handler_;
    }
    if (handler) handler(*static_cast<std::string*>(data));
  }

  // --- Signals -------------------------------------------------------------------------------
  static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation,
                                    gpointer) {
    auto* v = static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(child), "kes-view"));
    if (!v) return FALSE;
    allocation->x = static_cast<int>(v->bounds.x);
    allocation->y = static_cast<int>(v->bounds.y);
    allocation->width = std::max(1, static_cast<int>(v->bounds.width));
    allocation->height = std::max(1, static_cast<int>(v->bounds.height));
    return TRUE;
  }

  static CloseResponse dispatch_window_event(WinCtx* w, WindowEvent event) {
    if (!w->handler) return CloseResponse::Close;
    auto handler = w->handler;  // the handler may replace itself
    return handler(event);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WinCtx*>(data);
    WindowEvent e{WindowEventKind::CloseRequested, w->label, {}, {}};
    return dispatch_window_event(w, e) == CloseResponse::Keep;
  }
  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WinCtx*>(data);
    GtkShell* self = w->shell;
    self->windows_.erase(w->label);
    WindowEvent e{WindowEventKind::Destroyed, w->label, {}, {}};
    dispatch_window_event(w, e);
    if (w->accel) g_object_unref(w->accel);
    delete w;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WinCtx*>(data);
    dispatch_window_event(w, {WindowEventKind::Focused, w->label, {}, {}});
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WinCtx*>(data);
    dispatch_window_event(w, {WindowEventKind::Unfocused, w->label, {}, {}});
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<WinCtx*>(data);
    Point p{double(e->x), double(e->y)};
    Size s{double(e->width), double(e->height)};
    if (p != w->last_position) {
      w->last_position = p;
      dispatch_window_event(w, {WindowEventKind::Moved, w->label, p, {}});
    }
    if (s != w->last_size) {
      w->last_size = s;
      dispatch_window_event(w, {WindowEventKind::Resized, w->label, {}, s});
    }
    return FALSE;
  }

  static void on_view_destroy(GtkWidget*, gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
    auto it = v->shell->views_.find(v->label);
    if (it != v->shell->views_.end() && it->second == v) v->shell->views_.erase(it);
    g_signal_handlers_disconnect_by_data(v->content, v);
    g_object_unref(v->content);
    // Signals of the dying view may still arrive; they find no context.
    g_object_set_data(G_OBJECT(v->view), "kes-view", nullptr);
    g_signal_handlers_disconnect_by_data(v->view, v);
    delete v;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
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
    auto cb = v->callbacks.on_load;
    cb(e);
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
    if (!v->callbacks.on_load_failed) return FALSE;
    auto cb = v->callbacks.on_load_failed;
    cb(LoadFailure{uri ? uri : "", error && error->message ? error->message : "", false});
    return FALSE;
  }
  static gboolean on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                                gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
    if (!v->callbacks.on_load_failed) return FALSE;
    auto cb = v->callbacks.on_load_failed;
    cb(LoadFailure{uri ? uri : "", "TLS certificate refused", true});
    return FALSE;
  }
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
    if (!v->callbacks.on_title) return;
    const char* title = webkit_web_view_get_title(view);
    auto cb = v->callbacks.on_title;
    cb(title ? title : "");
  }
  static void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
    if (!v->callbacks.on_url) return;
    const char* uri = webkit_web_view_get_uri(view);
    auto cb = v->callbacks.on_url;
    cb(uri ? uri : "");
  }
  // The engine never opens a window of its own: the callback decides what opens, and where.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
    if (!v->callbacks.on_new_window) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto cb = v->callbacks.on_new_window;
    cb(uri ? uri : "");
    return nullptr;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* v = view ? static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(view), "kes-view")) : nullptr;
    if (!v || !v->callbacks.on_download) return;  // the engine's own handling
    auto* info = new DownloadInfo{self, v->label, ++self->download_seq_, {}};
    g_object_set_data_full(
        G_OBJECT(download), "kes-download", info,
        +[](gpointer d) { delete static_cast<DownloadInfo*>(d); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), info);
    g_signal_connect(download, "received-data", G_CALLBACK(on_download_data), info);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), info);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), info);
  }
  struct DownloadInfo {
    GtkShell* shell;
    std::string view_label;
    std::uint64_t id;
    std::string error;
  };
  ViewCtx* view_ctx(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second;
  }
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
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
    auto cb = v->callbacks.on_download;
    DownloadDecision d = cb(req);
    if (d.destination.empty()) {
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_destination(download, d.destination.c_str());
    return TRUE;
  }
  static void on_download_data(WebKitDownload* download, guint64, gpointer data) {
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
  static void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* info = static_cast<DownloadInfo*>(data);
    info->error = error && error->message ? error->message : "download failed";
  }
  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* info = static_cast<DownloadInfo*>(data);
    ViewCtx* v = info->shell->view_ctx(info->view_label);
    if (!v || !v->callbacks.on_download_finished) return;
    DownloadFinished f;
    f.id = info->id;
    const char* dest = webkit_download_get_destination(download);
    if (dest) {
      char* path = g_str_has_prefix(dest, "file:") ? g_filename_from_uri(dest, nullptr, nullptr)
                                                   : g_strdup(dest);
      if (path) f.destination = path;
      g_free(path);
    }
    f.success = info->error.empty();
    f.error = info->error;
    auto cb = v->callbacks.on_download_finished;
    cb(f);
  }

  // --- The bridge ----------------------------------------------------------------------------
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* v = static_cast<ViewCtx*>(data);
    GtkShell* self = v->shell;
    // The reply may come from a worker thread; it is delivered on the main thread.
    auto* held = webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto deliver = [self, held, js](Result<std::string> r) mutable {
      auto finish = [held, js, r = std::move(r)]() {
        if (r) {
          JSCValue* result = jsc_value_new_from_json(js, r->c_str());
          if (!result) result = jsc_value_new_null(js);
          webkit_script_message_reply_return_value(held, result);
          g_object_unref(result);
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

    if (!jsc_value_is_object(value)) {
      reply_fn(fail("invalid bridge message: expected an object {cmd, args}"));
      return TRUE;
    }
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    JSCValue* args = jsc_value_object_get_property(value, "args");
    BridgeCall call;
    if (cmd && jsc_value_is_string(cmd)) {
      char* text = jsc_value_to_string(cmd);
      call.command = text ? text : "";
      g_free(text);
    }
    if (args && !jsc_value_is_undefined(args)) {
      char* text = jsc_value_to_json(args, 0);
      call.args_json = text ? text : "{}";
      g_free(text);
    } else {
      call.args_json = "{}";
    }
    if (cmd) g_object_unref(cmd);
    if (args) g_object_unref(args);
    if (call.command.empty()) {
      reply_fn(fail("invalid bridge message: `cmd` must be a non-empty string"));
      return TRUE;
    }
    call.window_label = v->window_label;
    call.webview_label = v->label;
    const char* uri = webkit_web_view_get_uri(v->view);
    call.page_url = uri ? uri : "";
    self->dispatch(std::move(call), std::move(reply_fn));
    return TRUE;
  }

  void dispatch(BridgeCall call, ReplyFn reply) {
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

  // --- Schemes -------------------------------------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    SchemeRequest req;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    req.url = uri ? uri : "";
    GUri* parsed = g_uri_parse(req.url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (parsed) {
      req.host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
      req.path = percent_decode(g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "");
      g_uri_unref(parsed);
    }
    if (req.path.empty()) req.path = "/";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* v = view ? static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(view), "kes-view")) : nullptr;
    if (v) req.webview_label = v->label;
    SchemeResponse res =
        entry->handler ? entry->handler(req) : SchemeResponse{404, "text/plain", {}, "not found"};
    GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, res.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : res.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_replace(headers, "Content-Type", res.mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  GtkShellOptions options_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> ended_{false};
  std::mutex exit_mutex_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  // Main thread only.
  std::map<std::string, WinCtx*> windows_;
  std::map<std::string, ViewCtx*> views_;
  std::map<std::string, SchemeEntry> schemes_;
  std::vector<MenuItem> menu_items_;
  std::uint64_t download_seq_ = 0;
  // Any thread.
  std::mutex bridge_mutex_;
  CommandHandler command_handler_;
  AccessCheck access_check_;
  MenuHandler menu_handler_;
};

}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(const GtkShellOptions& options) {
  // Popups, overlays and screen capture need absolute window positions, which Wayland forbids.
  setenv("GDK_BACKEND", "x11", 0);
  if (!options.product_name.empty()) g_set_application_name(options.product_name.c_str());
  g_set_prgname("kestrova");
  if (!gtk_init_check(nullptr, nullptr))
    return fail("No display: set DISPLAY or run under xvfb-run");
  return std::unique_ptr<Shell>(new GtkShell(options));
}

}  // namespace kes::platform
