// Top-level windows: each holds a vertical box with the menu bar (when it has one) above an
// overlay, whose main child is the window's own web view and whose overlays are child web views.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/gtk/gtk_internal.h"

namespace kes::platform::gtk {
namespace {

gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation,
                           gpointer) {
  auto* v = static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(child), "kes-view"));
  if (!v) return FALSE;
  // Bounds are relative to the window's inner area, which includes the menu bar above the
  // overlay: take the overlay's own place in the window off.
  int ox = 0, oy = 0;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(overlay));
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(overlay), top, 0, 0, &ox, &oy)) ox = oy = 0;
  allocation->x = static_cast<int>(v->bounds.x) - ox;
  allocation->y = static_cast<int>(v->bounds.y) - oy;
  allocation->width = std::max(1, static_cast<int>(v->bounds.width));
  allocation->height = std::max(1, static_cast<int>(v->bounds.height));
  return TRUE;
}

CloseResponse dispatch_window_event(WinCtx* w, WindowEvent event) {
  if (!w->handler) return CloseResponse::Close;
  auto handler = w->handler;  // the handler may replace itself
  return handler(event);
}
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WinCtx*>(data);
  WindowEvent e{WindowEventKind::CloseRequested, w->label, {}, {}};
  return dispatch_window_event(w, e) == CloseResponse::Keep;
}
// Beneath the page (the window's children draw after this): the part of the backdrop under the
// window, in physical pixels.
gboolean on_backdrop_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* w = static_cast<WinCtx*>(data);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!w->backdrop || !gw) return FALSE;
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  const double scale = std::max(1, gtk_widget_get_scale_factor(widget));
  cairo_save(cr);
  cairo_scale(cr, 1 / scale, 1 / scale);
  cairo_set_source_surface(cr, w->backdrop, w->backdrop_origin.x - x * scale,
                           w->backdrop_origin.y - y * scale);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}
void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<WinCtx*>(data);
  // Nothing may reach the record once it is gone (is-active changes while the window unmaps).
  g_signal_handlers_disconnect_by_data(widget, w);
  GtkShell* self = w->shell;
  if (w->reveal_timer) g_source_remove(w->reveal_timer);
  self->forget_window(w->label);
  WindowEvent e{WindowEventKind::Destroyed, w->label, {}, {}};
  dispatch_window_event(w, e);
  self->notify_window_destroyed(w->label);
  if (w->backdrop) cairo_surface_destroy(w->backdrop);
  delete w;  // lets its accelerators go
}
// The window is active while it or any child (a tab web view) holds the focus.
void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* w = static_cast<WinCtx*>(data);
  bool active = gtk_window_is_active(GTK_WINDOW(object));
  dispatch_window_event(
      w, {active ? WindowEventKind::Focused : WindowEventKind::Unfocused, w->label, {}, {}});
}
// The press as a chord: the key by its unshifted name (Shift with "=" stays "equal", Shift+Tab
// stays "Tab"), keypad keys by their keypad names whatever the NumLock state.
std::optional<KeyChord> chord_of_press(const GdkEventKey* e) {
  KeyChord chord;
  if (e->state & GDK_CONTROL_MASK) chord.modifiers |= kControl;
  if (e->state & GDK_SHIFT_MASK) chord.modifiers |= kShift;
  if (e->state & GDK_MOD1_MASK) chord.modifiers |= kAlt;
  if (e->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) chord.modifiers |= kSuper;
  guint keyval = 0;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(e->window));
  if (!gdk_keymap_translate_keyboard_state(keymap, e->hardware_keycode, GDK_MOD2_MASK, e->group,
                                           &keyval, nullptr, nullptr, nullptr))
    keyval = gdk_keyval_to_lower(e->keyval);
  const char* name = gdk_keyval_name(keyval);
  if (!name) return std::nullopt;
  chord.keysym = name;
  if (chord.keysym == "KP_Enter") chord.keysym = "Return";
  return chord;
}

