// Tray icons through GtkStatusIcon (the X11 system-tray protocol). Without a tray on the desktop
// the icons simply stay unseen. Clicks go to the tray handler; the icon's menu pops up on a right
// click, and on a left click when the icon asks for it.
#include "platform/gtk/gtk_internal.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kes::platform::gtk {

struct GtkShell::TrayEntry {
  GtkShell* shell = nullptr;
  std::string id;
  GObjectPtr<GtkStatusIcon> icon;
  // Declared after the icon, so that it goes first.
  SignalConnection press;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
};

namespace {

void popup_tray_menu(GtkShell::TrayEntry* t) {
  if (t->menu.empty()) return;
  GtkWidget* menu = t->shell->transient_menu(t->menu, nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

void report(GtkShell::TrayEntry* t, TrayClick click, int button) {
  if (TrayHandler handler = t->shell->tray_handler()) handler(t->id, click, button);
}

gboolean on_tray_press(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* t = static_cast<GtkShell::TrayEntry*>(data);
  const int button = static_cast<int>(e->button);
  if (e->type == GDK_2BUTTON_PRESS) {
    report(t, TrayClick::DoubleClick, button);
    return TRUE;
  }
  if (e->type != GDK_BUTTON_PRESS) return TRUE;
  report(t, TrayClick::Click, button);
  if (button == 3 || (button == 1 && t->menu_on_left_click)) popup_tray_menu(t);
  return TRUE;
}

GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return {};
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4)));
}

}  // namespace

Result<void> GtkShell::set_tray_icon(TrayIcon spec) {
  return on_main([&]() -> Result<void> {
    TrayEntry*& t = trays_[spec.id];
    if (!t) {
      t = new TrayEntry;
      t->shell = this;
      t->id = spec.id;
      t->icon.reset(gtk_status_icon_new());
      t->press = SignalConnection(
          t->icon.get(),
          g_signal_connect(t->icon.get(), "button-press-event", G_CALLBACK(on_tray_press), t));
    }
    t->menu = std::move(spec.menu);
    t->menu_on_left_click = spec.menu_on_left_click;
    if (spec.icon) {
      if (GObjectPtr<GdkPixbuf> pixbuf = pixbuf_of(*spec.icon))
        gtk_status_icon_set_from_pixbuf(t->icon.get(), pixbuf.get());
    } else {
      gtk_status_icon_set_from_icon_name(t->icon.get(), "application-x-executable");
    }
    gtk_status_icon_set_tooltip_text(t->icon.get(),
                                     spec.tooltip.empty() ? nullptr : spec.tooltip.c_str());
    gtk_status_icon_set_title(t->icon.get(), spec.title.c_str());
    gtk_status_icon_set_visible(t->icon.get(), spec.visible);
    return {};
  });
}

Result<void> GtkShell::remove_tray_icon(std::string_view id) {
  return on_main([&]() -> Result<void> {
    auto it = trays_.find(std::string(id));
    if (it == trays_.end()) return fail("tray icon not found: " + std::string(id));
    gtk_status_icon_set_visible(it->second->icon.get(), FALSE);
    delete it->second;  // disconnects the icon's handler, then lets the icon go
    trays_.erase(it);
    return {};
  });
}

void GtkShell::set_tray_handler(TrayHandler handler) {
  std::lock_guard lock(bridge_mutex_);
  tray_handler_ = std::move(handler);
}

}  // namespace kes::platform::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
