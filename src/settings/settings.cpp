/*
 * Builds the settings map in layers, reads typed values out of it, and carries changes to disk,
 * memory, pages and the installed hooks. At start-up, load_settings merges the res file with the
 * built-in text, lays the user's file over that, drops keys of other platforms and resolves the
 * user agent. set_value and set_settings save first, then replace the stored map, then emit the
 * event, all under the settings lock. Hooks are copied out under their own mutex and called after
 * it is released.
 */
#include "settings/settings.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "data/data.h"
#include "events/events.h"
#include "logger/logger.h"
#include "settings/builtin_texts.h"
#include "settings/files.h"
#include "util/atomic_file.h"

namespace kes::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserAgentTemplate =
    "Mozilla/5.0 {{user_agent_os_platform}} AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";

// The hooks other modules install. Installed once at start-up, read from any thread.
struct Hooks {
  // Guards every field below and is held only while they are copied or swapped, not while a hook
  // runs.
  std::mutex mutex;
  MenuRebuilder menu;
  // As the bar was last built: a capture of a shortcut turns them off until it ends.
  Accelerators accelerators = Accelerators::On;
  ApplyHooks apply;
  SettingsWindowOpener opener;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
// The copy keeps the callable alive and lets the caller run it without the mutex, so a hook may
// itself use functions that lock it.
template <class T>
T copy_hook(T Hooks::*member) {
  std::lock_guard lock(hooks().mutex);
  return hooks().*member;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The leading and trailing white space of `text` removed.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

const json::Value* member(const json::Value& map, std::string_view key) {
  return map.find(key);
}

json::Value object_or_empty(Result<json::Value> parsed) {
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return json::Value(json::Object{});
}

// The array-of-entries merge of resource_text: the file's entries, then the built-in entries
// whose "key" the file does not have.
json::Value merge_entries(json::Array file, const json::Array& builtin) {
  std::set<std::string, std::less<>> keys;
  for (const json::Value& entry : file) {
    const json::Value* key = entry.find("key");
    // An entry whose "key" is absent or not a string stays in the result but cannot shadow a
    // built-in entry.
    if (key && key->is_string()) keys.insert(key->as_string());
  }
  for (const json::Value& entry : builtin) {
    const json::Value* key = entry.find("key");
    if (!key || !key->is_string() || keys.contains(key->as_string())) continue;
    // Also keeps a key that occurs twice in the built-in list from being added twice. With file
    // keys a, b and built-in keys b, c, c the result is a, b, c.
    keys.insert(key->as_string());
    file.push_back(entry);
  }
  return json::Value(std::move(file));
}

// Merges one level deep: when both sides hold a member, the file's value stands whole, even if it
// is an object lacking members the built-in one has.
json::Value merge_members(json::Object file, const json::Object& builtin) {
  for (const auto& [key, value] : builtin) {
    if (!file.contains(key)) file.set(key, value);
  }
  return json::Value(std::move(file));
}

}  // namespace

// ---- Resource texts and files ---------------------------------------------------------------

std::string resource_text(SettingsState& state, std::string_view name, std::string_view builtin) {
  const auto res = data::res_dir(state);
  if (!res) return std::string(builtin);
  const fs::path path = *res / std::string(name);
  auto file_text = read_text_file(path);
  if (!file_text) return std::string(builtin);

  const size_t first = builtin.find_first_not_of(" \t\r\n");
  // The built-in text, not the file, decides between the two merges. A file of the other kind
  // counts as unreadable: it adds nothing, the result is the built-in content alone, and
  // file_readable stays false so the file is not overwritten.
  const bool entries = first != std::string_view::npos && builtin[first] == '[';
  auto file_value = json::parse(*file_text);
  auto builtin_value = json::parse(builtin);
  bool file_readable = false;
  json::Value merged;
  if (entries) {
    json::Array file_entries;
    if (file_value && file_value->is_array()) {
      file_readable = true;
      file_entries = std::move(file_value->as_array());
    }
    json::Array builtin_entries;
    if (builtin_value && builtin_value->is_array()) builtin_entries = builtin_value->as_array();
    merged = merge_entries(std::move(file_entries), builtin_entries);
  } else {
    json::Object file_members;
    if (file_value && file_value->is_object()) {
      file_readable = true;
      file_members = std::move(file_value->as_object());
    }
    json::Object builtin_members;
    if (builtin_value && builtin_value->is_object()) builtin_members = builtin_value->as_object();
    merged = merge_members(std::move(file_members), builtin_members);
  }
  std::string result = json::to_string(merged, json::Layout::Pretty);
  if (file_readable && result != *file_text) {
    // Best effort: the merged text is used whether or not the copy can be refreshed.
    kes::ignore(write_file_atomic(path, result),
                "the merged text is used whether or not the copy can be refreshed");
  }
  return result;
}

json::Value load_settings(SettingsState& state) {
  const json::Value builtin = object_or_empty(json::parse(builtin::settings_default()));
  const auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return builtin;

  json::Value map = [&] {
    auto parsed =
        json::parse(resource_text(state, kSettingsDefaultName, builtin::settings_default()));
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return builtin;
  }();

  const fs::path file = *data_dir / "user" / std::string(kSettingsFileName);
  if (!file_exists(file)) {
    // The first start leaves the defaults on disk; failing here only costs the copy.
    kes::ignore(write_user_file(*data_dir, kSettingsFileName, settings_to_pretty_json(map)),
                "the defaults serve; failing here only costs the copy on disk");
  }
  if (auto text = read_text_file(file)) {
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) {
      // Lays the user's file over key by key: a default stays only where the user's file has no
      // such key, and a value that is itself an object replaces the default whole.
      for (auto& [key, value] : parsed->as_object()) map.as_object().set(key, std::move(value));
    }
  }
  // Both steps follow the overlay because the user's file may hold keys of another platform or its
  // own user agent. They change the returned map only; the file on disk is left alone here.
  retain_platform_keys(state, map);
  map.as_object().set("browser.user_agent", json::Value(user_agent(map)));
  return map;
}