// Connected before the window's own handler, so it runs before the menu accelerators; a chord
// that a menu item carries is left to that item.
gboolean on_window_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* w = static_cast<WinCtx*>(data);
  if (!w->key_interceptor || e->is_modifier) return FALSE;
  std::optional<KeyChord> chord = chord_of_press(e);
  if (!chord) return FALSE;
  if (w->menubar && w->shell->menu_carries(*chord)) return FALSE;
  std::string focused;
  if (GtkWidget* widget = gtk_window_get_focus(w->window))
    if (auto* v = static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(widget), "kes-view")))
      focused = v->label;
  auto interceptor = w->key_interceptor;  // it may replace itself
  return interceptor(*chord, focused) ? TRUE : FALSE;
}

// Some window managers move an undecorated on-top window off the spot it asked for (below a
// panel, or onto the monitor holding the pointer). An overlay over a monitor is put back, and
// asked to cover that monitor the way those managers honour; a few tries, so that a manager that
// insists cannot start a tug of war.
void keep_overlay_in_place(WinCtx& w, Point p) {
  if (!w.keep_at || p == *w.keep_at || w.put_back >= 3) return;
  ++w.put_back;
  const int x = int(w.keep_at->x), y = int(w.keep_at->y);
  gtk_window_move(w.window, x, y);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
  GdkMonitor* target = gdk_display_get_monitor_at_point(display, x, y);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == target) {
      gtk_window_fullscreen_on_monitor(w.window, gtk_widget_get_screen(GTK_WIDGET(w.window)), i);
      break;
    }
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<WinCtx*>(data);
  Point p{double(e->x), double(e->y)};
  Size s{double(e->width), double(e->height)};
  // Parked out of sight, the window has not moved as far as anyone can tell.
  if (!w->parked) keep_overlay_in_place(*w, p);
  if (!w->parked && p != w->last_position) {
    w->last_position = p;
    // The desktop beneath moved with respect to the window.
    if (w->backdrop) gtk_widget_queue_draw(GTK_WIDGET(w->window));
    dispatch_window_event(w, {WindowEventKind::Moved, w->label, p, {}});
  }
  if (s != w->last_size) {
    w->last_size = s;
    dispatch_window_event(w, {WindowEventKind::Resized, w->label, {}, s});
  }
  return FALSE;
}

// GTK gives a window that is not resizable the larger of its default size and its content's size
// request, and takes 200 x 200 when the content (a web view) requests nothing: such a window keeps
// exactly its asked size only when both are pinned to it.
void pin_fixed_size(WinCtx& w, int width, int height) {
  gtk_window_set_default_size(w.window, width, height);
  gtk_widget_set_size_request(w.overlay, width, height);
}

// Where a parked window waits: beyond any monitor (X coordinates are 16-bit).
constexpr int kParkedAt = -16000;
// How long a window waits for its page to draw before it is shown all the same (on a busy
// machine a page of ours can take over 1.5 s to draw its first frame).
constexpr guint kRevealLimitMs = 3000;

bool waits_for_page(const ViewCtx& v) {
  if (!v.own_page || v.drawn) return false;
  const char* uri = webkit_web_view_get_uri(v.view);
  std::string_view address =
      v.deferred_url ? std::string_view(*v.deferred_url) : std::string_view(uri ? uri : "");
  return address.starts_with("kes:");
}

