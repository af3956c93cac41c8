// The menu bar of the windows that have one, and pop-up menus.
#include "platform/gtk/gtk_internal.h"

namespace kes::platform::gtk {
namespace {

// Runs when an Action or Check item is chosen. `data` is the item's own copy of its id, and the
// shell comes from the object data that append_item sets.
void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(item), "kes-shell"));
  if (!self) return;
  // menu_handler() returns a copy and drops the lock before the call, so the handler may itself
  // call set_menu_handler without deadlocking on bridge_mutex_.
  MenuHandler handler = self->menu_handler();
  if (handler) handler(*static_cast<std::string*>(data));
}

// Searches depth first and returns the first match, so with a duplicate id the earlier item wins.
// Submenus, separators and Minimize items never match, whatever their id. The pointer goes into
// the vector and is void once that vector is replaced.
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (item.kind == MenuItemKind::Submenu) {
      if (auto* found = find_item(item.children, id)) return found;
    } else if ((item.kind == MenuItemKind::Action || item.kind == MenuItemKind::Check) &&
               item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

// The widget counterpart of find_item: it walks a built menu and compares the "kes-menu-id" that
// append_item stored. An item with a submenu is only descended into, and items without a stored
// id, such as separators, are passed over.
GtkWidget* find_widget(GtkMenuShell* shell, std::string_view id) {
  GListPtr children(gtk_container_get_children(GTK_CONTAINER(shell)));
  GtkWidget* found = nullptr;
  for (GList* l = children.get(); l && !found; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      found = find_widget(GTK_MENU_SHELL(sub), id);
    } else if (const auto* item_id =
                   static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "kes-menu-id"));
               item_id && id == item_id) {
      found = widget;
    }
  }
  return found;
}

}  // namespace

// The id must be in the application's menu; one that occurs only in a window's own menu fails.
Result<void> GtkShell::set_menu_item_enabled(std::string_view id, bool enabled) {
  return on_main([&]() -> Result<void> {
    MenuItem* item = find_item(menu_items_, id);
    if (!item) return fail("menu item not found: " + std::string(id));
    // The stored item changes along with the live widgets, so a bar that install_menu_bar builds
    // later starts in the same state.
    item->enabled = enabled;
    for (auto& [_, w] : windows_) {
      if (!w->menubar) continue;
      if (GtkWidget* widget = find_widget(GTK_MENU_SHELL(w->menubar), id))
        gtk_widget_set_sensitive(widget, enabled);
    }
    return {};
  });
}

Result<void> GtkShell::set_menu_check(std::string_view id, bool checked) {
  return on_main([&]() -> Result<void> {
    MenuItem* item = find_item(menu_items_, id);
    if (!item || item->kind != MenuItemKind::Check)
      return fail("check item not found: " + std::string(id));
    item->checked = checked;
    for (auto& [_, w] : windows_) {
      if (!w->menubar) continue;
      GtkWidget* widget = find_widget(GTK_MENU_SHELL(w->menubar), id);
      // Bars are searched by id alone, and a window's own menu may use the same id for a plain
      // item, hence the type check before the cast.
      if (!widget || !GTK_IS_CHECK_MENU_ITEM(widget)) continue;
      // Setting the state emits "activate"; the program asked for it, so no menu event.
      g_signal_handlers_block_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                      reinterpret_cast<gpointer>(on_menu_activate), nullptr);
      // The match is by function alone because each item's handler has a different id string as
      // its data. Unblocking uses the same match, so the user's next click reports again.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
      g_signal_handlers_unblock_matched(widget, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                        reinterpret_cast<gpointer>(on_menu_activate), nullptr);
    }
    return {};
  });
}