Result<void> save_settings(SettingsState& state, const json::Value& map) {
  auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return fail(std::string(kNoDataDirText));
  return write_user_file(*data_dir, kSettingsFileName, settings_to_pretty_json(map));
}

// ---- Schema ---------------------------------------------------------------------------------

std::vector<SettingDef> load_schema(SettingsState& state) {
  const std::string text = resource_text(state, kSettingsSchemaName, builtin::settings_schema());
  if (auto defs = read_setting_defs(text)) return std::move(*defs);
  if (auto defs = read_setting_defs(builtin::settings_schema())) return std::move(*defs);
  return {};
}

bool applies_here(std::string_view platform) {
  std::string_view rest = trim(platform);
  if (rest.empty()) return true;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    // Compares whole words: "macos linux" fails on "macos", is cut and trimmed to "linux", and
    // matches; "linuxarm" does not match.
    if (rest.substr(0, end) == kPlatformWord) return true;
    rest = trim(rest.substr(end));
  }
  return false;
}

std::vector<SettingDef> filter_schema(std::vector<SettingDef> defs) {
  std::vector<SettingDef> kept;
  kept.reserve(defs.size());
  for (SettingDef& def : defs) {
    if (applies_here(def.platform)) kept.push_back(std::move(def));
  }
  return kept;
}

void retain_platform_keys(SettingsState& state, json::Value& map) {
  if (!map.is_object()) return;
  std::map<std::string, std::string, std::less<>> platform_of;
  for (SettingDef& def : load_schema(state)) platform_of[def.key] = std::move(def.platform);
  std::vector<std::string> drop;
  for (const auto& [key, value] : map.as_object()) {
    auto found = platform_of.find(key);
    // Keys the schema does not list are kept. Erasing waits until the loop ends, since removing
    // members while iterating could invalidate the iteration.
    if (found != platform_of.end() && !applies_here(found->second)) drop.push_back(key);
  }
  for (const std::string& key : drop) map.as_object().erase(key);
}

// ---- Readers ----------------------------------------------------------------------------------

std::string get_string(const json::Value& map, std::string_view key, std::string_view fallback) {
  const json::Value* value = member(map, key);
  if (value && value->is_string()) return value->as_string();
  return std::string(fallback);
}

bool get_bool(const json::Value& map, std::string_view key, bool fallback) {
  const json::Value* value = member(map, key);
  if (!value) return fallback;
  if (value->is_bool()) return value->as_bool();
  if (value->is_string()) {
    if (value->as_string() == "true") return true;
    if (value->as_string() == "false") return false;
  }
  return fallback;
}

double get_number(const json::Value& map, std::string_view key, double fallback) {
  const json::Value* value = member(map, key);
  if (!value) return fallback;
  if (value->is_number()) return value->as_f64();
  if (!value->is_string()) return fallback;
  std::string_view text = value->as_string();
  // std::from_chars accepts a leading minus but no plus, so "+1.5" is stripped to "1.5" first. A
  // bare "+" becomes empty and gives the fallback.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  double parsed = 0;
  // from_chars stops at the first character it cannot use: for "12px" it parses 12 and leaves
  // `end` at "p", so the comparison with the end of the text below rejects it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // A size or interval that reads as infinity or NaN is no use to any caller.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) {
    return fallback;
  }
  return parsed;
}

std::string user_agent(const json::Value& map) {
  // trim returns a view into the temporary string from get_string; building `text` in the same
  // expression copies it before that temporary is destroyed.
  std::string text(trim(get_string(map, "browser.user_agent", "")));
  if (text.empty()) text = kUserAgentTemplate;
  const std::string token = os_platform_token();
  // The search resumes after the inserted token, so the loop advances past each replacement and
  // ends whatever the token contains.
  for (size_t at = text.find(kUserAgentPlaceholder); at != std::string::npos;
       at = text.find(kUserAgentPlaceholder, at + token.size())) {
    text.replace(at, kUserAgentPlaceholder.size(), token);
  }
  return text;
}