// Where a parked window goes once shown: the program's place for it, or the middle of the
// monitor under the pointer for a centred one.
Point parked_target(const WinCtx& w) {
  if (w.place) return *w.place;
  if (!w.centred) return {0, 0};
  GtkWidget* widget = GTK_WIDGET(w.window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return {0, 0};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  return {double(area.x + std::max(0, (area.width - width) / 2)),
          double(area.y + std::max(0, (area.height - height) / 2))};
}

// Moved onto the screen, a window is first filled by the X server with its background colour,
// a frame before GTK paints it: with none, the screen keeps what it showed until then.
void clear_backgrounds(GdkWindow* window) {
  if (!window) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GdkRGBA none{0, 0, 0, 0};
  gdk_window_set_background_rgba(window, &none);
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (GList* child = gdk_window_peek_children(window); child; child = child->next)
    clear_backgrounds(static_cast<GdkWindow*>(child->data));
}

// Without a compositor the X server shows a window's place as it stood before (the window has no
// background) until the window paints there. GTK would move it and paint it in its next frame,
// behind whatever the loop has queued by then (a page starting up sends a lot): the window is
// moved at once and painted straight after, so the screen never shows it empty.
void move_onto_screen_painted(GtkWindow* toplevel, Point p) {
  gtk_window_move(toplevel, int(p.x), int(p.y));  // so GTK's own idea of the place agrees
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(toplevel));
  if (!window) return;
  gdk_window_move(window, int(p.x), int(p.y));
  gdk_window_invalidate_rect(window, nullptr, TRUE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(window, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

namespace {
// Marks the handler that lets a message box be seen after its first paint.
char first_paint_tag;
}  // namespace

// Set on a window while it waits out of sight for its page.
constexpr const char* kOutOfSightKey = "kes-out-of-sight";

bool window_out_of_sight(GtkWidget* toplevel) {
  return g_object_get_data(G_OBJECT(toplevel), kOutOfSightKey) != nullptr;
}

void show_once_painted(GtkWindow* window) {
  GtkWidget* widget = GTK_WIDGET(window);
  if (gtk_widget_get_visible(widget)) return;
  g_object_set_data(G_OBJECT(widget), kOutOfSightKey, GINT_TO_POINTER(1));
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (screen && gdk_screen_is_composited(screen)) {
    gtk_widget_set_opacity(widget, 0.0);
    // Seen from the frame after its first paint on.
    g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) {
                             g_signal_handlers_disconnect_matched(
                                 w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &first_paint_tag);
                             g_idle_add_full(
                                 G_PRIORITY_HIGH,
                                 +[](gpointer data) -> gboolean {
                                   gtk_widget_set_opacity(GTK_WIDGET(data), 1.0);
                                   g_object_set_data(G_OBJECT(data), kOutOfSightKey, nullptr);
                                   g_object_unref(data);
                                   return G_SOURCE_REMOVE;
                                 },
                                 g_object_ref(w), nullptr);
                             return FALSE;
                           }),
                           &first_paint_tag);
    gtk_widget_show_all(widget);
    return;
  }
  // Where the toolkit would map it (its own centring included), asked before it is mapped.
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  auto* target = new Point{double(x), double(y)};
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, kParkedAt, kParkedAt);
  g_signal_connect_data(
      widget, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) {
        const Point at = *static_cast<Point*>(data);
        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
        move_onto_screen_painted(GTK_WINDOW(w), at);
        g_object_set_data(G_OBJECT(w), kOutOfSightKey, nullptr);
        gdk_display_flush(gtk_widget_get_display(w));
        return FALSE;
      }),
      target, +[](gpointer data, GClosure*) { delete static_cast<Point*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(widget);
  clear_backgrounds(gtk_widget_get_window(widget));
  gdk_display_flush(gtk_widget_get_display(widget));
}

void GtkShell::reveal_when_drawn(WinCtx& w) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  w.awaiting_page = true;
  g_object_set_data(G_OBJECT(widget), kOutOfSightKey, GINT_TO_POINTER(1));
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (screen && gdk_screen_is_composited(screen)) {
    gtk_widget_set_opacity(widget, 0.0);
  } else {
    // The engine paints only a page whose window is mapped: this one is, off every monitor.
    if (!w.place && !w.centred) {
      int x = 0, y = 0;
      gtk_window_get_position(w.window, &x, &y);
      w.place = Point{double(x), double(y)};
    }
    w.parked = true;
    gtk_window_set_position(w.window, GTK_WIN_POS_NONE);
    gtk_window_move(w.window, kParkedAt, kParkedAt);
  }
  gtk_widget_show_all(widget);
  if (w.parked) clear_backgrounds(gtk_widget_get_window(widget));
  gdk_display_flush(gtk_widget_get_display(widget));
  struct Limit {
    GtkShell* self;
    std::string label;
  };
  w.reveal_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kRevealLimitMs,
      +[](gpointer data) -> gboolean {
        auto* limit = static_cast<Limit*>(data);
        auto it = limit->self->windows_.find(limit->label);
        if (it != limit->self->windows_.end()) {
          it->second->reveal_timer = 0;
          limit->self->reveal(*it->second, false);
        }
        return G_SOURCE_REMOVE;
      },
      new Limit{this, w.label}, +[](gpointer data) { delete static_cast<Limit*>(data); });
}

