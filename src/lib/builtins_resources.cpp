// plugin:resources, plugin:image, plugin:menu and plugin:tray: what a page builds and then names
// by resource id. Ids count up from 1 per web view, shared by images, menus and tray icons; a
// page reaches only its own, and they go with its window.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "handler_image/orientation.h"
#include "lib/builtins.h"
#include "lib/builtins_internal.h"
#include "main_menus/main_menus.h"
#include "util/png.h"
#include "util/webp.h"

namespace kes::lib::builtin {
namespace {

// Carries out commands that create, read and change images, menus and tray icons held in one
// process-wide store. kResourceEntries leads a command to its handler, which parses arguments and
// works on the caller's view under the store's lock through with_view; the shell calls that result
// are queued and run once the lock is free. Menus and trays are kept as the page described them
// and translated to the platform's form when shown. Picks and tray clicks travel the other way, as
// events to a window. watch_shell must have run for tray clicks to arrive and closed windows to be
// cleaned up.
constexpr std::uintmax_t kMaxImageFileBytes = 64ull << 20;
// Marks shown item ids that belong to a page's menu: pick_id writes it and take_menu_pick tests
// for it, so both must use this one constant.
constexpr std::string_view kPickPrefix = "plugin:menu|";

// Pixels are four bytes each with no padding, so `rgba` holds width × height × 4 bytes; image_new
// refuses input that breaks this.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

// One node of a menu tree, in the page's terms rather than the shell's. A separator has no id of
// its own, which is why the id searches below skip entries with `separator` set.
struct MenuEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
  // Three states: empty is a plain item, while true and false both make a check item. shown_items
  // picks the kind by presence, not by value.
  std::optional<bool> checked;
  // Kept as the page's own text, so that items_json can hand it back unchanged; shown_items turns
  // it into a chord.
  std::optional<std::string> accelerator;
  std::optional<std::uint32_t> icon;
  // A non-empty list makes the entry a submenu when shown; with an empty list it is an ordinary
  // item that can be picked.
  std::vector<MenuEntry> items;
};

struct Menu {
  std::vector<MenuEntry> items;
  // The last number tried for an item without an id. It stays with the menu, so a later append
  // goes on counting instead of starting at 1 again.
  std::uint64_t next_id = 0;
  bool window_menu = false;  // shown as its window's menu bar
};

struct Tray {
  // The name the shell knows the icon by. The shell gets no view along with it, so it has to be
  // unique across the views in the store, not just within one.
  std::string id;
  // The window that created the tray. Click events go there, and the ids of its menu's items carry
  // this label.
  std::string window;
  std::string tooltip;
  std::string title;
  bool visible = true;
  // Icon and menu are held as resource ids, not pointers, and looked up again in tray_spec.
  // Closing the image or menu therefore leaves nothing dangling: the lookup fails and that part is
  // left out.
  std::optional<std::uint32_t> icon;
  std::optional<std::uint32_t> menu;
  bool show_menu_on_left_click = true;
  std::string temp_dir;
  bool icon_as_template = false;
};

using Resource = std::variant<Image, Menu, Tray>;

struct ViewResources {
  // The id handed out last. add raises it before use, so the first resource gets 1 and 0 names
  // nothing. Closing a resource does not lower it, so an old id does not come to mean a newer
  // resource.
  std::uint32_t last = 0;
  std::map<std::uint32_t, Resource> items;
};

// The mutex guards both the views and tray_seq. It is not recursive, so code that already holds
// it, such as a callback given to with_view, must not lock it again.
struct Store {
  std::mutex mutex;
  // Keyed by web view label. std::less<> lets forget_view look up a string_view without building a
  // string.
  std::map<std::string, ViewResources, std::less<>> views;
  std::uint64_t tray_seq = 0;
};

// Built on first use, which the language makes thread-safe; what is inside still needs the mutex.
Store& store() {
  static Store s;
  return s;
}

std::string invalid_rid(std::uint32_t rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

// Gives null both for an unknown id and for a resource of another type, so a tray's id passed to
// an image command is answered as invalid. Use the pointer only under the lock; adding other
// resources does not move it, as map nodes stay put, but erasing this one ends it.
template <class T>
T* find_resource(ViewResources& view, std::uint32_t rid) {
  auto it = view.items.find(rid);
  return it == view.items.end() ? nullptr : std::get_if<T>(&it->second);
}

// --- Menus as the shell shows them ---------------------------------------------------------

// A shown item carries its menu and window, so that a pick finds its way back to the page.
std::string pick_id(std::string_view window, std::uint32_t rid, std::string_view id) {
  return std::string(kPickPrefix) + std::string(window) + "|" + std::to_string(rid) + "|" +
         std::string(id);
}

// Builds a full copy for the shell, recursing into submenus with the same window and rid, so a
// pick at any depth names the top menu. The result shares nothing with the store and may outlive
// the lock.
std::vector<platform::MenuItem> shown_items(const std::vector<MenuEntry>& items,
                                            std::string_view window, std::uint32_t rid) {
  std::vector<platform::MenuItem> out;
  for (const auto& e : items) {
    if (e.separator) {
      out.push_back(platform::MenuItem::separator());
      continue;
    }
    platform::MenuItem m;
    // A submenu gets text, children and the enabled flag; its id, check mark and accelerator are
    // not passed on, since these are set only for items that can be picked.
    if (!e.items.empty()) {
      m = platform::MenuItem::submenu(e.text, shown_items(e.items, window, rid));
    } else {
      m.kind = e.checked ? platform::MenuItemKind::Check : platform::MenuItemKind::Action;
      m.id = pick_id(window, rid, e.id);
      m.text = e.text;
      m.checked = e.checked.value_or(false);
      if (e.accelerator) m.accelerator = main_menus::chord_of_text(*e.accelerator);
    }
    m.enabled = e.enabled;
    out.push_back(std::move(m));
  }
  return out;
}

// Writes the form read_items accepts, so a page can feed the answer back. An unset check mark or
// accelerator becomes null, which read_items passes over as it looks for a boolean or a string.
json::Value items_json(const std::vector<MenuEntry>& items) {
  json::Array out;
  for (const auto& e : items) {
    json::Object o;
    if (e.separator) {
      o.set("item", json::Value("Separator"));
    } else {
      o.set("id", json::Value(e.id));
      o.set("text", json::Value(e.text));
      o.set("enabled", json::Value(e.enabled));
      o.set("checked", e.checked ? json::Value(*e.checked) : json::Value());
      o.set("accelerator", e.accelerator ? json::Value(*e.accelerator) : json::Value());
      o.set("items", items_json(e.items));
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// Searches depth first, an entry before its children, and returns the first match. The pointer
// leads into the vector, so inserting or erasing items makes it unusable.
MenuEntry* find_item(std::vector<MenuEntry>& items, std::string_view id) {
  for (auto& e : items) {
    if (!e.separator && e.id == id) return &e;
    if (MenuEntry* inner = find_item(e.items, id)) return inner;
  }
  return nullptr;
}

// The same walk as find_item for a const list. read_items runs it on the menu and on the batch,
// because new items are not in the menu until the whole batch has been read.
bool id_taken(const std::vector<MenuEntry>& items, std::string_view id) {
  for (const auto& e : items)
    if ((!e.separator && e.id == id) || id_taken(e.items, id)) return true;
  return false;
}

// Reads items from the page's form; ids given twice (within the batch or against the menu) are
// refused, missing ones are numbered.
Result<std::vector<MenuEntry>> read_items(const json::Value& list, Menu& menu,
                                          std::vector<MenuEntry>& batch_seen,
                                          std::string_view command) {
  if (!list.is_array()) return fail(wrong_arg(command, "items", "a sequence"));
  std::vector<MenuEntry> out;
  for (const auto& v : list.as_array()) {
    if (!v.is_object()) return fail(wrong_arg(command, "items", "a sequence of menu items"));
    MenuEntry e;
    // A string under "item" marks a predefined entry. "Separator" is the one known; any other name
    // is refused rather than shown as an empty item.
    if (const json::Value* kind = v.find("item"); kind && kind->is_string()) {
      if (kind->as_string() != "Separator")
        return fail("invalid args `items` for command `" + std::string(command) +
                    "`: unknown item `" + kind->as_string() + "`");
      e.separator = true;
      out.push_back(std::move(e));
      continue;
    }
    const json::Value* text = v.find("text");
    if (!text || !text->is_string()) return fail(missing_arg(command, "text"));
    e.text = text->as_string();
    if (const json::Value* id = v.find("id"); id && id->is_string()) {
      e.id = id->as_string();
    } else {
      // Numbers already used as ids are stepped over: with "1" in the menu and next_id 0, the loop
      // tries "1", then settles on "2".
      do e.id = std::to_string(++menu.next_id);
      while (id_taken(menu.items, e.id) || id_taken(batch_seen, e.id));
    }
    // Order within the batch counts. In a new menu, an item without an id takes "1", so a later
    // item that asks for "1" is refused as a duplicate.
    if (id_taken(menu.items, e.id) || id_taken(batch_seen, e.id))
      return fail("duplicate menu item id `" + e.id + "`");
    if (const json::Value* b = v.find("enabled"); b && b->is_bool()) e.enabled = b->as_bool();
    if (const json::Value* b = v.find("checked"); b && b->is_bool()) e.checked = b->as_bool();
    if (const json::Value* a = v.find("accelerator"); a && a->is_string())
      e.accelerator = a->as_string();
    // Recorded before the children are read, so a child cannot repeat its parent's id. The list is
    // flat: nested calls add to the same one, which makes ids unique across the whole tree. Only
    // the id matters here, hence the bare entry.
    batch_seen.push_back(MenuEntry{false, e.id, {}, true, {}, {}, {}, {}});
    if (const json::Value* sub = v.find("items"); sub && !sub->is_null()) {
      auto children = read_items(*sub, menu, batch_seen, command);
      if (!children) return fail(children.error());
      e.items = std::move(*children);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Turns a platform item into a stored one, the reverse of shown_items.
MenuEntry entry_of(const platform::MenuItem& m) {
  MenuEntry e;
  e.separator = m.kind == platform::MenuItemKind::Separator;
  // Submenus are given an id made from their text, such as "submenu:File", so that the page has
  // something to address them by; other kinds keep theirs.
  e.id = m.kind == platform::MenuItemKind::Submenu ? "submenu:" + m.text : m.id;
  e.text = m.text;
  e.enabled = m.enabled;
  if (m.kind == platform::MenuItemKind::Check) e.checked = m.checked;
  for (const auto& child : m.children) e.items.push_back(entry_of(child));
  return e;
}

// --- What a handler works on ------------------------------------------------------------------

// Runs `f` on the caller's resources under the store's lock; shell calls it collects run after.
struct Deferred {
  // Steps run in the order added, after the lock is released. They must capture copies, not
  // references into the view, as another call may have changed or erased the resource by then.
  std::vector<std::function<void()>> after;
};

// The lock covers `f` alone. Shell calls wait until after it because on_tray_click and forget_view
// lock the same mutex, and a shell call that led back to them would otherwise block on itself. A
// view seen for the first time gets an empty entry here.
template <class F>
void with_view(const Call& c, F&& f) {
  Deferred later;
  {
    std::lock_guard lock(store().mutex);
    f(store().views[c.webview], later);
  }
  for (auto& step : later.after) step();
}

Result<std::uint32_t> rid_arg(const Call& c, std::string_view key = "rid") {
  return c.args.u32(key);
}

// Takes the resource over and returns its new id. Needs the store's lock, which callers have
// through with_view.
std::uint32_t add(ViewResources& view, Resource r) {
  const std::uint32_t rid = ++view.last;
  view.items.emplace(rid, std::move(r));
  return rid;
}

// The shell calls that show a menu anew wherever it stands: its window's menu bar, tray icons.
void refresh_menu(const Call& c, ViewResources& view, std::uint32_t rid, Deferred& later);

// Resolves the tray's ids into a self-contained description with copied pixels and menu items. An
// id that no longer names a resource of the right type is left out, so the tray is still shown,
// without that icon or menu.
platform::TrayIcon tray_spec(const ViewResources& view, const Tray& t) {
  platform::TrayIcon spec;
  spec.id = t.id;
  spec.tooltip = t.tooltip;
  spec.title = t.title;
  spec.visible = t.visible;
  spec.menu_on_left_click = t.show_menu_on_left_click;
  if (t.icon)
    if (auto it = view.items.find(*t.icon); it != view.items.end())
      if (const auto* img = std::get_if<Image>(&it->second))
        spec.icon = platform::RgbaImage{img->width, img->height, img->rgba};
  if (t.menu)
    if (auto it = view.items.find(*t.menu); it != view.items.end())
      if (const auto* m = std::get_if<Menu>(&it->second))
        spec.menu = shown_items(m->items, t.window, *t.menu);
  return spec;
}

// Call it under the lock, after the change. The items and tray descriptions are copied at that
// moment, so what the deferred calls show is the state this edit left behind.
void refresh_menu(const Call& c, ViewResources& view, std::uint32_t rid, Deferred& later) {
  Menu* menu = find_resource<Menu>(view, rid);
  if (!menu) return;
  platform::Shell* shell = &c.shell;
  if (menu->window_menu) {
    auto items = shown_items(menu->items, c.window, rid);
    later.after.push_back([shell, window = c.window, items = std::move(items)]() mutable {
      kes::ignore(shell->set_window_menu(window, std::move(items)),
                  "a window closed meanwhile has no menu to set");
    });
  }
  // A tray without a menu has an empty optional, which never equals a rid. Each tray showing the
  // menu gets its whole description sent, since set_tray_icon takes the icon as one piece.
  for (const auto& [_, r] : view.items)
    if (const auto* t = std::get_if<Tray>(&r); t && t->menu == rid)
      later.after.push_back([shell, spec = tray_spec(view, *t)]() mutable {
        kes::ignore(shell->set_tray_icon(std::move(spec)),
                    "without a tray the icon is not shown; the page keeps working");
      });
}

// --- plugin:resources ------------------------------------------------------------------------

void close_resource(const Call& c) {
  auto rid = rid_arg(c);
  if (!rid) return c.error(rid.error());
  std::optional<std::string> error;
  with_view(c, [&](ViewResources& view, Deferred& later) {
    auto it = view.items.find(*rid);
    if (it == view.items.end()) {
      error = invalid_rid(*rid);
      return;
    }
    platform::Shell* shell = &c.shell;
    // The checks for what the shell shows come before the erase, because `m` and `t` point into
    // the entry. The tray's id is copied into the step for the same reason.
    if (const auto* m = std::get_if<Menu>(&it->second); m && m->window_menu)
      later.after.push_back([shell, window = c.window] {
        kes::ignore(shell->set_window_menu(window, std::nullopt),
                    "a window closed meanwhile has no menu to remove");
      });
    if (const auto* t = std::get_if<Tray>(&it->second))
      later.after.push_back([shell, id = t->id] {
        kes::ignore(shell->remove_tray_icon(id), "an icon already gone needs no removing");
      });
    view.items.erase(it);
  });
  if (error) return c.error(*error);
  c.value(json::Value());
}

// --- plugin:image ----------------------------------------------------------------------------

Result<std::string> byte_array(const Call& c, std::string_view key) {
  auto list = c.args.array(key);
  if (!list) return fail(list.error());
  std::string out;
  out.reserve((*list)->size());
  for (const auto& v : **list) {
    if (!v.is_number()) return fail(wrong_arg(c.args.command(), key, "a sequence of bytes"));
    const double d = v.as_f64();
    // The range test comes first so that the cast to int is defined; written as a negation, it
    // also refuses NaN. The cast then catches fractions: 127.5 becomes 127, which differs, while
    // 127 passes.
    if (!(d >= 0 && d <= 255) || static_cast<double>(static_cast<int>(d)) != d)
      return fail(wrong_arg(c.args.command(), key, "a sequence of bytes"));
    out.push_back(static_cast<char>(static_cast<unsigned char>(d)));
  }
  return out;
}

// A WebP's or PNG's EXIF orientation turns the pixels upright, as the toolkit does for JPEG, so an
// edit and a save work on the picture the viewer shows (the saved file carries no tag).
Image upright(std::string_view bytes, Image image) {
  handler_image::apply_orientation(handler_image::exif_orientation(bytes), image.width,
                                   image.height, image.rgba);
  return image;
}

// PNG and WebP here; JPEG, GIF and BMP through the toolkit's image library, so a picture opens
// in the editor in the formats the viewer shows.
Result<Image> decode_picture(std::string_view bytes) {
  if (webp::is_webp(bytes)) {
    auto pixels = webp::decode_rgba(bytes);
    if (!pixels) return fail("invalid image: " + pixels.error());
    return upright(bytes, Image{pixels->width, pixels->height,
                                std::string(pixels->rgba.begin(), pixels->rgba.end())});
  }
  if (!png::is_png(bytes)) {
    auto pixels = platform::shell().decode_picture(bytes);
    if (!pixels) return fail(std::move(pixels).error());
    return Image{pixels->width, pixels->height, std::move(pixels->rgba)};
  }
  auto pixels = png::decode_rgba(bytes);
  if (!pixels) return fail("invalid image: " + pixels.error());
  return upright(bytes, Image{pixels->width, pixels->height,
                              std::string(pixels->rgba.begin(), pixels->rgba.end())});
}

// Shared end of the image commands. Decoding is done by the time this runs, so the lock is held
// just long enough to move the pixels in. A decoding error is answered without using up an id.
void reply_new(const Call& c, Result<Image> image) {
  if (!image) return c.error(image.error());
  std::uint32_t rid = 0;
  with_view(c, [&](ViewResources& view, Deferred&) { rid = add(view, std::move(*image)); });
  c.value(json::Value(static_cast<std::uint64_t>(rid)));
}

void image_new(const Call& c) {
  auto rgba = byte_array(c, "rgba");
  if (!rgba) return c.error(rgba.error());
  auto width = c.args.u32("width");
  if (!width) return c.error(width.error());
  auto height = c.args.u32("height");
  if (!height) return c.error(height.error());
  // Widened to 64 bits before multiplying: 65536 × 65536 would wrap to 0 in 32 bits. A 2 × 3 image
  // must come with 24 bytes.
  if (std::uint64_t(*width) * *height * 4 != rgba->size())
    return c.error("invalid args `rgba` for command `" + c.args.command() +
                   "`: the length must be width × height × 4");
  reply_new(c, Image{*width, *height, std::move(*rgba)});
}

void image_from_bytes(const Call& c) {
  auto bytes = byte_array(c, "bytes");
  if (!bytes) return c.error(bytes.error());
  reply_new(c, decode_picture(*bytes));
}

void image_from_path(const Call& c) {
  auto path = c.args.text("path");
  if (!path) return c.error(path.error());
  std::error_code ec;
  // Asked before opening, so that a file over the limit is never read into memory. A missing file
  // is reported here as well, through `ec`.
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) return c.error("failed to read image " + *path + ": " + ec.message());
  if (size > kMaxImageFileBytes) return c.error("the image file is larger than 64 MiB");
  std::ifstream in(*path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that could not be opened has its fail bit set without end of file, and is caught
  // here.
  if (!in && !in.eof()) return c.error("failed to read image " + *path);
  reply_new(c, decode_picture(bytes));
}

// `answer` runs under the lock and must return a value of its own, since the image may be closed
// as soon as the lock is released.
template <class F>
void with_image(const Call& c, F&& answer) {
  auto rid = rid_arg(c);
  if (!rid) return c.error(rid.error());
  std::optional<json::Value> out;
  with_view(c, [&](ViewResources& view, Deferred&) {
    if (const Image* img = find_resource<Image>(view, *rid)) out = answer(*img);
  });
  if (!out) return c.error(invalid_rid(*rid));
  c.value(std::move(*out));
}

// --- plugin:menu -----------------------------------------------------------------------------

// Runs `edit` on the caller's menu `rid`, then shows the menu anew where it stands.
template <class F>
void edit_menu(const Call& c, F&& edit) {
  auto rid = rid_arg(c);
  if (!rid) return c.error(rid.error());
  Result<json::Value> out = fail(invalid_rid(*rid));
  with_view(c, [&](ViewResources& view, Deferred& later) {
    Menu* menu = find_resource<Menu>(view, *rid);
    if (!menu) return;
    out = edit(*menu, view);
    if (out) refresh_menu(c, view, *rid, later);
  });
  if (!out) return c.error(out.error());
  c.value(std::move(*out));
}

// The items are read into a local menu before the lock is taken, so bad input leaves no resource
// behind. Without items the menu starts empty.
void menu_new(const Call& c) {
  Menu menu;
  if (const json::Value* items = c.args.find("items")) {
    std::vector<MenuEntry> seen;
    auto read = read_items(*items, menu, seen, c.args.command());
    if (!read) return c.error(read.error());
    menu.items = std::move(*read);
  }
  std::uint32_t rid = 0;
  with_view(c, [&](ViewResources& view, Deferred&) { rid = add(view, std::move(menu)); });
  c.value(json::Value(static_cast<std::uint64_t>(rid)));
}

// Makes the page a copy of the application's menu bar, which it can then edit on its own. When
// shown, the items get this menu's pick ids, so picks go to the page as events.
void menu_create_default(const Call& c) {
  Menu menu;
  for (const auto& m : main_menus::menu_bar_items(app::app_state(), true))
    menu.items.push_back(entry_of(m));
  std::uint32_t rid = 0;
  with_view(c, [&](ViewResources& view, Deferred&) { rid = add(view, std::move(menu)); });
  c.value(json::Value(static_cast<std::uint64_t>(rid)));
}

enum class Place { Append, Prepend, Insert };

void menu_add(const Call& c, Place place) {
  const json::Value* items = c.args.find("items");
  if (!items) return c.error(missing_arg(c.args.command(), "items"));
  std::optional<std::uint32_t> position;
  // A position is read, and required, for Insert alone; otherwise it stays empty and the place
  // decides.
  if (place == Place::Insert) {
    auto p = c.args.u32("position");
    if (!p) return c.error(p.error());
    position = *p;
  }
  edit_menu(c, [&](Menu& menu, ViewResources&) -> Result<json::Value> {
    std::vector<MenuEntry> seen;
    // A single item stands for a list of one.
    json::Value list = items->is_array() ? *items : json::Value(json::Array{*items});
    // The whole batch is read before anything is inserted, so one bad item leaves the menu's items
    // as they were.
    auto read = read_items(list, menu, seen, c.args.command());
    if (!read) return fail(read.error());
    std::size_t at = place == Place::Append ? menu.items.size() : 0;
    // A position past the end is clamped: 10 in a menu of three items inserts at 3, the same as
    // appending.
    if (position) at = std::min<std::size_t>(*position, menu.items.size());
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at),
                      std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
    return json::Value();
  });
}

// Searches in the same order as find_item and removes the first match together with its children.
// It returns right after the erase, which invalidates the iterator.
bool remove_item(std::vector<MenuEntry>& items, std::string_view id) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!it->separator && it->id == id) {
      items.erase(it);
      return true;
    }
    if (remove_item(it->items, id)) return true;
  }
  return false;
}

std::string no_item(std::string_view id) {
  return "menu item `" + std::string(id) + "` not found";
}

// Runs `f` on the item `id` of the caller's menu `rid`.
template <class F>
void with_item(const Call& c, F&& f) {
  auto id = c.args.text("id");
  if (!id) return c.error(id.error());
  edit_menu(c, [&](Menu& menu, ViewResources& view) -> Result<json::Value> {
    MenuEntry* item = find_item(menu.items, *id);
    if (!item) return fail(no_item(*id));
    return f(*item, view);
  });
}

void set_item_flag(const Call& c, bool checked) {
  auto value = c.args.boolean("value");
  if (!value) return c.error(value.error());
  with_item(c, [&](MenuEntry& item, ViewResources&) -> Result<json::Value> {
    // Setting the mark, even to false, gives the item a value in `checked`, so a plain item is
    // shown as a check item from then on.
    if (checked)
      item.checked = *value;
    else
      item.enabled = *value;
    return json::Value();
  });
}

// The items are copied under the lock and the shell is asked afterwards, without it. A pick comes
// back later through take_menu_pick, by the ids in the copy.
void menu_popup(const Call& c) {
  auto rid = rid_arg(c);
  if (!rid) return c.error(rid.error());
  std::optional<std::vector<platform::MenuItem>> items;
  with_view(c, [&](ViewResources& view, Deferred&) {
    if (const Menu* m = find_resource<Menu>(view, *rid))
      items = shown_items(m->items, c.window, *rid);
  });
  if (!items) return c.error(invalid_rid(*rid));
  auto g = c.shell.window_geometry(c.window);
  if (!g) return c.error(g.error());
  // A scale that is zero or negative counts as 1, so the divisions below stay defined.
  const double scale = g->scale_factor > 0 ? g->scale_factor : 1.0;
  platform::Point at;
  if (const json::Value* p = c.args.find("at")) {
    const json::Value* x = p->is_object() ? p->find("x") : nullptr;
    const json::Value* y = p->is_object() ? p->find("y") : nullptr;
    if (!x || !y || !x->is_number() || !y->is_number())
      return c.error(wrong_arg(c.args.command(), "at", "a position {x, y}"));
    // The page's position is divided by the scale: x = 300 at scale 2 becomes 150.
    at = {x->as_f64() / scale, y->as_f64() / scale};
  } else if (auto pointer = c.shell.pointer_position()) {
    // Without a position the menu opens at the pointer, made relative to the window's content. A
    // pointer at x = 1000 with scale 2 and content starting at 200 gives 1000 / 2 - 200 = 300. If
    // the pointer is unknown too, `at` keeps its default.
    at = {pointer->x / scale - g->inner_position.x, pointer->y / scale - g->inner_position.y};
  }
  c.done(c.shell.popup_menu(c.window, std::move(*items), at));
}

void menu_set_as_window_menu(const Call& c) {
  edit_menu(c, [&](Menu& menu, ViewResources& view) -> Result<json::Value> {
    // One menu bar per window: the one shown before steps back.
    for (auto& [_, r] : view.items)
      if (auto* other = std::get_if<Menu>(&r)) other->window_menu = false;
    menu.window_menu = true;
    return json::Value();
  });
}

// --- plugin:tray -----------------------------------------------------------------------------

Tray* find_tray_by_id(ViewResources& view, std::string_view id, std::uint32_t* rid = nullptr) {
  for (auto& [r, res] : view.items)
    if (auto* t = std::get_if<Tray>(&res); t && t->id == id) {
      if (rid) *rid = r;
      return t;
    }
  return nullptr;
}

// Looks through the views of all pages, as the shell tells icons apart by id alone. It does not
// lock, so call it with the store's mutex held.
bool tray_id_in_use(std::string_view id) {
  for (auto& [_, view] : store().views)
    if (find_tray_by_id(view, id)) return true;
  return false;
}

// An optional resource argument: absent or null is none; a rid must name a resource of `T`.
template <class T>
Result<std::optional<std::uint32_t>> optional_rid(const Call& c, ViewResources& view,
                                                  std::string_view key) {
  if (!c.args.find(key)) return std::optional<std::uint32_t>{};
  auto r = c.args.u32(key);
  if (!r) return fail(r.error());
  if (!find_resource<T>(view, *r)) return fail(invalid_rid(*r));
  return std::optional<std::uint32_t>{*r};
}

// The description is built now, under the lock, and moved into the deferred step, so the tray
// itself may be moved or erased before the step runs.
void show_tray(const Call& c, ViewResources& view, const Tray& t, Deferred& later) {
  later.after.push_back([shell = &c.shell, spec = tray_spec(view, t)]() mutable {
    kes::ignore(shell->set_tray_icon(std::move(spec)),
                "without a tray the icon is not shown; the page keeps working");
  });
}

// Answers with the pair [rid, id], as the page may not have chosen the id itself. Checks come
// first: a failure returns before anything is queued or stored.
void tray_new(const Call& c) {
  Result<json::Value> out = json::Value();
  with_view(c, [&](ViewResources& view, Deferred& later) {
    Tray t;
    t.window = c.window;
    if (auto id = c.args.optional_text("id")) {
      if (tray_id_in_use(*id)) {
        out = fail("tray id `" + *id + "` is in use");
        return;
      }
      t.id = *id;
    } else {
      // The counter is shared by all views and steps over ids that pages chose themselves: if
      // "tray-1" is in use, the next try is "tray-2".
      do t.id = "tray-" + std::to_string(++store().tray_seq);
      while (tray_id_in_use(t.id));
    }
    t.tooltip = c.args.optional_text("tooltip").value_or("");
    t.title = c.args.optional_text("title").value_or("");
    auto icon = optional_rid<Image>(c, view, "icon");
    auto menu = optional_rid<Menu>(c, view, "menu");
    if (!icon || !menu) {
      out = fail(!icon ? icon.error() : menu.error());
      return;
    }
    t.icon = *icon;
    t.menu = *menu;
    if (const json::Value* b = c.args.find("showMenuOnLeftClick"); b && b->is_bool())
      t.show_menu_on_left_click = b->as_bool();
    show_tray(c, view, t, later);
    // The pair takes its copy of the id before the tray is moved into the store, which leaves `t`
    // without a reliable value. The rid is known only after that, so a 0 holds its place until
    // then.
    json::Array pair;
    pair.emplace_back(static_cast<std::uint64_t>(0));
    pair.emplace_back(t.id);
    const std::uint32_t rid = add(view, std::move(t));
    pair[0] = json::Value(static_cast<std::uint64_t>(rid));
    out = json::Value(std::move(pair));
  });
  if (!out) return c.error(out.error());
  c.value(std::move(*out));
}

// Runs `edit` on the caller's tray `rid`, then shows it anew.
template <class F>
void edit_tray(const Call& c, F&& edit) {
  auto rid = rid_arg(c);
  if (!rid) return c.error(rid.error());
  Result<void> out = fail(invalid_rid(*rid));
  with_view(c, [&](ViewResources& view, Deferred& later) {
    Tray* t = find_resource<Tray>(view, *rid);
    if (!t) return;
    out = edit(*t, view);
    if (out) show_tray(c, view, *t, later);
  });
  c.done(out);
}

// The field is a template argument, so one body serves the tooltip and the title. An absent text
// clears the field.
template <std::string Tray::*Field>
void set_tray_text(const Call& c, std::string_view key) {
  std::string value = c.args.optional_text(key).value_or("");
  edit_tray(c, [&](Tray& t, ViewResources&) -> Result<void> {
    t.*Field = value;
    return {};
  });
}

template <bool Tray::*Field>
void set_tray_flag(const Call& c, std::string_view key) {
  auto value = c.args.boolean(key);
  if (!value) return c.error(value.error());
  edit_tray(c, [&](Tray& t, ViewResources&) -> Result<void> {
    t.*Field = *value;
    return {};
  });
}

template <class T, std::optional<std::uint32_t> Tray::*Field>
void set_tray_rid(const Call& c, std::string_view key) {
  edit_tray(c, [&](Tray& t, ViewResources& view) -> Result<void> {
    auto r = optional_rid<T>(c, view, key);
    if (!r) return fail(r.error());
    t.*Field = *r;
    return {};
  });
}

// Looks in the caller's view only, so a tray of another page gives null, although its id cannot be
// used for a new one.
void tray_get_by_id(const Call& c) {
  auto id = c.args.text("id");
  if (!id) return c.error(id.error());
  std::optional<std::uint32_t> found;
  with_view(c, [&](ViewResources& view, Deferred&) {
    std::uint32_t rid = 0;
    if (find_tray_by_id(view, *id, &rid)) found = rid;
  });
  c.value(found ? json::Value(static_cast<std::uint64_t>(*found)) : json::Value());
}

// Answers false, not an error, when the caller has no such tray. The icon's id for the shell comes
// from the argument, so nothing is needed from the tray once it is erased.
void tray_remove_by_id(const Call& c) {
  auto id = c.args.text("id");
  if (!id) return c.error(id.error());
  bool removed = false;
  with_view(c, [&](ViewResources& view, Deferred& later) {
    std::uint32_t rid = 0;
    if (!find_tray_by_id(view, *id, &rid)) return;
    view.items.erase(rid);
    removed = true;
    later.after.push_back([shell = &c.shell, id = *id] {
      kes::ignore(shell->remove_tray_icon(id), "an icon already gone needs no removing");
    });
  });
  c.value(json::Value(removed));
}

void tray_set_temp_dir(const Call& c) {
  std::string path = c.args.optional_text("path").value_or("");
  // An empty or absent path is let through and clears the field; any other must start with a
  // slash.
  if (!path.empty() && path.front() != '/')
    return c.error("invalid args `path` for command `" + c.args.command() +
                   "`: not an absolute folder: " + path);
  edit_tray(c, [&](Tray& t, ViewResources&) -> Result<void> {
    t.temp_dir = path;
    return {};
  });
}

void tray_set_icon_with_template(const Call& c) {
  auto as_template = c.args.boolean("asTemplate");
  if (!as_template) return c.error(as_template.error());
  // Both fields change in a single edit, so the icon is sent to the shell once, and a bad icon id
  // changes neither.
  edit_tray(c, [&](Tray& t, ViewResources& view) -> Result<void> {
    auto r = optional_rid<Image>(c, view, "icon");
    if (!r) return fail(r.error());
    t.icon = *r;
    t.icon_as_template = *as_template;
    return {};
  });
}

// Called by the shell with nothing but the icon's id, so the search covers all views. The window
// is copied out under the lock, and the event is emitted after it is released. A click on a tray
// removed meanwhile is dropped.
void on_tray_click(std::string_view id, platform::TrayClick click, int button) {
  std::optional<std::string> window;
  {
    std::lock_guard lock(store().mutex);
    for (auto& [_, view] : store().views)
      if (Tray* t = find_tray_by_id(view, id)) window = t->window;
  }
  if (!window) return;
  json::Object payload;
  payload.set("id", json::Value(id));
  payload.set("kind",
              json::Value(click == platform::TrayClick::DoubleClick ? "double-click" : "click"));
  payload.set("button", json::Value(static_cast<std::int64_t>(button)));
  events::emit("tray://event", events::Target::window(*window), json::Value(std::move(payload)));
}

// A window's web view goes with it, and so do its resources and tray icons.
void forget_view(platform::Shell& shell, std::string_view label) {
  std::vector<std::string> trays;
  {
    std::lock_guard lock(store().mutex);
    auto it = store().views.find(label);
    if (it == store().views.end()) return;
    for (const auto& [_, r] : it->second.items)
      if (const auto* t = std::get_if<Tray>(&r)) trays.push_back(t->id);
    store().views.erase(it);
  }
  for (const auto& id : trays)
    kes::ignore(shell.remove_tray_icon(id), "an icon already gone needs no removing");
}

// Maps the command names to handlers. Short commands are written in place as lambdas without
// captures; commands that differ only in a field or place share a handler and pass it that choice.
constexpr Entry kResourceEntries[] = {
    {"resources|close", close_resource},
    {"image|new", image_new},
    {"image|from_bytes", image_from_bytes},
    {"image|from_path", image_from_path},
    {"image|rgba",
     [](const Call& c) {
       with_image(c, [](const Image& img) {
         json::Array out;
         out.reserve(img.rgba.size());
         // Read as unsigned char because plain char may be signed: the byte 255 would otherwise
         // come out as -1 and turn into a huge number when widened.
         for (unsigned char b : img.rgba) out.emplace_back(static_cast<std::uint64_t>(b));
         return json::Value(std::move(out));
       });
     }},
    {"image|size",
     [](const Call& c) {
       with_image(c, [](const Image& img) {
         json::Object o;
         o.set("width", json::Value(static_cast<std::uint64_t>(img.width)));
         o.set("height", json::Value(static_cast<std::uint64_t>(img.height)));
         return json::Value(std::move(o));
       });
     }},
    {"menu|new", menu_new},
    {"menu|create_default", menu_create_default},
    {"menu|append", [](const Call& c) { menu_add(c, Place::Append); }},
    {"menu|prepend", [](const Call& c) { menu_add(c, Place::Prepend); }},
    {"menu|insert", [](const Call& c) { menu_add(c, Place::Insert); }},
    {"menu|remove",
     [](const Call& c) {
       auto id = c.args.text("id");
       if (!id) return c.error(id.error());
       edit_menu(c, [&](Menu& menu, ViewResources&) -> Result<json::Value> {
         if (!remove_item(menu.items, *id)) return fail(no_item(*id));
         return json::Value();
       });
     }},
    {"menu|remove_at",
     [](const Call& c) {
       auto position = c.args.u32("position");
       if (!position) return c.error(position.error());
       edit_menu(c, [&](Menu& menu, ViewResources&) -> Result<json::Value> {
         // Unlike insertion, which clamps, removal refuses a position past the last item: with
         // three items 2 is the highest allowed, and erasing at the end would be undefined.
         if (*position >= menu.items.size())
           return fail("menu position " + std::to_string(*position) + " is out of range");
         menu.items.erase(menu.items.begin() + *position);
         return json::Value();
       });
     }},
    {"menu|items",
     [](const Call& c) {
       edit_menu(c, [](Menu& menu, ViewResources&) -> Result<json::Value> {
         return items_json(menu.items);
       });
     }},
    {"menu|get",
     [](const Call& c) {
       with_item(c, [](MenuEntry& item, ViewResources&) -> Result<json::Value> {
         // Wraps the item in a list of one to reuse items_json, then takes out the single object,
         // so the answer has the same form as in menu|items.
         return items_json({item}).as_array().front();
       });
     }},
    {"menu|text",
     [](const Call& c) {
       with_item(c, [](MenuEntry& item, ViewResources&) -> Result<json::Value> {
         return json::Value(item.text);
       });
     }},
    {"menu|set_text",
     [](const Call& c) {
       auto text = c.args.text("text");
       if (!text) return c.error(text.error());
       with_item(c, [&](MenuEntry& item, ViewResources&) -> Result<json::Value> {
         item.text = *text;
         return json::Value();
       });
     }},
    {"menu|is_enabled",
     [](const Call& c) {
       with_item(c, [](MenuEntry& item, ViewResources&) -> Result<json::Value> {
         return json::Value(item.enabled);
       });
     }},
    {"menu|set_enabled", [](const Call& c) { set_item_flag(c, false); }},
    {"menu|is_checked",
     [](const Call& c) {
       with_item(c, [](MenuEntry& item, ViewResources&) -> Result<json::Value> {
         // Null tells the page that the item has no check mark at all, as opposed to an unticked
         // one.
         return item.checked ? json::Value(*item.checked) : json::Value();
       });
     }},
    {"menu|set_checked", [](const Call& c) { set_item_flag(c, true); }},
    {"menu|set_accelerator",
     [](const Call& c) {
       // An absent text is passed on as empty and removes the accelerator.
       std::optional<std::string> accelerator = c.args.optional_text("accelerator");
       with_item(c, [&](MenuEntry& item, ViewResources&) -> Result<json::Value> {
         item.accelerator = accelerator;
         return json::Value();
       });
     }},
    {"menu|set_icon",
     [](const Call& c) {
       std::optional<std::uint32_t> icon;
       if (c.args.find("icon")) {
         auto r = c.args.u32("icon");
         if (!r) return c.error(r.error());
         icon = *r;
       }
       with_item(c, [&](MenuEntry& item, ViewResources& view) -> Result<json::Value> {
         // The type of the id is checked here, not where it is parsed, because the view can be
         // read only under the lock that with_item holds.
         if (icon && !find_resource<Image>(view, *icon)) return fail(invalid_rid(*icon));
         item.icon = icon;
         return json::Value();
       });
     }},
    {"menu|popup", menu_popup},
    {"menu|set_as_window_menu", menu_set_as_window_menu},
    // This platform has no application-wide menu.
    {"menu|set_as_app_menu", [](const Call& c) { c.value(json::Value()); }},
    {"menu|set_as_windows_menu_for_nsapp", [](const Call& c) { c.value(json::Value()); }},
    {"menu|set_as_help_menu_for_nsapp", [](const Call& c) { c.value(json::Value()); }},
    {"tray|new", tray_new},
    {"tray|get_by_id", tray_get_by_id},
    {"tray|remove_by_id", tray_remove_by_id},
    {"tray|set_icon", [](const Call& c) { set_tray_rid<Image, &Tray::icon>(c, "icon"); }},
    {"tray|set_menu", [](const Call& c) { set_tray_rid<Menu, &Tray::menu>(c, "menu"); }},
    {"tray|set_tooltip", [](const Call& c) { set_tray_text<&Tray::tooltip>(c, "tooltip"); }},
    {"tray|set_title", [](const Call& c) { set_tray_text<&Tray::title>(c, "title"); }},
    {"tray|set_visible", [](const Call& c) { set_tray_flag<&Tray::visible>(c, "visible"); }},
    {"tray|set_temp_dir_path", tray_set_temp_dir},
    {"tray|set_icon_as_template",
     [](const Call& c) { set_tray_flag<&Tray::icon_as_template>(c, "asTemplate"); }},
    {"tray|set_icon_with_as_template", tray_set_icon_with_template},
    {"tray|set_show_menu_on_left_click",
     [](const Call& c) { set_tray_flag<&Tray::show_menu_on_left_click>(c, "onLeft"); }},
};

}  // namespace

// Hands an image's raw pixels to the page as a response body, without the JSON number list that
// image|rgba builds. Nothing is returned for paths outside the prefix, which leaves them to the
// caller.
std::optional<platform::SchemeResponse> serve_image_pixels(const platform::SchemeRequest& request) {
  if (!request.path.starts_with(kImagePixelsPath)) return std::nullopt;
  const std::string_view id = std::string_view(request.path).substr(kImagePixelsPath.size());
  std::uint32_t rid = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), rid);
  platform::SchemeResponse res;
  // Ids start again at 1 when a view with the same label is made anew, so a cached answer could
  // show an earlier picture. Set before the lookup, so the 404 carries it too.
  res.headers.push_back({"Cache-Control", "no-store"});
  // Held until the return, because `img` points into the store until its pixels are copied into
  // the body.
  std::lock_guard lock(store().mutex);
  auto view = store().views.find(request.webview_label);
  // The number must take up the whole rest of the path: "12" is accepted, "12x" and an empty rest
  // are not. The view is found with find rather than [], so a request from an unknown view adds no
  // entry.
  const Image* img = ec == std::errc() && end == id.data() + id.size() &&
                             !request.webview_label.empty() && view != store().views.end()
                         ? find_resource<Image>(view->second, rid)
                         : nullptr;
  if (!img) {
    res.status = 404;
    res.body = invalid_rid(rid);
    return res;
  }
  res.mime = "application/octet-stream";
  // The body is bare RGBA without a header of its own, so the size the page needs to read it
  // travels in these two fields.
  res.headers.push_back({"X-Image-Width", std::to_string(img->width)});
  res.headers.push_back({"X-Image-Height", std::to_string(img->height)});
  res.body = img->rgba;
  return res;
}

std::span<const Entry> resource_entries() {
  return kResourceEntries;
}

// Connects the store to the shell: window closings go to forget_view and tray clicks to
// on_tray_click. The observer keeps a plain pointer, so the shell must live as long as it can call
// the observer.
void watch_shell(platform::Shell& shell) {
  platform::Shell* s = &shell;
  shell.add_window_destroyed_observer([s](std::string_view label) { forget_view(*s, label); });
  shell.set_tray_handler(&on_tray_click);
}

// Returns whether the pick belongs to a page's menu, so the caller can treat other ids itself. An
// id with the prefix but too few bars still counts as taken, and no event is sent.
bool take_menu_pick(std::string_view id) {
  if (!id.starts_with(kPickPrefix)) return false;
  std::string_view rest = id.substr(kPickPrefix.size());
  const std::size_t first = rest.find('|');
  if (first == std::string_view::npos) return true;
  // For "main|3|quit" the bars are at 4 and 6, which gives the window "main", the rid "3" and the
  // id "quit". Bars after the second stay part of the id.
  const std::size_t second = rest.find('|', first + 1);
  if (second == std::string_view::npos) return true;
  const std::string window(rest.substr(0, first));
  const std::string_view rid_text = rest.substr(first + 1, second - first - 1);
  // Stays 0 if the text is not a number, and no resource has that id.
  std::uint64_t rid = 0;
  std::from_chars(rid_text.data(), rid_text.data() + rid_text.size(), rid);
  json::Object payload;
  payload.set("menu", json::Value(rid));
  payload.set("id", json::Value(rest.substr(second + 1)));
  events::emit("menu://item", events::Target::window(window), json::Value(std::move(payload)));
  return true;
}

}  // namespace kes::lib::builtin
