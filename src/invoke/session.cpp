#include "invoke/session.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "json/json.h"
#include "runtime/runtime.h"

namespace kes::invoke {
namespace {

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::string accel_text(const platform::KeyChord& chord) {
  std::string out;
  if (chord.modifiers & platform::kControl) out += "<Control>";
  if (chord.modifiers & platform::kShift) out += "<Shift>";
  if (chord.modifiers & platform::kAlt) out += "<Alt>";
  if (chord.modifiers & platform::kSuper) out += "<Super>";
  return out + chord.keysym;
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
  return "action";
}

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
    if (!w) continue;
    const auto& g = w->geometry;
    json::Object o;
    o.set("label", json::Value(label));
    o.set("title", json::Value(w->spec.title));
    o.set("x", json::Value(g.inner_position.x));
    o.set("y", json::Value(g.inner_position.y));
    o.set("w", json::Value(g.inner_size.width));
    o.set("h", json::Value(g.inner_size.height));
    o.set("scale", json::Value(g.scale_factor));
    o.set("visible", json::Value(g.visible));
    o.set("focused", json::Value(g.focused));
    o.set("maximized", json::Value(g.maximized));
    o.set("minimized", json::Value(g.minimized));
    o.set("fullscreen", json::Value(g.fullscreen));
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
    o.set("url", json::Value(v->url));
    o.set("x", json::Value(v->spec.bounds.x));
    o.set("y", json::Value(v->spec.bounds.y));
    o.set("w", json::Value(v->spec.bounds.width));
    o.set("h", json::Value(v->spec.bounds.height));
    o.set("visible", json::Value(v->visible));
    o.set("zoom", json::Value(v->zoom));
    o.set("user_agent", json::Value(v->spec.user_agent));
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
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

json::Value opened_json(const platform::HeadlessShell& shell) {
  json::Array out;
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

json::Value file_dialogs_json(const platform::HeadlessShell& shell) {
  json::Array out;
  for (const auto& d : shell.file_dialogs()) {
    json::Object o;
    std::string_view kind = "open_file";
    if (d.kind == platform::FileDialogKind::OpenFiles) kind = "open_files";
    if (d.kind == platform::FileDialogKind::PickFolder) kind = "pick_folder";
    if (d.kind == platform::FileDialogKind::SaveFile) kind = "save_file";
    o.set("kind", json::Value(kind));
    o.set("title", json::Value(d.title));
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
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

}  // namespace

Result<void> run_directive(platform::HeadlessShell& shell, Caller& caller, std::string_view line) {
  auto words = split_words(line);
  if (words.empty()) return fail("empty directive");
  const std::string& name = words[0];
  auto args = words.size() - 1;
  if (name == "@as") {
    if (args < 1 || args > 3) return fail("@as WINDOW [WEBVIEW [URL]]");
    caller.window = words[1];
    caller.webview = args >= 2 ? words[2] : words[1];
    if (args == 3) {
      caller.url = words[3];
      shell.set_page_url(*caller.webview, caller.url);
    } else if (auto current = shell.webview_url(*caller.webview)) {
      caller.url = *current;
    } else {
      caller.url = "kes://app/index.html";
    }
    return {};
  }
  if (name == "@pick") {
    if (args != 1) return fail("@pick ID");
    shell.pick_menu(words[1]);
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
  if (name == "@state") {
    if (args != 1) return fail("@state FILE");
    return write_shell_state(shell, words[1]);
  }
  return fail("unknown directive " + name);
}

void wait_until_idle(platform::HeadlessShell& shell, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Two quiet looks in a row: a task may be between finishing and posting its follow-up.
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int ran = shell.run_pending();
    if (ran == 0 && runtime::idle() && shell.pending_count() == 0) {
      if (++quiet >= 2) return;
    } else {
      quiet = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string shell_state_json(const platform::HeadlessShell& shell) {
  json::Object state;
  state.set("windows", windows_json(shell));
  state.set("webviews", webviews_json(shell));
  state.set("menu_bar", menu_json(shell.menu_bar()));
  state.set("popups", json::Value(json::Array{}));
  state.set("opened", opened_json(shell));
  state.set("messages", messages_json(shell));
  state.set("file_dialogs", file_dialogs_json(shell));
  auto code = shell.exit_code();
  state.set("exit_code", code ? json::Value(*code) : json::Value());
  return json::to_string(json::Value(std::move(state)), json::Layout::Pretty);
}

Result<void> write_shell_state(const platform::HeadlessShell& shell,
                               const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + file.string());
  out << shell_state_json(shell) << '\n';
  if (!out) return fail("cannot write " + file.string());
  return {};
}

}  // namespace kes::invoke