void GtkShell::reveal(WinCtx& w, bool drawn) {
  if (!w.awaiting_page) return;
  w.awaiting_page = false;
  // The next window of our pages finds a spare page ready (see gtk_spare.cpp).
  prepare_spare_later();
  if (w.reveal_timer) g_source_remove(std::exchange(w.reveal_timer, 0));
  GtkWidget* widget = GTK_WIDGET(w.window);
  g_object_set_data(G_OBJECT(widget), kOutOfSightKey, nullptr);
  if (w.parked) {
    const Point p = parked_target(w);
    w.parked = false;
    move_onto_screen_painted(w.window, p);
  } else {
    gtk_widget_set_opacity(widget, 1.0);
  }
  gdk_display_flush(gtk_widget_get_display(widget));
  if (!drawn)
    notice("[window] " + w.label + " 的页面 " + std::to_string(kRevealLimitMs) +
           " ms 内没有画出内容，窗口先显示出来");
}

void GtkShell::cancel_reveal(WinCtx& w) {
  if (!w.awaiting_page) return;
  w.awaiting_page = false;
  if (w.reveal_timer) g_source_remove(std::exchange(w.reveal_timer, 0));
  g_object_set_data(G_OBJECT(w.window), kOutOfSightKey, nullptr);
  if (w.parked) {
    const Point p = parked_target(w);
    w.parked = false;
    gtk_window_move(w.window, int(p.x), int(p.y));
  } else {
    gtk_widget_set_opacity(GTK_WIDGET(w.window), 1.0);
  }
}

void GtkShell::page_drawn(ViewCtx* v) {
  v->drawn = true;
  if (!v->is_window_view) return;
  // Once the loop has taken in what the web process sent before the message (the frame itself):
  // an idle callback runs after every pending event and message.
  struct Pending {
    GtkShell* self;
    std::string label;
  };
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        auto it = p->self->windows_.find(p->label);
        if (it != p->self->windows_.end()) p->self->reveal(*it->second, true);
        return G_SOURCE_REMOVE;
      },
      new Pending{this, v->window_label},
      +[](gpointer data) { delete static_cast<Pending*>(data); });
}

void GtkShell::notice(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(bridge_mutex_);
    handler = notice_handler_;
  }
  if (handler) handler(text);
}

Result<void> GtkShell::create_window(WindowSpec spec) {
  return on_main([&]() -> Result<void> { return create_window_main(std::move(spec)); });
}

bool GtkShell::has_window(std::string_view label) const {
  return on_main([&] { return windows_.count(std::string(label)) > 0; });
}
std::vector<std::string> GtkShell::window_labels() const {
  return on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, _] : windows_) out.push_back(label);
    return out;
  });
}

