/*
 * Brings up GTK on the calling thread, builds the shell there and runs its GLib main loop until an
 * exit is requested. Display, window and settings queries are wrapped in on_main and hand their
 * result back to the caller, while post and exit put their work on the loop's default context. The
 * flag ended_ ties these together: it is set as the loop stops, and post refuses work from then
 * on. GTK has to be initialised before a GtkShell is constructed, because the constructor already
 * takes the default web context and the clipboard.
 */
#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "platform/gtk/gtk_internal.h"

namespace kes::platform {
namespace gtk {

namespace {

// GDK gives both rectangles in application pixels, so each is multiplied by the monitor's integer
// scale: 1920 x 1080 at scale 2 becomes 3840 x 2160. The primary flag is left to the callers,
// since it depends on the display's other monitors.
Monitor monitor_record(GdkMonitor* m) {
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  // GDK may know no model and return null, from which a std::string must not be built.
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

}  // namespace

// The constructing thread is recorded as the main thread, so construct the shell on the thread
// that will call run.
GtkShell::GtkShell(GtkShellOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
  context_ = webkit_web_context_get_default();
  download_started_ = SignalConnection(
      context_,
      g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this));
  // A null context means GLib's default one, the same that post, run and exit attach their sources
  // to.
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  // On GTK's own loop, which is this thread's; starting it cannot fail.
  if (auto made = make_gtk_clipboard(GtkLoop::Caller)) clipboard_ = std::move(*made);
}

GtkShell::~GtkShell() {
  // A shell installed since then stays in place; only this one's own registration is cleared.
  if (current_shell() == this) install_shell(nullptr);
}

// The work moves to the heap because it outlives this call. The source's destroy callback frees
// it, whether it has run or was dropped with the source. Default priority puts it level with
// ordinary events instead of behind them, as idle priority would.
Result<void> GtkShell::post(std::function<void()> work) {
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

int GtkShell::run(std::function<Result<void>()> setup) {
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
            // This already runs inside the loop, so exit quits it from here and run returns 1,
            // unless an earlier exit had set another code.
            c->self->exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      ctx, +[](gpointer data) { delete static_cast<SetupCtx*>(data); });
  // An exit that took effect before this point has already quit the loop, and GLib forgets a quit
  // made before the run, so entering now would never return.
  if (!ended_) g_main_loop_run(loop_.get());
  ended_ = true;
  return exit_code_;
}

void GtkShell::exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    // The first request wins: after exit(0), a later exit(3) changes nothing. The code is stored
    // before the quit is scheduled, so run finds it when the loop returns.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  // On the thread that owns the context this runs at once; from another it is queued for the loop.
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        // Still inside the loop: what we own goes to a clipboard manager first.
        if (self->clipboard_) self->clipboard_->hand_over();
        self->ended_ = true;
        g_main_loop_quit(self->loop_.get());
        return G_SOURCE_REMOVE;
      },
      this);
}

Result<void> GtkShell::open_url(std::string_view url) {
  // A string_view need not end in a zero byte, which the C call below relies on.
  std::string u(url);
  return on_main([&]() -> Result<void> {
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, error.out()))
      return fail(error_text(error));
    return {};
  });
}
Result<void> GtkShell::open_path(const std::filesystem::path& path) {
  GErrorPtr error;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return fail(error_text(error));
  return open_url(uri.get());
}
Result<void> GtkShell::reveal_path(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined counts as a file, so its
  // parent opens. "/home/a/b.txt" opens "/home/a", while a bare "b.txt" has an empty parent and
  // opens "/".
  auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return open_path(folder.empty() ? std::filesystem::path("/") : folder);
}

// --- Clipboard ---------------------------------------------------------------------------
Result<std::vector<std::string>> GtkShell::clipboard_targets() {
  return clipboard_->targets();
}
Result<std::optional<ClipboardData>> GtkShell::clipboard_read(std::string_view target) {
  return clipboard_->read(target);
}
Result<void> GtkShell::clipboard_write_text(std::string_view text, Sensitive sensitive) {
  return clipboard_->write_text(text, sensitive);
}
Result<void> GtkShell::clipboard_write_image(std::string png, BmpOfPng bmp) {
  return clipboard_->write_image(std::move(png), std::move(bmp));
}
Result<void> GtkShell::clipboard_clear() {
  return clipboard_->clear();
}

// --- Screens -----------------------------------------------------------------------------
std::vector<Monitor> GtkShell::monitors() const {
  return on_main([&] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    int n = gdk_display_get_n_monitors(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      out.push_back(monitor_record(m));
      // X may have no primary monitor set; the first one then stands in, so a non-empty list has
      // one primary.
      out.back().primary = primary ? m == primary : i == 0;
    }
    return out;
  });
}
std::optional<Monitor> GtkShell::window_monitor(std::string_view label) const {
  return on_main([&]() -> std::optional<Monitor> {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(it->second->window));
    // A window not yet realized has no GdkWindow to locate, so the primary monitor answers for it,
    // then the first one.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw)
                       : gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    Monitor out = monitor_record(m);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    out.primary = primary ? m == primary : m == gdk_display_get_monitor(display, 0);
    return out;
  });
}
std::optional<Point> GtkShell::pointer_position() const {
  return on_main([&]() -> std::optional<Point> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The lookup needs the unscaled position; scaling comes after it, so (100, 50) on a scale 2
    // monitor returns (200, 100).
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const double scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Point{x * scale, y * scale};
  });
}
bool GtkShell::prefers_dark_theme() const {
  return on_main([&] {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    GCharPtr theme;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 theme.out(), nullptr);
    // Dark variants are named "<theme>-dark" (Adwaita-dark, Yaru-dark, ...).
    std::string name = text_of(theme);
    for (auto& c : name) c = static_cast<char>(g_ascii_tolower(c));
    // Either sign is enough: the application preference, or a theme name such as "Adwaita-dark",
    // lowercased above.
    return prefer_dark || (name.size() >= 5 && name.ends_with("-dark"));
  });
}
std::string GtkShell::web_engine_version() const {
  // These calls report the library loaded at run time, which can be newer than the headers
  // compiled against.
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}
}  // namespace gtk

Result<std::unique_ptr<Shell>> make_gtk_shell(const GtkShellOptions& options) {
  // Popups, overlays and screen capture need absolute window positions, which Wayland forbids.
  setenv("GDK_BACKEND", "x11", 0);
  if (!options.product_name.empty()) g_set_application_name(options.product_name.c_str());
  // Set before GTK starts, since GDK derives the window class from the program name.
  g_set_prgname("kestrova");
  // The sandbox tool's probe takes tens of milliseconds; it runs while GTK opens the display.
  auto probe = std::async(std::launch::async, probe_bwrap);
  // Unlike gtk_init, this returns on failure instead of ending the process. The early return still
  // waits for the probe, as a future from std::async blocks in its destructor.
  if (!gtk_init_check(nullptr, nullptr))
    return fail("No display: set DISPLAY or run under xvfb-run");
  auto shell = std::make_unique<gtk::GtkShell>(options);
  shell->set_sandbox_probe(std::move(probe));
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kes::platform
