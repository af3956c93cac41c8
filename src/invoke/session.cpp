/*
 * Drives a HeadlessShell from script lines and reports its state as JSON. run_directive offers a
 * line to the huddle directives first, then handles the waiting ones itself and leaves the rest to
 * run_plain_directive; run_fetch_directive is a separate entry that a caller tries beforehand. A
 * failed Result means the line is malformed or could not be carried out, whereas a DirectiveReply
 * holding a rejection is an ordinary negative answer. Emitted events reach note_event, whose
 * process-wide counters the waiting directives consume while they keep serving the shell's queue.
 * The *_json functions read the shell and together make up the document of shell_state_json.
 */
#include "invoke/session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "lib/setup.h"
#include "mod_huddle/hosting.h"
#include "mod_huddle/peer.h"
#include "mod_huddle/relay.h"
#include "mod_huddle/session.h"
#include "runtime/runtime.h"
#include "settings/accelerator.h"
#include "util/base64.h"
#include "util/random.h"

namespace kes::invoke {
namespace {

// Splits at white space and drops it, so runs of blanks make no empty words. An argument that may
// hold blanks has to be taken from the line with rest_of instead.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// The whole text must be a number: "12.5" passes, while for "12.5px" the parse stops at "p", short
// of the end, and the answer is false.
bool parse_number(const std::string& text, double& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// The full id of the item `id` of a menu a page built and popped up (the latest such menu
// first), so that a script names the item as the page did.
std::optional<std::string> popped_item_id(const platform::HeadlessShell& shell,
                                          std::string_view id) {
  // The search below recurses into submenus, hence a std::function that can name itself.
  const auto popped = shell.popped_menus();
  std::function<std::optional<std::string>(const std::vector<platform::MenuItem>&)> find =
      [&](const std::vector<platform::MenuItem>& items) -> std::optional<std::string> {
    for (const auto& item : items) {
      // Matches ids of the form "plugin:menu|a|b|save" for "save". At least three bars are
      // required, so "plugin:menu|save" does not match, and the bar put before the id keeps
      // "autosave" from matching "save".
      if (item.id.starts_with("plugin:menu|") && item.id.ends_with("|" + std::string(id)) &&
          std::count(item.id.begin(), item.id.end(), '|') >= 3)
        return item.id;
      if (auto inner = find(item.children)) return inner;
    }
    return std::nullopt;
  };
  for (auto it = popped.rbegin(); it != popped.rend(); ++it)
    if (auto found = find(it->items)) return found;
  // No match is not an error: @pick then passes the id on as the script wrote it.
  return std::nullopt;
}

// A menu item's key in the toolkit's text form, e.g. "<Control><Shift>n".
std::string accel_text(const platform::KeyChord& chord) {
  return accel::Accelerator{chord.modifiers, chord.keysym}.toolkit_text();
}

std::string_view kind_name(platform::MenuItemKind kind) {
  switch (kind) {
    case platform::MenuItemKind::Action:
      return "action";
    case platform::MenuItemKind::Check:
      return "check";
    case platform::MenuItemKind::Separator:
      return "separator";
    case platform::MenuItemKind::Submenu:
      return "submenu";
    case platform::MenuItemKind::Minimize:
      return "minimize";
  }
  // Reached for a value outside the enumeration. The switch has no default, so a compiler can
  // still warn when a new kind is left out.
  return "action";
}

// Calls itself for the children; an item without any gets an empty array, which ends the
// recursion. A missing accelerator is written as null, so the same keys are present for all kinds
// of item.
json::Value menu_json(const std::vector<platform::MenuItem>& items) {
  json::Array out;
  for (const auto& item : items) {
    json::Object o;
    o.set("kind", json::Value(kind_name(item.kind)));
    o.set("id", json::Value(item.id));
    o.set("text", json::Value(item.text));
    o.set("accel", item.accelerator ? json::Value(accel_text(*item.accelerator)) : json::Value());
    o.set("enabled", json::Value(item.enabled));
    o.set("checked", json::Value(item.checked));
    o.set("children", menu_json(item.children));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value windows_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& label : shell.window_labels()) {
    auto w = shell.window(label);
    // The labels are a list taken beforehand; one that no longer resolves to a window is left out.
    if (!w) continue;
    // Position, size and state flags come from the current geometry, while title, decorations and
    // the like come from the spec. Note that x and y are the outer position but w and h the inner
    // size.
    const auto& g = w->geometry;
    json::Object o;
    o.set("label", json::Value(label));
    o.set("title", json::Value(w->spec.title));
    const auto& spec = w->spec;
    o.set("x", json::Value(g.outer_position.x));
    o.set("y", json::Value(g.outer_position.y));
    o.set("w", json::Value(g.inner_size.width));
    o.set("h", json::Value(g.inner_size.height));
    o.set("scale", json::Value(g.scale_factor));
    o.set("visible", json::Value(g.visible));
    o.set("focused", json::Value(g.focused));
    o.set("maximized", json::Value(g.maximized));
    o.set("minimized", json::Value(g.minimized));
    o.set("fullscreen", json::Value(g.fullscreen));
    o.set("resizable", json::Value(spec.resizable));
    o.set("decorations", json::Value(spec.decorations));
    o.set("transparent", json::Value(spec.transparent));
    o.set("on_top", json::Value(spec.always_on_top));
    o.set("skip_taskbar", json::Value(spec.skip_taskbar));
    o.set("shadow", json::Value(spec.shadow));
    o.set("accepts_focus", json::Value(spec.accepts_focus));
    // Derived, not stored: a window asked to start focused takes the focus only if it also accepts
    // it.
    o.set("takes_focus", json::Value(spec.focused && spec.accepts_focus));
    o.set("owner", spec.owner.empty() ? json::Value() : json::Value(spec.owner));
    o.set("menu_bar", json::Value(spec.menu_bar));
    o.set("ignore_mouse", json::Value(w->ignore_mouse));
    o.set("min_w", spec.min_size ? json::Value(spec.min_size->width) : json::Value());
    o.set("min_h", spec.min_size ? json::Value(spec.min_size->height) : json::Value());
    if (spec.background_rgba) {
      // Eight hex digits and the closing NUL. The zero padding keeps the leading channel readable:
      // 0x00ff0080 is written as "00ff0080".
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(*spec.background_rgba));
      o.set("background", json::Value(std::string(hex)));
    } else {
      o.set("background", json::Value());
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value webviews_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& label : shell.webview_labels()) {
    auto v = shell.webview(label);
    if (!v) continue;
    json::Object o;
    o.set("label", json::Value(label));
    o.set("window", json::Value(v->spec.window_label));
    // The view's present address, which navigation may have changed; window, bounds and user agent
    // are read from its spec.
    o.set("url", json::Value(v->url));
    o.set("x", json::Value(v->spec.bounds.x));
    o.set("y", json::Value(v->spec.bounds.y));
    o.set("w", json::Value(v->spec.bounds.width));
    o.set("h", json::Value(v->spec.bounds.height));
    o.set("visible", json::Value(v->visible));
    o.set("zoom", json::Value(v->zoom));
    o.set("user_agent", json::Value(v->spec.user_agent));
    // The scripts given for page start are listed apart from those evaluated later, which follow
    // under "evaluated".
    json::Array scripts;
    for (const auto& s : v->spec.init_scripts) {
      json::Object script;
      script.set("frames", json::Value(s.frames == platform::ScriptFrames::All ? "all" : "top"));
      script.set("source", json::Value(s.source));
      scripts.push_back(json::Value(std::move(script)));
    }
    o.set("scripts", json::Value(std::move(scripts)));
    json::Array evaluated;
    for (const auto& e : v->evaluated) evaluated.push_back(json::Value(e));
    o.set("evaluated", json::Value(std::move(evaluated)));
    json::Array worlds;
    for (const auto& w : v->evaluated_worlds) worlds.push_back(json::Value(w));
    o.set("evaluated_worlds", json::Value(std::move(worlds)));
    o.set("devtools", json::Value(v->devtools));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value popups_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& m : shell.popped_menus()) {
    json::Object o;
    o.set("window", json::Value(m.window));
    o.set("x", json::Value(m.at.x));
    o.set("y", json::Value(m.at.y));
    o.set("items", menu_json(m.items));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value opened_json(const platform::HeadlessShell& shell) {
  json::Array out;
  // The shell logs many kinds of call; the three that hand something to the desktop are picked out
  // here, in the order of the log.
  for (const auto& call : shell.calls()) {
    if (call.op != "open_url" && call.op != "open_path" && call.op != "reveal_path") continue;
    json::Object o;
    o.set("op", json::Value(call.op));
    o.set("target", json::Value(call.detail));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value messages_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& box : shell.message_boxes()) {
    json::Object o;
    o.set("kind", json::Value(box.kind == platform::MessageKind::Info      ? "info"
                              : box.kind == platform::MessageKind::Warning ? "warning"
                                                                           : "error"));
    o.set("title", json::Value(box.title));
    o.set("text", json::Value(box.text));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// Shared by the state document and file_dialog_json, so a dialog looks the same in both.
json::Value dialog_value(const platform::FileDialog& d) {
  json::Object o;
  // The default stands for a single-file dialog; the tests below replace it for the other kinds.
  std::string_view kind = "open_file";
  if (d.kind == platform::FileDialogKind::OpenFiles) kind = "open_files";
  if (d.kind == platform::FileDialogKind::PickFolder) kind = "pick_folder";
  if (d.kind == platform::FileDialogKind::SaveFile) kind = "save_file";
  o.set("kind", json::Value(kind));
  o.set("title", json::Value(d.title));
  // Means two things: the suggested file name for a save dialog, and the starting folder for the
  // others.
  o.set("start",
        json::Value(d.kind == platform::FileDialogKind::SaveFile ? d.suggested_name
                                                                 : d.start_folder.string()));
  json::Array filters;
  for (const auto& f : d.filters) {
    json::Object filter;
    filter.set("name", json::Value(f.name));
    json::Array exts;
    for (const auto& e : f.extensions) exts.push_back(json::Value(e));
    filter.set("extensions", json::Value(std::move(exts)));
    filters.push_back(json::Value(std::move(filter)));
  }
  o.set("filters", json::Value(std::move(filters)));
  return json::Value(std::move(o));
}

json::Value file_dialogs_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& d : shell.file_dialogs()) out.push_back(dialog_value(d));
  return json::Value(std::move(out));
}

// Emitted events by name: how many came and how many a @wait has taken.
struct EventCounts {
  // Held for each read and change of the counters, so events may be noted on one thread while
  // another waits for them.
  std::mutex mutex;
  // The pair is (came, taken), and taken never passes came. The transparent comparison lets
  // take_event look a name up by string_view without building a string.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> counts;
};

// One instance for the process, made on first use, so an event can be noted before any directive
// has run.
EventCounts& event_counts() {
  static EventCounts counts;
  return counts;
}

// A non-negative number of seconds ("2", "0.5").
std::optional<double> seconds_of(std::string_view text) {
  // Starts out negative, so a value that was never written could not pass for a time.
  double value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as !(value >= 0) so that NaN is refused along with negatives. The upper bound, one day
  // in seconds, also refuses "inf" and keeps the later conversion to clock ticks from overflowing.
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 86400)
    return std::nullopt;
  return value;
}

// Serves the main-thread queue until `done` answers true or the time is up; answers `done`.
bool serve_until(platform::HeadlessShell& shell, double seconds,
                 const std::function<bool()>& done) {
  // The steady clock is used, so a change of the system time neither shortens nor prolongs the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  for (;;) {
    // Comes before the question and the time check, so even a wait of 0 seconds serves the queue
    // once and asks once.
    shell.run_pending();
    if (done && done()) return true;
    // Asks one last time, since the event may have arrived after the question above. With no
    // condition, as in @sleep, the answer at the end is false.
    if (std::chrono::steady_clock::now() >= deadline) return done && done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The count key of an event's emissions whose payload `kind` is KIND (for @wait-kind).
std::string kind_key(std::string_view name, std::string_view kind) {
  // A newline joins the two because words typed in a script are split at white space and cannot
  // contain one: no event name given to @wait can collide with such a key.
  return std::string(name) + "\n" + std::string(kind);
}

// Consumes one emission if there is one to spare: with 3 come and 2 taken it answers true and
// leaves 3 and 3, and the next call answers false. An event that came before the wait began
// therefore still satisfies it.
bool take_event(std::string_view name) {
  auto& counts = event_counts();
  std::lock_guard lock(counts.mutex);
  auto it = counts.counts.find(name);
  if (it == counts.counts.end() || it->second.first <= it->second.second) return false;
  ++it->second.second;
  return true;
}

// The text after the first `skip` words of the line (a JSON argument may hold blanks).
std::string rest_of(std::string_view line, std::size_t skip) {
  // For the line "@geometry win-1 {"x": 5}" and skip 2, the loop passes "@geometry" and "win-1"
  // and the rest is {"x": 5}, its inner blank kept. Too few words give an empty string.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
    pos = line.find_first_of(" \t", pos);
    if (pos == std::string_view::npos) return {};
  }
  pos = line.find_first_not_of(" \t", pos);
  if (pos == std::string_view::npos) return {};
  auto end = line.find_last_not_of(" \t");
  return std::string(line.substr(pos, end - pos + 1));
}

// A missing key and a value of another type look the same to callers, which then use their default
// or leave the old value alone.
std::optional<double> number_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->as_f64();
}

Result<void> run_init_rows(std::initializer_list<std::string_view> names) {
  // The steps run in the order of the names given here, not in that of the table. The first
  // failure ends the run, leaving the steps before it done.
  for (auto name : names) {
    bool found = false;
    for (const auto& step : lib::init_steps()) {
      if (step.name != name) continue;
      found = true;
      KES_TRY(step.run(app::app_state()));
    }
    if (!found) return fail("no init step " + std::string(name));
  }
  return {};
}

// [{"target": T, "text": S} | {"target": T, "base64": B} | {"target": T, "missing": true}]: what
// another program offers, in its order; a missing target is listed and never delivered.
Result<void> set_clipboard(platform::HeadlessShell& shell, std::string_view text) {
  constexpr std::string_view kForm =
      "@clipboard JSON: [{target, text | base64 | missing: true}, ...]";
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return fail(std::string(kForm));
  std::vector<platform::HeadlessShell::ClipboardEntry> entries;
  for (const auto& e : parsed->as_array()) {
    const json::Value* target = e.is_object() ? e.find("target") : nullptr;
    if (!target || !target->is_string()) return fail(std::string(kForm));
    // Starts without bytes, the state of a missing target; text is looked at first, then base64.
    platform::HeadlessShell::ClipboardEntry entry{target->as_string(), std::nullopt};
    if (const auto* t = e.find("text"); t && t->is_string()) {
      entry.bytes = t->as_string();
    } else if (const auto* b = e.find("base64"); b && b->is_string()) {
      auto bytes = base64::decode(b->as_string());
      if (!bytes) return fail("@clipboard base64: " + bytes.error());
      entry.bytes = std::string(bytes->begin(), bytes->end());
    } else if (const auto* m = e.find("missing"); !(m && m->is_bool() && m->as_bool())) {
      // Neither usable text nor base64 was found, so the entry must say "missing": true; leaving
      // the content out by mistake is an error, not a missing target.
      return fail(std::string(kForm));
    }
    entries.push_back(std::move(entry));
  }
  // Set once the whole array has been read, so an error in a later entry leaves the clipboard as
  // it was.
  shell.set_clipboard(std::move(entries));
  return {};
}

json::Value clipboard_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& e : shell.clipboard()) {
    // A target listed without bytes has no content to report, so it does not appear in the state.
    if (!e.bytes) continue;
    json::Object o;
    o.set("target", json::Value(e.target));
    // Clipboard content may be any bytes, an image for instance, and JSON strings cannot carry
    // those directly.
    o.set("base64", json::Value(base64::encode(*e.bytes)));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

Result<void> set_monitors(platform::HeadlessShell& shell, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return fail("@monitors JSON: an array of monitors");
  std::vector<platform::Monitor> monitors;
  for (const auto& m : parsed->as_array()) {
    if (!m.is_object()) return fail("@monitors JSON: each monitor is an object");
    platform::Monitor out;
    // The count so far serves as the index: the first is "monitor-0", the second "monitor-1".
    out.name = "monitor-" + std::to_string(monitors.size());
    // Numbers left out give a 1920 x 1080 monitor at the origin, so [{}] describes one usable
    // screen.
    out.physical = {number_of(m, "x").value_or(0), number_of(m, "y").value_or(0),
                    number_of(m, "w").value_or(1920), number_of(m, "h").value_or(1080)};
    // Without "work" the whole monitor is usable; a given "work" replaces this below.
    out.work_area = out.physical;
    if (const json::Value* work = m.find("work")) {
      if (!work->is_array() || work->as_array().size() != 4)
        return fail("@monitors JSON: work is [x, y, w, h]");
      double v[4];
      for (int i = 0; i < 4; ++i) {
        if (!work->as_array()[i].is_number()) return fail("@monitors JSON: work is [x, y, w, h]");
        v[i] = work->as_array()[i].as_f64();
      }
      out.work_area = {v[0], v[1], v[2], v[3]};
    }
    out.scale_factor = number_of(m, "scale").value_or(1);
    const json::Value* primary = m.find("primary");
    out.primary = primary && primary->is_bool() && primary->as_bool();
    monitors.push_back(std::move(out));
  }
  bool any_primary = false;
  for (const auto& m : monitors) any_primary |= m.primary;
  // If no monitor claims to be primary the first becomes it. An empty array is allowed and leaves
  // no monitors; several claims are kept as given.
  if (!any_primary && !monitors.empty()) monitors.front().primary = true;
  shell.set_monitors(std::move(monitors));
  return {};
}

Result<void> set_geometry(platform::HeadlessShell& shell, std::string_view label,
                          std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail("@geometry LABEL JSON: an object");
  auto w = shell.window(label);
  if (!w) return fail("@geometry: no window " + std::string(label));
  // Starts from the present geometry, so keys absent from the JSON keep their values: {"x": 10}
  // moves the window sideways and changes nothing else.
  platform::WindowGeometry g = w->geometry;
  // No frame on the stand-in: outer and inner rectangles coincide.
  if (auto x = number_of(*parsed, "x")) g.inner_position.x = g.outer_position.x = *x;
  if (auto y = number_of(*parsed, "y")) g.inner_position.y = g.outer_position.y = *y;
  if (auto width = number_of(*parsed, "w")) g.inner_size.width = g.outer_size.width = *width;
  if (auto height = number_of(*parsed, "h")) g.inner_size.height = g.outer_size.height = *height;
  if (auto scale = number_of(*parsed, "scale")) g.scale_factor = *scale;
  // Pairs a key with the address of its flag in the local copy g; a value that is not a boolean
  // leaves the flag alone.
  for (auto [key, flag] :
       {std::pair{"maximized", &g.maximized}, std::pair{"minimized", &g.minimized},
        std::pair{"fullscreen", &g.fullscreen}}) {
    const json::Value* v = parsed->find(key);
    if (v && v->is_bool()) *flag = v->as_bool();
  }
  // The copy takes effect here in one go, after all keys have been read.
  return shell.set_geometry(label, g);
}

Result<void> fire_event(platform::HeadlessShell& shell, std::string_view label,
                        std::string_view kind) {
  if (!shell.has_window(label)) return fail("@event: no window " + std::string(label));
  platform::WindowEvent e;
  e.label = std::string(label);
  // Moved and resized events carry the position or size the shell already holds. The directive
  // takes no numbers, so a script sets them with @geometry first.
  auto g = shell.window_geometry(label);
  if (kind == "focused") {
    // The toolkit moves the focus: the window that had it loses it first.
    for (const auto& other : shell.window_labels()) {
      auto og = shell.window_geometry(other);
      // The target itself is skipped, so focusing a window that already has the focus sends it no
      // Unfocused.
      if (other != label && og && og->focused)
        shell.fire_window_event({platform::WindowEventKind::Unfocused, other, {}, {}});
    }
    e.kind = platform::WindowEventKind::Focused;
  } else if (kind == "unfocused") {
    e.kind = platform::WindowEventKind::Unfocused;
  } else if (kind == "moved") {
    e.kind = platform::WindowEventKind::Moved;
    if (g) e.position = g->outer_position;
  } else if (kind == "resized") {
    e.kind = platform::WindowEventKind::Resized;
    if (g) e.size = g->inner_size;
  } else if (kind == "close") {
    e.kind = platform::WindowEventKind::CloseRequested;
  } else {
    // Returned before anything is fired, so a misspelt kind has no effect on the windows.
    return fail("@event LABEL focused|unfocused|moved|resized|close");
  }
  shell.fire_window_event(std::move(e));
  return {};
}

}  // namespace

void note_event(std::string_view name) {
  // Takes the lock by itself. The mutex is not recursive, so a caller must not hold it already;
  // the overload below calls this twice and holds nothing.
  auto& counts = event_counts();
  std::lock_guard lock(counts.mutex);
  ++counts.counts[std::string(name)].first;
}

// Counts one emission under its name and, if the payload has a string "kind", again under name and
// kind. The two counters are separate, so a single emission can satisfy one @wait and one
// @wait-kind.
void note_event(std::string_view name, std::string_view payload_json) {
  note_event(name);
  auto payload = json::parse(payload_json);
  const json::Value* kind = payload ? payload->find("kind") : nullptr;
  // A payload that does not parse, or whose kind is no string, has still been counted under its
  // name.
  if (!kind || !kind->is_string()) return;
  note_event(kind_key(name, kind->as_string()));
}

std::string file_dialog_json(const platform::FileDialog& dialog) {
  return json::to_string(dialog_value(dialog));
}

namespace {

Result<void> run_plain_directive(platform::HeadlessShell& shell, Caller& caller,
                                 std::string_view line) {
  auto words = split_words(line);
  if (words.empty()) return fail("empty directive");
  const std::string& name = words[0];
  // The number of words after the name. Branches check it before they index words, so a new
  // directive must do the same.
  auto args = words.size() - 1;
  if (name == "@as") {
    if (args < 1 || args > 3) return fail("@as WINDOW [WEBVIEW [URL]]");
    caller.window = words[1];
    // A window's own web view goes by the window's label, so "@as win-2" speaks for web view win-2
    // in window win-2.
    caller.webview = args >= 2 ? words[2] : words[1];
    // A new caller starts in the main world, so @world has to come after @as to have an effect.
    caller.world.clear();
    if (args == 3) {
      caller.url = words[3];
      // A URL given here also becomes the page's address in the shell, so that the caller and the
      // shell agree. Without one the web view's present address is used, or the app's start page
      // if there is no such view.
      shell.set_page_url(*caller.webview, caller.url);
    } else if (auto current = shell.webview_url(*caller.webview)) {
      caller.url = *current;
    } else {
      caller.url = "kes://app/index.html";
    }
    return {};
  }
  if (name == "@world") {
    if (args != 1) return fail("@world NAME|main");
    // An empty string stands for the page's main world.
    caller.world = words[1] == "main" ? std::string() : words[1];
    return {};
  }
  if (name == "@pick") {
    if (args != 1) return fail("@pick ID");
    // A short id is widened to the full one if a popped-up menu has it; otherwise, as for the menu
    // bar or a tray, the id is picked as typed.
    shell.pick_menu(popped_item_id(shell, words[1]).value_or(words[1]));
    return {};
  }
  if (name == "@pointer") {
    double x = 0, y = 0;
    if (args != 2 || !parse_number(words[1], x) || !parse_number(words[2], y))
      return fail("@pointer X Y");
    shell.set_pointer({x, y});
    return {};
  }
  if (name == "@tray-click") {
    // The count and the word are checked first, so what can still fail below is an id without a
    // tray icon.
    if (args != 2 || (words[2] != "click" && words[2] != "double-click"))
      return fail("@tray-click ID click|double-click");
    if (!shell.fire_tray_click(words[1], words[2] == "click" ? platform::TrayClick::Click
                                                             : platform::TrayClick::DoubleClick))
      return fail("@tray-click: no tray icon " + words[1]);
    return {};
  }
  if (name == "@press") {
    if (args != 1) return fail("@press WEBVIEW");
    shell.fire_user_input(words[1]);
    return {};
  }
  if (name == "@new-window") {
    if (args != 3 || (words[3] != "gesture" && words[3] != "nogesture"))
      return fail("@new-window WEBVIEW URL gesture|nogesture");
    (void)shell.fire_new_window(words[1], words[2], words[3] == "gesture");
    return {};
  }
  if (name == "@load") {
    static const std::pair<std::string_view, platform::LoadStage> kStages[] = {
        {"started", platform::LoadStage::Started},
        {"redirected", platform::LoadStage::Redirected},
        {"committed", platform::LoadStage::Committed},
        {"finished", platform::LoadStage::Finished}};
    constexpr std::string_view kUsage =
        "@load WEBVIEW started|redirected|committed|finished [URL [history-step]]";
    // Arguments are positional: "history-step" is the fourth, so it needs the URL written out
    // before it.
    if (args < 2 || args > 4 || (args == 4 && words[4] != "history-step"))
      return fail(std::string(kUsage));
    // Stays null if no stage name matches, which is the test for a misspelt stage.
    const platform::LoadStage* stage = nullptr;
    for (const auto& [text, value] : kStages)
      if (words[2] == text) stage = &value;
    if (!stage) return fail(std::string(kUsage));
    auto current = shell.webview_url(words[1]);
    if (!current) return fail("@load: no web view " + words[1]);
    platform::LoadEvent event;
    event.stage = *stage;
    // Without a URL the event reports the address the view already has, as for the later stages of
    // a load.
    event.url = args >= 3 ? words[3] : *current;
    if (args == 4) event.cause = platform::LoadCause::HistoryStep;
    shell.fire_load(words[1], std::move(event));
    return {};
  }
  if (name == "@first-window") {
    if (args != 0) return fail("@first-window");
    // Runs two of the program's own start-up steps on demand, the window before the menu bar.
    return run_init_rows({"first_window", "menu_bar"});
  }
  if (name == "@clipboard") {
    if (args < 1) return fail("@clipboard JSON");
    // Taken from the line, not from words, because blanks inside the JSON's strings would be lost
    // in the split.
    return set_clipboard(shell, rest_of(line, 1));
  }
  if (name == "@monitors") {
    if (args < 1) return fail("@monitors JSON");
    return set_monitors(shell, rest_of(line, 1));
  }
  if (name == "@window") {
    if (args < 1) return fail("@window LABEL [TITLE]");
    platform::WindowSpec spec;
    spec.label = words[1];
    spec.url = "kes://app/index.html";
    // The title may hold blanks, so it is the rest of the line; without one it is empty.
    spec.title = rest_of(line, 2);
    return shell.create_window(std::move(spec));
  }
  if (name == "@geometry") {
    if (args < 2) return fail("@geometry LABEL JSON");
    return set_geometry(shell, words[1], rest_of(line, 2));
  }
  if (name == "@event") {
    if (args != 2) return fail("@event LABEL focused|unfocused|moved|resized|close");
    return fire_event(shell, words[1], words[2]);
  }
  if (name == "@answer-file") {
    if (args < 1) return fail("@answer-file PATH...|cancel");
    // An answer without a value means the dialog was cancelled. "cancel" has this meaning only
    // when it stands alone; otherwise the words become paths, one for each.
    platform::FileDialogResult answer;
    if (!(args == 1 && words[1] == "cancel")) {
      answer.emplace();
      for (std::size_t i = 1; i < words.size(); ++i) answer->push_back(words[i]);
    }
    shell.answer_file_dialog(std::move(answer));
    return {};
  }
  if (name == "@answer-message") {
    static const std::pair<std::string_view, platform::MessageAnswer> kAnswers[] = {
        {"ok", platform::MessageAnswer::Ok},
        {"cancel", platform::MessageAnswer::Cancel},
        {"yes", platform::MessageAnswer::Yes},
        {"no", platform::MessageAnswer::No}};
    if (args == 1)
      for (auto [text, answer] : kAnswers)
        if (words[1] == text) {
          shell.answer_message(answer);
          return {};
        }
    // Reached with a wrong count of words as well as with an unknown answer.
    return fail("@answer-message ok|cancel|yes|no");
  }
  if (name == "@fail") {
    if (args < 2) return fail("@fail OP TEXT");
    // The first word names the operation and the rest of the line, blanks included, is the error
    // text.
    shell.fail_next(words[1], rest_of(line, 2));
    return {};
  }
  if (name == "@state") {
    if (args != 1) return fail("@state FILE");
    return write_shell_state(shell, words[1]);
  }
  return fail("unknown directive " + name);
}

}  // namespace

namespace {

// The file-transfer and relay directives of a registered room.
Result<DirectiveReply> run_transfer_directive(app::AppState& state,
                                              const std::vector<std::string>& words) {
  const std::string& name = words[0];
  const auto args = words.size() - 1;
  // The three counts are checked before words[1] is read below, which they guarantee to exist.
  if (name == "@huddle-upload" && args != 4) return fail("@huddle-upload NO PATH NAME MSG");
  if (name == "@huddle-download" && args != 6) {
    return fail("@huddle-download NO FILEID NAME SIZE SHA256 DEST");
  }
  if (name == "@huddle-relay" && args != 2) return fail("@huddle-relay NO ADDR|off");
  // Copies the shared pointer out of the locked map, so the room stays alive and usable after the
  // lock is released, even if it is removed meanwhile.
  auto session = state.huddle_groups.with([&](auto& groups) {
    auto it = groups.find(words[1]);
    return it == groups.end() ? nullptr : it->second;
  });
  // A room that is not there is a rejection and not a failure, so a script can go on and test for
  // it.
  if (!session || !*session) return DirectiveReply{"huddle_gone"};
  const auto& room = **session;
  if (name == "@huddle-upload") {
    auto id = mod_huddle::peer::start_upload(room.peer, words[2], words[3], words[4]);
    if (!id) return DirectiveReply{id.error()};
    // The second member is the value to print, as JSON text: the upload's id.
    return DirectiveReply{std::nullopt, json::to_string(json::Value(*id))};
  }
  if (name == "@huddle-download") {
    std::uint64_t size = 0;
    const auto [end, ec] =
        std::from_chars(words[4].data(), words[4].data() + words[4].size(), size);
    // The whole word must be an unsigned number: "-1", "10k" and a value beyond 64 bits are
    // refused.
    if (ec != std::errc() || end != words[4].data() + words[4].size()) {
      return fail("@huddle-download: SIZE is a number of bytes");
    }
    auto started =
        mod_huddle::peer::start_download(room.peer, words[2], words[3], size, words[5], words[6]);
    return started ? DirectiveReply{} : DirectiveReply{started.error()};
  }
  // Stays null for "off", so the exchange below then just takes the old task out.
  std::shared_ptr<mod_huddle::TaskHandle> task;
  if (words[2] != "off") {
    // Relaying needs the port of a hub in this process, which a room joined from elsewhere does
    // not have.
    if (!room.hub) return DirectiveReply{"huddle_not_host"};
    task =
        mod_huddle::relay::run_control(state, words[1], kes::uuid_v4(), words[2], room.hub->port);
  }
  // Puts the new task in and takes the old one out under the slot's lock, then aborts the old one
  // outside it. A second @huddle-relay therefore replaces the first instead of running beside it.
  auto old = (*session)->relay_task.with([&](auto& slot) { return std::exchange(slot, task); });
  if (old && *old) (*old)->abort();
  return DirectiveReply{};
}

}  // namespace

// The huddle directives: rooms hosted, joined, sent to and dropped as the huddle commands will.
// Nothing when `line` is none of them; a failure of the room itself is a rejection text.
std::optional<Result<DirectiveReply>> run_huddle_directive(std::string_view line) {
  auto words = split_words(line);
  // Nothing tells run_directive to go on looking. Once the prefix matches, an unknown name is an
  // error here and is not passed on to the other directives.
  if (words.empty() || !words[0].starts_with("@huddle-")) return std::nullopt;
  const std::string& name = words[0];
  const auto args = words.size() - 1;
  auto& state = app::app_state();
  if (name == "@huddle-host") {
    if (args != 2) return Result<DirectiveReply>(fail("@huddle-host NO NICK"));
    auto hosted = mod_huddle::host_room(state, words[1], words[2]);
    return Result<DirectiveReply>(hosted ? DirectiveReply{} : DirectiveReply{hosted.error()});
  }
  if (name == "@huddle-join") {
    if (args != 4) return Result<DirectiveReply>(fail("@huddle-join NO NICK PASSWORD ADDR"));
    auto session = std::make_shared<mod_huddle::HuddleSession>();
    // The order differs from the directive's: the address, its last word, comes first here,
    // followed by room, nick and password.
    session->peer = mod_huddle::peer::spawn_peer(state, words[4], words[1], words[2],
                                                 mod_huddle::PeerCredential::password(words[3]));
    // The session is registered after its peer is set, so whoever finds it in the map sees a
    // complete one.
    mod_huddle::register_session(state, words[1], std::move(session));
    return Result<DirectiveReply>(DirectiveReply{});
  }
  if (name == "@huddle-send") {
    // At least four, not exactly four, because blanks inside the JSON raise the count.
    if (args < 4 || (words[2] != "plain" && words[2] != "content")) {
      return Result<DirectiveReply>(fail("@huddle-send NO plain|content KIND JSON"));
    }
    // Skips the directive, NO, plain or content, and KIND; what follows is the JSON.
    auto body = json::parse(rest_of(line, 4));
    if (!body) return Result<DirectiveReply>(fail("@huddle-send JSON: " + body.error()));
    auto session = state.huddle_groups.with([&](auto& groups) {
      auto it = groups.find(words[1]);
      return it == groups.end() ? nullptr : it->second;
    });
    if (!session || !*session) return Result<DirectiveReply>(DirectiveReply{"huddle_gone"});
    if (words[2] == "plain") {
      // This path gives back no error, so the directive resolves; a refusal can be seen with
      // "content" below.
      mod_huddle::peer::send_plain((*session)->peer.outbound, words[3], *body);
      return Result<DirectiveReply>(DirectiveReply{});
    }
    auto sent = mod_huddle::peer::send_content((*session)->peer, words[3], *body);
    return Result<DirectiveReply>(sent ? DirectiveReply{} : DirectiveReply{sent.error()});
  }
  if (name == "@huddle-drop") {
    if (args != 1) return Result<DirectiveReply>(fail("@huddle-drop NO"));
    mod_huddle::remove_session(state, words[1]).reset();
    return Result<DirectiveReply>(DirectiveReply{});
  }
  if (name == "@huddle-upload" || name == "@huddle-download" || name == "@huddle-relay") {
    return run_transfer_directive(state, words);
  }
  return Result<DirectiveReply>(fail("unknown directive " + name));
}

Result<DirectiveReply> run_directive(platform::HeadlessShell& shell, Caller& caller,
                                     std::string_view line) {
  // Asked first because run_plain_directive would call a huddle directive unknown.
  if (auto huddle = run_huddle_directive(line)) return std::move(*huddle);
  auto words = split_words(line);
  if (!words.empty() && words[0] == "@wait-kind") {
    if (words.size() < 3 || words.size() > 4) return fail("@wait-kind EVENT KIND [SECONDS]");
    // Without SECONDS the wait is 30 s. A given text that is no valid time yields nothing and is
    // refused on the next line, not replaced by the default.
    auto seconds = words.size() == 4 ? seconds_of(words[3]) : std::optional<double>(30);
    if (!seconds) return fail("@wait-kind EVENT KIND [SECONDS]: SECONDS is a number of seconds");
    const std::string key = kind_key(words[1], words[2]);
    // The condition consumes the emission it finds, so two equal waits in a row need two
    // emissions.
    if (serve_until(shell, *seconds, [&] { return take_event(key); })) return DirectiveReply{};
    // Running out of time is a rejection, so the script goes on after it.
    return DirectiveReply{"timeout: " + words[1] + " " + words[2]};
  }
  if (!words.empty() && words[0] == "@wait") {
    if (words.size() < 2 || words.size() > 3) return fail("@wait EVENT [SECONDS]");
    const std::string& event = words[1];
    auto seconds = words.size() == 3 ? seconds_of(words[2]) : std::optional<double>(30);
    if (!seconds) return fail("@wait EVENT [SECONDS]: SECONDS is a number of seconds");
    if (serve_until(shell, *seconds, [&] { return take_event(event); })) return DirectiveReply{};
    return DirectiveReply{"timeout: " + event};
  }
  if (!words.empty() && words[0] == "@sleep") {
    // Sleeping is a wait without a condition: the queue is served all the while, so timers and
    // replies posted to the main thread still run.
    auto seconds = words.size() == 2 ? seconds_of(words[1]) : std::nullopt;
    if (!seconds) return fail("@sleep SECONDS");
    (void)serve_until(shell, *seconds, nullptr);
    return DirectiveReply{};
  }
  KES_TRY(run_plain_directive(shell, caller, line));
  return DirectiveReply{};
}

std::optional<Result<std::string>> run_fetch_directive(platform::HeadlessShell& shell,
                                                       std::string_view line) {
  auto words = split_words(line);
  // Nothing means the line is another directive and the caller should try run_directive.
  if (words.empty() || words[0] != "@fetch") return std::nullopt;
  if (words.size() != 3) return Result<std::string>(fail("@fetch WEBVIEW URL"));
  // The shell takes the URL first and the web view second, the reverse of the directive.
  auto res = shell.fetch(words[2], words[1]);
  if (!res) return Result<std::string>(fail("@fetch: " + res.error()));
  json::Object headers;
  for (const auto& [name, value] : res->headers) headers.set(name, json::Value(value));
  // A MIME type kept apart from the headers is added as Content-Type, unless the handler set that
  // header itself.
  if (!res->mime.empty() && !headers.contains("Content-Type"))
    headers.set("Content-Type", json::Value(res->mime));
  // The body is in Base64 because it may be binary, while the reply has to stay one line of JSON.
  json::Object out{{"status", json::Value(res->status)},
                   {"headers", json::Value(std::move(headers))},
                   {"body", json::Value(base64::encode(std::string_view(res->body)))}};
  return Result<std::string>(json::to_string(json::Value(std::move(out))));
}

void wait_until_idle(platform::HeadlessShell& shell, int timeout_ms) {
  // Running out of time is not reported: the function just returns, so callers cannot take its
  // return as proof that all work is done.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Two quiet looks in a row: a task may be between finishing and posting its follow-up.
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int ran = shell.run_pending();
    // All three are needed: nothing ran just now, no background task is active, and nothing is
    // queued. A task finishing after run_pending may have queued more.
    if (ran == 0 && runtime::idle() && shell.pending_count() == 0) {
      if (++quiet >= 2) return;
    } else {
      // Any sign of work starts the count again, so the two quiet looks have to follow one
      // another.
      quiet = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

json::Value trays_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& t : shell.tray_icons()) {
    json::Object o;
    o.set("id", json::Value(t.id));
    o.set("title", json::Value(t.title));
    o.set("tooltip", json::Value(t.tooltip));
    o.set("visible", json::Value(t.visible));
    // The picture is reported by its size alone, which tells whether an icon is set without
    // putting pixels in the document.
    if (t.icon) {
      json::Object size;
      size.set("width", json::Value(static_cast<std::uint64_t>(t.icon->width)));
      size.set("height", json::Value(static_cast<std::uint64_t>(t.icon->height)));
      o.set("icon", json::Value(std::move(size)));
    } else {
      o.set("icon", json::Value());
    }
    o.set("menu", menu_json(t.menu));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

std::string shell_state_json(const platform::HeadlessShell& shell) {
  json::Object state;
  state.set("windows", windows_json(shell));
  state.set("webviews", webviews_json(shell));
  state.set("menu_bar", menu_json(shell.menu_bar()));
  state.set("popups", popups_json(shell));
  state.set("opened", opened_json(shell));
  state.set("messages", messages_json(shell));
  state.set("file_dialogs", file_dialogs_json(shell));
  state.set("trays", trays_json(shell));
  state.set("clipboard", clipboard_json(shell));
  // Null in the document while the shell has no exit code, which keeps that apart from an exit
  // with code 0.
  auto code = shell.exit_code();
  state.set("exit_code", code ? json::Value(*code) : json::Value());
  state.set("sandbox", json::Value(shell.sandbox_state()));
  return json::to_string(json::Value(std::move(state)), json::Layout::Pretty);
}

Result<void> write_shell_state(const platform::HeadlessShell& shell,
                               const std::filesystem::path& file) {
  // An existing file is replaced, so a script that writes to one name repeatedly keeps the latest
  // state.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + file.string());
  out << shell_state_json(shell) << '\n';
  if (!out) return fail("cannot write " + file.string());
  return {};
}

}  // namespace kes::invoke