Result<void> GtkShell::show_window(std::string_view label) {
  return with_window(label, [this](WinCtx& w) -> Result<void> {
    // A page someone is about to see loads at once rather than when the loop is next idle.
    ViewCtx* own = view_ctx(w.label);
    if (w.awaiting_page) return {};
    const bool wait = own && !gtk_widget_get_visible(GTK_WIDGET(w.window)) && waits_for_page(*own);
    if (own) load_deferred(own);
    if (wait) {
      reveal_when_drawn(w);
      return {};
    }
    gtk_widget_show_all(GTK_WIDGET(w.window));
    // On screen now, before whatever the loop runs next: the first page load of the process
    // holds the loop while it starts the engine's helper processes.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(w.window)));
    return {};
  });
}
Result<void> GtkShell::hide_window(std::string_view label) {
  return with_window(label, [this](WinCtx& w) -> Result<void> {
    cancel_reveal(w);
    // The engine may drop a hidden page's pixels: shown again, it waits for a fresh frame.
    if (ViewCtx* own = view_ctx(w.label)) own->drawn = false;
    gtk_widget_hide(GTK_WIDGET(w.window));
    // The server has unmapped it once the round trip returns: a screen read after this call
    // no longer sees the window.
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(w.window)));
    return {};
  });
}
bool GtkShell::screen_composited() const {
  return on_main([] {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen);
  });
}
Result<void> GtkShell::set_window_backdrop(std::string_view label, RgbaImage picture,
                                           Point physical_origin) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != std::size_t(picture.width) * picture.height * 4)
    return fail("the backdrop is no picture");
  // Cairo's own form (native-endian ARGB), made off the main thread.
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(picture.width), int(picture.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return fail("the backdrop is too large");
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const auto* from = reinterpret_cast<const unsigned char*>(picture.rgba.data());
  for (std::uint32_t row = 0; row < picture.height; ++row) {
    auto* to = reinterpret_cast<std::uint32_t*>(data + std::size_t(row) * stride);
    for (std::uint32_t col = 0; col < picture.width; ++col, from += 4)
      to[col] = (std::uint32_t(from[0]) << 16) | (std::uint32_t(from[1]) << 8) | from[2];
  }
  cairo_surface_mark_dirty(surface);
  picture.rgba = std::string();
  auto placed = with_window(label, [&](WinCtx& w) -> Result<void> {
    if (w.backdrop) cairo_surface_destroy(w.backdrop);
    w.backdrop = surface;
    surface = nullptr;
    w.backdrop_origin = physical_origin;
    gtk_widget_queue_draw(GTK_WIDGET(w.window));
    return {};
  });
  if (surface) cairo_surface_destroy(surface);
  return placed;
}
Result<void> GtkShell::focus_window(std::string_view label) {
  return with_window(label, [this](WinCtx& w) -> Result<void> {
    gtk_window_present(w.window);
    // With tabs in it the window's keys belong to its own page (the chrome), not to whichever
    // tab had them last.
    ViewCtx* own = nullptr;
    bool holds_tabs = false;
    for (const auto& [view_label, v] : views_) {
      if (v->window_label != w.label) continue;
      if (v->is_window_view)
        own = v;
      else
        holds_tabs = true;
    }
    if (own && holds_tabs) gtk_widget_grab_focus(GTK_WIDGET(own->view));
    return {};
  });
}
Result<void> GtkShell::close_window(std::string_view label) {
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
Result<void> GtkShell::destroy_window(std::string_view label) {
  return with_window(label, [](WinCtx& w) -> Result<void> {
    gtk_widget_destroy(GTK_WIDGET(w.window));
    return {};
  });
}
Result<void> GtkShell::set_window_title(std::string_view label, std::string_view title) {
  std::string t(title);
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    gtk_window_set_title(w.window, t.c_str());
    // Named now: the loop may be held next by a tab's first paint.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(w.window)));
    return {};
  });
}
Result<void> GtkShell::set_window_position(std::string_view label, Point p) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    w.place = p;
    w.centred = false;
    if (w.parked) return {};  // it goes there once its page has drawn
    // gtk_window_move places the frame's top-left corner (the default gravity).
    gtk_window_move(w.window, static_cast<int>(p.x), static_cast<int>(p.y));
    return {};
  });
}
Result<void> GtkShell::set_window_size(std::string_view label, Size s) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    const int width = std::max(1, static_cast<int>(s.width));
    const int height = std::max(1, static_cast<int>(s.height));
    if (!gtk_window_get_resizable(w.window)) pin_fixed_size(w, width, height);
    gtk_window_resize(w.window, width, height);
    return {};
  });
}
Result<void> GtkShell::set_maximized(std::string_view label, bool on) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    if (on)
      gtk_window_maximize(w.window);
    else
      gtk_window_unmaximize(w.window);
    return {};
  });
}
Result<void> GtkShell::set_minimized(std::string_view label, bool on) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    if (on)
      gtk_window_iconify(w.window);
    else
      gtk_window_deiconify(w.window);
    return {};
  });
}
Result<void> GtkShell::set_fullscreen(std::string_view label, bool on) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    if (on)
      gtk_window_fullscreen(w.window);
    else
      gtk_window_unfullscreen(w.window);
    return {};
  });
}
Result<void> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    gtk_window_set_keep_above(w.window, on_top);
    return {};
  });
}
Result<void> GtkShell::set_ignore_mouse(std::string_view label, bool ignore) {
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
Result<void> GtkShell::set_window_resizable(std::string_view label, bool resizable) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    if (resizable) {
      gtk_widget_set_size_request(w.overlay, -1, -1);
    } else if (gtk_window_get_resizable(w.window)) {
      int width = 0, height = 0;
      gtk_window_get_size(w.window, &width, &height);
      pin_fixed_size(w, std::max(1, width), std::max(1, height));
    }
    gtk_window_set_resizable(w.window, resizable);
    return {};
  });
}
Result<void> GtkShell::start_dragging(std::string_view label) {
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
Result<void> GtkShell::start_resize_dragging(std::string_view label, ResizeEdge edge) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gw) return fail("window not shown: " + w.label);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer to resize the window with");
    GdkWindowEdge gdk_edge = GDK_WINDOW_EDGE_SOUTH_EAST;
    switch (edge) {
      case ResizeEdge::North:
        gdk_edge = GDK_WINDOW_EDGE_NORTH;
        break;
      case ResizeEdge::South:
        gdk_edge = GDK_WINDOW_EDGE_SOUTH;
        break;
      case ResizeEdge::East:
        gdk_edge = GDK_WINDOW_EDGE_EAST;
        break;
      case ResizeEdge::West:
        gdk_edge = GDK_WINDOW_EDGE_WEST;
        break;
      case ResizeEdge::NorthEast:
        gdk_edge = GDK_WINDOW_EDGE_NORTH_EAST;
        break;
      case ResizeEdge::NorthWest:
        gdk_edge = GDK_WINDOW_EDGE_NORTH_WEST;
        break;
      case ResizeEdge::SouthEast:
        gdk_edge = GDK_WINDOW_EDGE_SOUTH_EAST;
        break;
      case ResizeEdge::SouthWest:
        gdk_edge = GDK_WINDOW_EDGE_SOUTH_WEST;
        break;
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_resize_drag(w.window, gdk_edge, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
  });
}
Result<WindowGeometry> GtkShell::window_geometry(std::string_view label) const {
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
    if (w.parked) {
      // Where it will stand once its page has drawn, not where it waits.
      const Point target = parked_target(w);
      g.inner_position = {target.x + g.inner_position.x - g.outer_position.x,
                          target.y + g.inner_position.y - g.outer_position.y};
      g.outer_position = target;
    }
    gtk_window_get_size(w.window, &width, &height);
    g.inner_size = {double(width), double(height)};
    g.outer_size = g.inner_size;
    if (gw && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gw, &frame);
      if (frame.width > 0 && frame.height > 0)
        g.outer_size = {double(frame.width), double(frame.height)};
    }
    g.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
    g.visible = gtk_widget_get_visible(GTK_WIDGET(w.window));
    g.focused = gtk_window_is_active(w.window);
    if (const char* title = gtk_window_get_title(w.window)) g.title = title;
    g.resizable = gtk_window_get_resizable(w.window);
    g.decorated = gtk_window_get_decorated(w.window);
    g.closable = gtk_window_get_deletable(w.window);
    g.always_on_top = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE);
    return g;
  });
}
void GtkShell::add_window_destroyed_observer(std::function<void(std::string_view)> observer) {
  (void)on_main([&] {
    destroyed_observers_.push_back(std::move(observer));
    return 0;
  });
}
Result<void> GtkShell::set_window_event_handler(std::string_view label, WindowEventHandler h) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    w.handler = std::move(h);
    return {};
  });
}