Result<void> GtkShell::set_menu_bar(std::vector<MenuItem> items) {
  return on_main([&]() -> Result<void> {
    // Stored before the loop because install_menu_bar reads menu_items_. Windows with a menu of
    // their own are skipped and pick these items up when set_window_menu clears it.
    menu_items_ = std::move(items);
    for (auto& [_, w] : windows_)
      if (w->wants_menu_bar && !w->own_menu) install_menu_bar(*w);
    return {};
  });
}
// Without `items` the window goes back to the application's bar if it wants one, and otherwise
// loses its bar. An empty list is not the same: it counts as an own menu and installs a bar with
// no items.
Result<void> GtkShell::set_window_menu(std::string_view label,
                                       std::optional<std::vector<MenuItem>> items) {
  return with_window(label, [&](WinCtx& w) -> Result<void> {
    w.own_menu = std::move(items);
    if (w.own_menu || w.wants_menu_bar) {
      install_menu_bar(w);
    } else if (w.menubar) {
      gtk_widget_destroy(w.menubar);
      // The other methods take a non-null menubar as a live widget, so the pointer must not
      // outlive it.
      w.menubar = nullptr;
    }
    return {};
  });
}
Result<void> GtkShell::popup_menu(std::string_view window_label, std::vector<MenuItem> items,
                                  Point at) {
  return with_window(window_label, [&](WinCtx& w) -> Result<void> {
    GtkWidget* menu = transient_menu(items, w.window);
    gtk_menu_attach_to_widget(GTK_MENU(menu), w.overlay, nullptr);
    GdkWindow* gw = gtk_widget_get_window(w.overlay);
    if (!gw) return fail("window not shown: " + w.label);
    // The fraction is cut off: a point of (12.7, 30.2) gives a 1x1 rectangle at (12, 30), and the
    // two north-west gravities put the menu's top left corner there.
    GdkRectangle rect{static_cast<int>(at.x), static_cast<int>(at.y), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gw, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    ++popup_menus_shown_;
    // This runs after the "deactivate" handler that transient_menu connected first. That one only
    // queues the destruction, so the menu is still alive here. The count therefore falls when the
    // menu closes, slightly before its widget goes.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer self) {
                       --static_cast<GtkShell*>(self)->popup_menus_shown_;
                       redraw_own_windows();
                     }),
                     this);
    return {};
  });
}
GtkWidget* GtkShell::transient_menu(const std::vector<MenuItem>& items, GtkWindow* window) {
  GtkWidget* menu = gtk_menu_new();
  // The null accelerator group makes append_item show the keys without installing them.
  for (const auto& item : items) append_item(GTK_MENU_SHELL(menu), item, nullptr, window);
  gtk_widget_show_all(menu);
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
  return menu;
}

// Callable from any thread, as only the lock is needed. An activation that has already fetched its
// copy still calls the previous handler.
void GtkShell::set_menu_handler(MenuHandler handler) {
  std::lock_guard lock(bridge_mutex_);
  menu_handler_ = std::move(handler);
}

// An unknown window gives an empty list, just like one without a bar, and so does a call from
// another thread after the loop has ended.
std::vector<std::string> GtkShell::menu_bar_labels(std::string_view label) const {
  return on_main([&] {
    std::vector<std::string> out;
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second->menubar) return out;
    GListPtr children(gtk_container_get_children(GTK_CONTAINER(it->second->menubar)));
    for (GList* l = children.get(); l; l = l->next)
      if (GTK_IS_MENU_ITEM(l->data))
        if (const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) out.push_back(text);
    return out;
  });
}

// Rebuilds the bar from nothing, for the first installation as well as for each change. The old
// accelerator group leaves the window before w.accel lets go of it, and the new one is on the
// window before append_item fills it with keys.
void GtkShell::install_menu_bar(WinCtx& w) {
  if (w.menubar) gtk_widget_destroy(w.menubar);
  if (w.accel) gtk_window_remove_accel_group(w.window, w.accel.get());
  w.accel.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(w.window, w.accel.get());
  w.menubar = gtk_menu_bar_new();
  for (const auto& item : w.own_menu ? *w.own_menu : menu_items_)
    append_item(GTK_MENU_SHELL(w.menubar), item, w.accel.get(), w.window);
  gtk_box_pack_start(GTK_BOX(w.box), w.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menubar);
  // A closed menu leaves no pixels behind on a desktop that keeps none of covered windows.
  g_signal_connect(w.menubar, "deactivate",
                   G_CALLBACK(+[](GtkMenuShell*, gpointer) { redraw_own_windows(); }), nullptr);
}

