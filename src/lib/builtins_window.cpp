// plugin:window and plugin:webview: a page's window manages and describes itself, and its own web
// view. Lengths and positions cross as physical pixels of the window's screen.
#include <algorithm>
#include <string>
#include <utility>

#include "lib/builtins_internal.h"

namespace kes::lib::builtin {
namespace {

// A scale that is zero, negative or not a number becomes 1.0, which lets set_position divide by
// the result.
double scale_of(const platform::WindowGeometry& g) {
  return g.scale_factor > 0 ? g.scale_factor : 1.0;
}

// Runs `answer` with the caller's window geometry, or replies the shell's error.
template <class F>
void with_geometry(const Call& c, F&& answer) {
  // `answer` runs before this returns and must send the reply itself. The geometry is a local
  // copy, so `answer` must not keep a reference to it.
  auto g = c.shell.window_geometry(c.window);
  if (!g) return c.error(g.error());
  answer(*g);
}

// The member pointer is a template argument, not a parameter, so every flag yields its own plain
// function that fits straight into the command table.
template <bool platform::WindowGeometry::*Flag>
void flag_query(const Call& c) {
  with_geometry(c, [&](const platform::WindowGeometry& g) { c.value(json::Value(g.*Flag)); });
}

void always_true(const Call& c) {
  c.value(json::Value(true));
}
void null_answer(const Call& c) {
  c.value(json::Value());
}

// The rectangle is taken as physical pixels already, hence the factor 1.0.
json::Value rect_json(const platform::Rect& r) {
  json::Object o;
  o.set("position", physical_point({r.x, r.y}, 1.0));
  o.set("size", physical_size({r.width, r.height}, 1.0));
  return json::Value(std::move(o));
}

// Takes an optional so that the lookups below can pass on "not found" directly; it becomes a
// default JSON value, not an error.
json::Value monitor_json(const std::optional<platform::Monitor>& m) {
  if (!m) return json::Value();
  json::Object o;
  o.set("name", json::Value(m->name));
  o.set("position", physical_point({m->physical.x, m->physical.y}, 1.0));
  o.set("size", physical_size({m->physical.width, m->physical.height}, 1.0));
  o.set("workArea", rect_json(m->work_area));
  o.set("scaleFactor", json::Value(m->scale_factor));
  return json::Value(std::move(o));
}

// Names must match exactly: "NorthEast" is found, "northeast" or "north-east" is not, and the
// caller turns the empty result into an error.
std::optional<platform::ResizeEdge> resize_edge(std::string_view direction) {
  using platform::ResizeEdge;
  static constexpr std::pair<std::string_view, ResizeEdge> kEdges[] = {
      {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
      {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
      {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
      {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest}};
  for (const auto& [name, edge] : kEdges)
    if (name == direction) return edge;
  return std::nullopt;
}

// Reads the current state and asks for the opposite, so the geometry must be fetched anew on every
// call.
void toggle_maximize(const Call& c, bool only_when_resizable) {
  with_geometry(c, [&](const platform::WindowGeometry& g) {
    // A fixed-size window is left as it is and the page gets a normal reply, not an error. Plain
    // toggle_maximize skips this test.
    if (only_when_resizable && !g.resizable) return c.value(json::Value());
    c.done(c.shell.set_maximized(c.window, !g.maximized));
  });
}

// The numbers go to the shell as they came; the only conversion from physical pixels is in
// set_position.
void set_size(const Call& c) {
  auto width = c.args.number("width");
  auto height = c.args.number("height");
  if (!width) return c.error(width.error());
  if (!height) return c.error(height.error());
  // Written as "not greater than zero" so that NaN is refused too; a test for <= 0 would let it
  // through.
  if (!(*width > 0) || !(*height > 0)) return c.error("window size must be positive");
  c.done(c.shell.set_window_size(c.window, {*width, *height}));
}

// Unlike set_size there is no range check, because a screen left of or above another can have
// negative coordinates.
void set_position(const Call& c) {
  auto x = c.args.number("x");
  auto y = c.args.number("y");
  if (!x) return c.error(x.error());
  if (!y) return c.error(y.error());
  platform::Point at{*x, *y};
  // Anything but a JSON true, including an absent `physical`, means the point is already in
  // logical units.
  if (const json::Value* physical = c.args.find("physical");
      physical && physical->is_bool() && physical->as_bool()) {
    // Physical pixels of the window's own screen become the shell's logical ones.
    auto g = c.shell.window_geometry(c.window);
    // If the geometry cannot be read the call still goes on with scale 1.0, so the point is used
    // unchanged.
    const double scale = g ? scale_of(*g) : 1.0;
    // At scale 2 the physical point 300,100 becomes 150,50.
    at = {*x / scale, *y / scale};
  }
  c.done(c.shell.set_window_position(c.window, at));
}

void start_resize_dragging(const Call& c) {
  auto direction = c.args.text("direction");
  if (!direction) return c.error(direction.error());
  // An unknown direction is refused before the shell is asked to start anything, and the error
  // repeats the word the page sent.
  auto edge = resize_edge(*direction);
  if (!edge)
    return c.error("invalid args `direction` for command `" + c.args.command() +
                   "`: unknown variant `" + *direction + "`");
  c.done(c.shell.start_resize_dragging(c.window, *edge));
}

// Sets the window title, the only text value it handles. An empty string is not refused here.
void set_text_value(const Call& c) {
  auto value = c.args.text("value");
  if (!value) return c.error(value.error());
  c.done(c.shell.set_window_title(c.window, *value));
}

// The resizable flag in the geometry matters beyond this command: is_maximizable reports it and
// internal_toggle_maximize depends on it.
void set_resizable(const Call& c) {
  auto value = c.args.boolean("value");
  if (!value) return c.error(value.error());
  c.done(c.shell.set_window_resizable(c.window, *value));
}

// The point is compared with the physical rectangles of the monitors, so x and y must be in those
// same units.
void monitor_from_point(const Call& c) {
  auto x = c.args.number("x");
  auto y = c.args.number("y");
  if (!x) return c.error(x.error());
  if (!y) return c.error(y.error());
  std::optional<platform::Monitor> found;
  for (const auto& m : c.shell.monitors()) {
    const auto& r = m.physical;
    // Left and top edges belong to the monitor, right and bottom do not. With two screens 1920
    // wide side by side, x = 1919 is on the first and x = 1920 on the second, so neighbours never
    // both match.
    if (*x >= r.x && *x < r.x + r.width && *y >= r.y && *y < r.y + r.height) {
      // Copied out because the list ends with the loop. Where rectangles overlap, the first one
      // listed wins.
      found = m;
      break;
    }
  }
  c.value(monitor_json(found));
}

// There is no early exit, so if several monitors are flagged the last one is answered; if none is,
// the reply is the default JSON value.
void primary_monitor(const Call& c) {
  std::optional<platform::Monitor> found;
  for (const auto& m : c.shell.monitors())
    if (m.primary) found = m;
  c.value(monitor_json(found));
}

// With no monitors the page gets an empty array, not an error.
void available_monitors(const Call& c) {
  json::Array out;
  for (const auto& m : c.shell.monitors()) out.push_back(monitor_json(m));
  c.value(json::Value(std::move(out)));
}

void cursor_position(const Call& c) {
  auto at = c.shell.pointer_position();
  // A missing position is an error here, while the monitor lookups answer a default value when
  // they find nothing.
  if (!at) return c.error("the cursor position is not available");
  c.value(physical_point(*at, 1.0));
}

void all_windows(const Call& c) {
  auto labels = c.shell.window_labels();
  // Sorting gives the page the same order for the same set of windows, whatever order the shell
  // lists them in.
  std::sort(labels.begin(), labels.end());
  json::Array out;
  for (auto& l : labels) out.emplace_back(std::move(l));
  c.value(json::Value(std::move(out)));
}

// Commands act on c.window, the caller's own window, and take no label from the page.
// is_minimizable and is_enabled fetch the geometry first, so a window that has none yields the
// shell's error instead of true.
constexpr Entry kWindowEntries[] = {
    {"window|close", [](const Call& c) { c.done(c.shell.close_window(c.window)); }},
    {"window|destroy", [](const Call& c) { c.done(c.shell.destroy_window(c.window)); }},
    {"window|set_focus", [](const Call& c) { c.done(c.shell.focus_window(c.window)); }},
    {"window|minimize", [](const Call& c) { c.done(c.shell.set_minimized(c.window, true)); }},
    {"window|toggle_maximize", [](const Call& c) { toggle_maximize(c, false); }},
    {"window|internal_toggle_maximize", [](const Call& c) { toggle_maximize(c, true); }},
    {"window|start_dragging", [](const Call& c) { c.done(c.shell.start_dragging(c.window)); }},
    {"window|start_resize_dragging", start_resize_dragging},
    {"window|set_size", set_size},
    {"window|set_resizable", set_resizable},
    {"window|set_title", set_text_value},
    {"window|set_position", set_position},
    {"window|scale_factor",
     [](const Call& c) {
       with_geometry(c, [&](const auto& g) { c.value(json::Value(scale_of(g))); });
     }},
    {"window|inner_size",
     [](const Call& c) {
       // Sizes and positions from the geometry are handed over with the window's own scale, where
       // monitor and pointer values use 1.0.
       with_geometry(c, [&](const auto& g) { c.value(physical_size(g.inner_size, scale_of(g))); });
     }},
    {"window|outer_size",
     [](const Call& c) {
       with_geometry(c, [&](const auto& g) { c.value(physical_size(g.outer_size, scale_of(g))); });
     }},
    {"window|inner_position",
     [](const Call& c) {
       with_geometry(
           c, [&](const auto& g) { c.value(physical_point(g.inner_position, scale_of(g))); });
     }},
    {"window|outer_position",
     [](const Call& c) {
       with_geometry(
           c, [&](const auto& g) { c.value(physical_point(g.outer_position, scale_of(g))); });
     }},
    {"window|title",
     [](const Call& c) {
       with_geometry(c, [&](const auto& g) { c.value(json::Value(g.title)); });
     }},
    {"window|is_fullscreen", flag_query<&platform::WindowGeometry::fullscreen>},
    {"window|is_minimized", flag_query<&platform::WindowGeometry::minimized>},
    {"window|is_maximized", flag_query<&platform::WindowGeometry::maximized>},
    {"window|is_focused", flag_query<&platform::WindowGeometry::focused>},
    {"window|is_visible", flag_query<&platform::WindowGeometry::visible>},
    {"window|is_decorated", flag_query<&platform::WindowGeometry::decorated>},
    {"window|is_resizable", flag_query<&platform::WindowGeometry::resizable>},
    // A window that cannot be resized cannot be maximized either.
    {"window|is_maximizable", flag_query<&platform::WindowGeometry::resizable>},
    {"window|is_closable", flag_query<&platform::WindowGeometry::closable>},
    {"window|is_always_on_top", flag_query<&platform::WindowGeometry::always_on_top>},
    {"window|is_minimizable",
     [](const Call& c) { with_geometry(c, [&](const auto&) { always_true(c); }); }},
    {"window|is_enabled",
     [](const Call& c) { with_geometry(c, [&](const auto&) { always_true(c); }); }},
    {"window|theme",
     [](const Call& c) { c.value(json::Value(c.shell.prefers_dark_theme() ? "dark" : "light")); }},
    {"window|current_monitor",
     [](const Call& c) { c.value(monitor_json(c.shell.window_monitor(c.window))); }},
    {"window|primary_monitor", primary_monitor},
    {"window|monitor_from_point", monitor_from_point},
    {"window|available_monitors", available_monitors},
    {"window|cursor_position", cursor_position},
    {"window|get_all_windows", all_windows},
    {"window|activity_name", null_answer},
    {"window|scene_identifier", null_answer},
};

// The caller's own web view fills its window on this platform.
void webview_geometry(const Call& c, bool size) {
  // The geometry is fetched for the position as well, although the answer is fixed at 0,0, so that
  // a window the shell cannot describe gives an error in both cases.
  with_geometry(c, [&](const platform::WindowGeometry& g) {
    // The inner size is used because the web view fills the window's content area, without the
    // frame that outer_size adds.
    if (size) return c.value(physical_size(g.inner_size, scale_of(g)));
    c.value(physical_point({0, 0}, 1.0));
  });
}

void all_webviews(const Call& c) {
  auto labels = c.shell.webview_labels();
  std::sort(labels.begin(), labels.end());
  json::Array out;
  for (const auto& l : labels) {
    json::Object o;
    o.set("label", json::Value(l));
    // The window is looked up label by label after the list was taken; a web view without one is
    // still listed, with an empty windowLabel.
    o.set("windowLabel", json::Value(c.shell.webview_window(l).value_or("")));
    out.push_back(json::Value(std::move(o)));
  }
  c.value(json::Value(std::move(out)));
}

void toggle_devtools(const Call& c) {
  // Asks for the state first and then does the opposite; the result of whichever call ran goes
  // back to the page.
  c.done(c.shell.devtools_open(c.webview) ? c.shell.close_devtools(c.webview)
                                          : c.shell.open_devtools(c.webview));
}

// These commands also work on the caller alone, apart from get_all_webviews, which lists every
// label the shell reports.
constexpr Entry kWebviewEntries[] = {
    {"webview|get_all_webviews", all_webviews},
    {"webview|webview_position", [](const Call& c) { webview_geometry(c, false); }},
    {"webview|webview_size", [](const Call& c) { webview_geometry(c, true); }},
    {"webview|internal_toggle_devtools", toggle_devtools},
};

}  // namespace

// As with the tables of the other plugins, the span refers to a static array and may be kept.
std::span<const Entry> window_entries() {
  return kWindowEntries;
}
std::span<const Entry> webview_entries() {
  return kWebviewEntries;
}

}  // namespace kes::lib::builtin