Result<void> GtkShell::set_key_interceptor(std::string_view label, KeyInterceptor interceptor) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    w.key_interceptor = std::move(interceptor);
    return {};
  });
}

GtkWindow* GtkShell::window_of(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->window;
}

Result<void> GtkShell::create_window_main(WindowSpec spec) {
  if (windows_.count(spec.label) || views_.count(spec.label))
    return fail("a window with the label `" + spec.label + "` already exists");
  // The web view first: where its page starts the web process, the process starts while the
  // window is being built.
  std::vector<InitScript> scripts;
  for (auto& source : spec.init_scripts) scripts.push_back({ScriptFrames::Top, std::move(source)});
  const bool blank = spec.url.empty() || spec.url == "about:blank";
  // The first of the program's pages starts the web process they all share: a hidden blank one
  // (the window of start-up) starts it now, while the rest of start-up runs, so the first browser
  // window finds it running.
  const bool starts_shared_process =
      !spec.visible && blank && !spec.web_content && own_page_peer() == nullptr;
  ViewCtx* v = take_spare(spec, scripts);
  const bool taken = v != nullptr;
  if (!taken)
    v = build_view(spec.label, spec.label, scripts, spec.user_agent, spec.transparent, true,
                   spec.background_rgba, spec.web_content, /*own_page=*/true);
  v->is_window_view = true;
  v->callbacks = std::move(spec.callbacks);
  if (starts_shared_process) load(v, spec.url);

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
  if (!spec.focused || !spec.accepts_focus) gtk_window_set_focus_on_map(w->window, FALSE);
  if (!spec.accepts_focus) gtk_window_set_accept_focus(w->window, FALSE);
  if (!spec.owner.empty()) {
    if (GtkWindow* owner = window_of(spec.owner)) {
      gtk_window_set_transient_for(w->window, owner);
      gtk_window_set_destroy_with_parent(w->window, TRUE);
    }
  }
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    g_signal_connect(widget, "draw", G_CALLBACK(on_backdrop_draw), w);
  }
  if (spec.position) {
    gtk_window_move(w->window, int(spec.position->x), int(spec.position->y));
    w->place = spec.position;
  }
  if (spec.position && spec.transparent && spec.always_on_top && !spec.decorations)
    w->keep_at = spec.position;
  else if (spec.center) {
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    w->centred = true;
  }
  if (spec.maximized) gtk_window_maximize(w->window);
  if (spec.fullscreen) gtk_window_fullscreen(w->window);

  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  w->overlay = gtk_overlay_new();
  gtk_box_pack_end(GTK_BOX(w->box), w->overlay, TRUE, TRUE, 0);
  g_signal_connect(w->overlay, "get-child-position", G_CALLBACK(on_child_position), this);
  if (!spec.resizable)
    pin_fixed_size(*w, std::max(1, int(spec.inner_size.width)),
                   std::max(1, int(spec.inner_size.height)));

  gtk_container_add(GTK_CONTAINER(w->overlay), GTK_WIDGET(v->view));
  if (taken) {
    hand_over_spare(v, scripts);
    // However the window comes to be mapped (shown, presented), its page learns its labels then.
    g_signal_connect(widget, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* w = static_cast<WinCtx*>(data);
                       w->shell->start_taken_page(w->shell->view_ctx(w->label));
                     }),
                     w);
  }

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroy), w);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), w);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_window_key_press), w);
  windows_[w->label] = w;
  if (w->wants_menu_bar) install_menu_bar(*w);
  gtk_widget_show_all(w->box);
  if (spec.visible && v->own_page && std::string_view(spec.url).starts_with("kes:")) {
    if (!taken) load(v, spec.url);
    reveal_when_drawn(*w);
    if (spec.focused && spec.accepts_focus) gtk_window_present(w->window);
  } else if (spec.visible) {
    gtk_widget_show(widget);
    if (spec.focused && spec.accepts_focus) gtk_window_present(w->window);
    // The window goes on screen first: the first load of the process starts the engine's
    // helper processes, which takes longer than mapping the window.
    gdk_display_flush(gtk_widget_get_display(widget));
    load(v, spec.url);
  } else {
    gtk_widget_realize(widget);
    if (taken || starts_shared_process) {
      // Loading already (see above).
    } else if (blank) {
      // Nothing to draw until someone sees it (see show_window).
      v->deferred_url = spec.url;
    } else {
      // Nobody sees a hidden window's page yet: load it once the loop is idle, so that it never
      // holds up the windows being built now.
      load_when_idle(v, spec.url);
    }
  }
  return {};
}

void GtkShell::load_deferred(ViewCtx* v) {
  if (!v->deferred_url || webkit_web_view_get_uri(v->view)) return;
  std::string url = std::move(*v->deferred_url);
  load(v, url);
}

void GtkShell::load_when_idle(ViewCtx* v, std::string url) {
  struct Pending {
    GtkShell* self;
    std::string label;
    ViewCtx* view;
  };
  v->deferred_url = std::move(url);
  auto* pending = new Pending{this, v->label, v};
  GSourceFunc run = +[](gpointer data) -> gboolean {
    auto* p = static_cast<Pending*>(data);
    // The view may have gone meanwhile; one shown or navigated has no deferred address left.
    auto it = p->self->views_.find(p->label);
    if (it != p->self->views_.end() && it->second == p->view) p->self->load_deferred(p->view);
    return G_SOURCE_REMOVE;
  };
  GDestroyNotify done = +[](gpointer data) { delete static_cast<Pending*>(data); };
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run, pending, done);
}

}  // namespace kes::platform::gtk