// Builds one item, with its children by recursion, and appends it to `shell`. `accel` tells the
// two uses apart: a menu bar passes its group, a pop-up passes null. `window` is what a Minimize
// item acts on and must outlive the menu.
void GtkShell::append_item(GtkMenuShell* shell, const MenuItem& item, GtkAccelGroup* accel,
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
    // Handled here without the menu handler. No id is stored on the widget, so find_widget cannot
    // reach it either.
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
      // Set before "activate" is connected below, so an item that starts out checked sends no menu
      // event while the menu is being built.
      if (item.kind == MenuItemKind::Check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      // The handler needs its own copy: popup_menu returns while its menu is still open, and its
      // `items` are gone by the time the user picks one. The closure's destroy notify frees the
      // string.
      auto* id = new std::string(item.id);
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_menu_activate), id,
          +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
          GConnectFlags(0));
      g_object_set_data(G_OBJECT(widget), "kes-shell", this);
      g_object_set_data_full(G_OBJECT(widget), "kes-menu-id", g_strdup(item.id.c_str()), g_free);
      if (item.accelerator) {
        guint key = gdk_keyval_from_name(item.accelerator->keysym.c_str());
        // Translates our modifier bits one by one: kControl with kShift becomes GDK_CONTROL_MASK |
        // GDK_SHIFT_MASK. Alt is MOD1 to GDK.
        unsigned mods = 0;
        if (item.accelerator->modifiers & kControl) mods |= GDK_CONTROL_MASK;
        if (item.accelerator->modifiers & kShift) mods |= GDK_SHIFT_MASK;
        if (item.accelerator->modifiers & kAlt) mods |= GDK_MOD1_MASK;
        if (item.accelerator->modifiers & kSuper) mods |= GDK_SUPER_MASK;
        if (key == GDK_KEY_VoidSymbol || key == 0) {
          // A key the toolkit does not know: the item stays, without an accelerator.
        } else if (accel) {
          gtk_widget_add_accelerator(widget, "activate", accel, key, GdkModifierType(mods),
                                     GTK_ACCEL_VISIBLE);
        } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
                   child && GTK_IS_ACCEL_LABEL(child)) {
          // Pop-up menus show the key but do not install it: the menu bar's accelerator (or
          // the page's own key handling) already runs it, and a key must never fire twice.
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, GdkModifierType(mods));
        }
      }
      break;
    }
  }
  // Applies to every kind. A kind added to the enum needs a case above, or `widget` is still null
  // here.
  gtk_widget_set_sensitive(widget, item.enabled);
  gtk_menu_shell_append(shell, widget);
}

}  // namespace kes::platform::gtk

namespace kes::platform {

// The free functions here accept any Shell; one that is not a GtkShell gives an empty answer
// instead of an error.
std::vector<std::string> menu_bar_labels(Shell& shell, std::string_view window_label) {
  auto* gtk = dynamic_cast<gtk::GtkShell*>(&shell);
  if (!gtk) return {};
  return gtk->menu_bar_labels(window_label);
}

std::vector<ShownMessageBox> shown_message_boxes(Shell& shell) {
  auto* gtk = dynamic_cast<gtk::GtkShell*>(&shell);
  if (!gtk) return {};
  return gtk->shown_message_boxes();
}

// Reads an atomic counter, so unlike menu_bar_labels it does not wait for the main thread.
std::size_t shown_popup_menus(Shell& shell) {
  auto* gtk = dynamic_cast<gtk::GtkShell*>(&shell);
  return gtk ? gtk->shown_popup_menus() : 0;
}

}  // namespace kes::platform