namespace {
fs::path folder_setting(const json::Value& map, std::string_view key) {
  const std::string text(trim(get_string(map, key, "")));
  if (!text.empty()) return fs::path(text);
  return system_download_dir();
}
}  // namespace

fs::path download_dir(const json::Value& map) {
  return folder_setting(map, "download.dir");
}

fs::path screenshot_save_dir(const json::Value& map) {
  return folder_setting(map, "screenshot.save_dir");
}

std::string_view win_new_mode(const json::Value& map) {
  const std::string mode = get_string(map, "win.new.mode", "normal");
  // Each branch returns a literal rather than `mode`, whose storage ends with the function; any
  // other stored text falls to "normal".
  if (mode == "last") return "last";
  if (mode == "maximized") return "maximized";
  return "normal";
}

std::string_view win_startup_mode(const json::Value& map) {
  return get_string(map, "win.startup.mode", "normal") == "maximized" ? "maximized" : "normal";
}

// ---- Changing the settings ---------------------------------------------------------------------

namespace {
void emit_changed(const json::Value& map) {
  events::emit_all("settings://changed", map);
}
}  // namespace

Result<void> set_value(SettingsState& state, std::string_view key, json::Value value) {
  // The lock is held from the copy to the event, so a concurrent call cannot base its map on the
  // same old state and drop this key.
  auto held = state.settings.lock();
  if (!held) return fail(std::move(held).error());
  json::Value changed = **held;
  if (!changed.is_object()) changed = json::Value(json::Object{});
  changed.as_object().set(std::string(key), std::move(value));
  // Saved first: memory, file and pages change together or not at all.
  KES_TRY(save_settings(state, changed));
  **held = std::move(changed);
  emit_changed(**held);
  return {};
}

MenuRebuilder set_menu_rebuilder(MenuRebuilder rebuilder) {
  std::lock_guard lock(hooks().mutex);
  return std::exchange(hooks().menu, std::move(rebuilder));
}

ApplyHooks set_apply_hooks(ApplyHooks apply) {
  std::lock_guard lock(hooks().mutex);
  return std::exchange(hooks().apply, std::move(apply));
}

SettingsWindowOpener set_settings_window_opener(SettingsWindowOpener opener) {
  std::lock_guard lock(hooks().mutex);
  return std::exchange(hooks().opener, std::move(opener));
}

Result<void> rebuild_menu(Accelerators accelerators) {
  MenuRebuilder rebuild;
  {
    std::lock_guard lock(hooks().mutex);
    hooks().accelerators = accelerators;
    rebuild = hooks().menu;
  }
  if (!rebuild) return {};
  return rebuild(accelerators);
}

Result<void> refresh_menu() {
  MenuRebuilder rebuild;
  Accelerators accelerators;
  {
    // Reuses the recorded mode, so a refresh during a shortcut capture, where it is Off, does not
    // switch the accelerators back on.
    std::lock_guard lock(hooks().mutex);
    rebuild = hooks().menu;
    accelerators = hooks().accelerators;
  }
  if (!rebuild) return {};
  return rebuild(accelerators);
}

// ---- Command bodies -----------------------------------------------------------------------------

Result<json::Value> get_settings(SettingsState& state) {
  return copy_map(state.settings);
}

Result<void> set_settings(SettingsState& state, json::Value settings) {
  if (!settings.is_object()) return fail(json::invalid_type(settings, "a map"));
  // Runs before the save so that dropped keys reach neither the file nor memory, and outside the
  // lock, as it reads the schema resource from disk.
  retain_platform_keys(state, settings);
  bool log_enabled = false;
  bool show_func_bar = true;
  {
    auto held = state.settings.lock();
    if (!held) return fail(std::move(held).error());
    // Saved before it replaces the stored map: a failed save leaves memory, file and pages as
    // they were.
    KES_TRY(save_settings(state, settings));
    **held = std::move(settings);
    // Read here because **held may only be used while the lock is held; the copies serve after the
    // block.
    log_enabled = get_bool(**held, "log.enabled", false);
    show_func_bar = get_bool(**held, "funcbar.show", true);
    emit_changed(**held);
  }
  // From here on the settings lock is free, so the hooks and the menu rebuild can lock the
  // settings themselves.
  logger::set_enabled(log_enabled);
  const ApplyHooks apply = copy_hook(&Hooks::apply);
  if (apply.emit_func_bar) apply.emit_func_bar(show_func_bar);
  if (apply.reapply_text_auto) apply.reapply_text_auto();
  // An error here is returned although the new settings are already saved and stored; it reports
  // the menu, not the settings. On also ends the Off mode left by a shortcut capture.
  return rebuild_menu(Accelerators::On);
}

Result<std::vector<SettingDef>> get_settings_schema(SettingsState& state) {
  return filter_schema(load_schema(state));
}

Result<void> open_settings(SettingsState&) {
  const SettingsWindowOpener open = copy_hook(&Hooks::opener);
  if (!open) return fail("设置窗口暂不可用");
  return open();
}

}  // namespace kes::settings
