/*
 * Loads, validates and saves the map from action key to accelerator text, and turns it into what
 * the menu bar attaches. Loading lays the user's file over the merged defaults; set_shortcuts
 * checks the texts, then saves, stores and rebuilds the menu. The capture commands only switch the
 * menu's accelerators off and on again and leave the map alone.
 */
#include <utility>

#include "data/data.h"
#include "logger/logger.h"
#include "settings/builtin_texts.h"
#include "settings/files.h"
#include "settings/settings.h"

namespace kes::shortcuts {
namespace fs = std::filesystem;
using settings::kShortcutsFileName;

namespace {

// A JSON object whose values are all strings, or nothing.
std::optional<json::Value> string_map(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // All or nothing: {"a": "Ctrl+A", "b": 5} is rejected whole because of "b", so no caller gets a
  // partly usable map.
  for (const auto& [key, value] : parsed->as_object()) {
    if (!value.is_string()) return std::nullopt;
  }
  return std::move(*parsed);
}

json::Value builtin_defaults() {
  return string_map(settings::builtin::shortcuts_default()).value_or(json::Value(json::Object{}));
}

}  // namespace

json::Value load_shortcuts(settings::SettingsState& state) {
  const auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return builtin_defaults();

  json::Value map = string_map(settings::resource_text(state, settings::kShortcutsDefaultName,
                                                       settings::builtin::shortcuts_default()))
                        .value_or(builtin_defaults());
  const fs::path file = *data_dir / "user" / std::string(kShortcutsFileName);
  if (!settings::file_exists(file)) {
    // The first start leaves the defaults on disk; failing here only costs the copy.
    kes::ignore(settings::write_user_file(*data_dir, kShortcutsFileName,
                                          settings::shortcuts_to_pretty_json(map)),
                "the defaults serve; failing here only costs the copy on disk");
  }
  if (auto text = settings::read_text_file(file)) {
    if (auto user = string_map(*text)) {
      // An empty text also replaces its default, so a user can leave an action without an
      // accelerator.
      for (auto& [key, value] : user->as_object()) map.as_object().set(key, std::move(value));
    }
  }
  return map;
}

Result<void> save_shortcuts(settings::SettingsState& state, const json::Value& map) {
  auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return fail(std::string(settings::kNoDataDirText));
  return settings::write_user_file(*data_dir, kShortcutsFileName,
                                   settings::shortcuts_to_pretty_json(map));
}

std::map<std::string, accel::Accelerator> menu_accelerators(const json::Value& map) {
  std::map<std::string, accel::Accelerator> out;
  if (!map.is_object()) return out;
  for (const auto& [key, value] : map.as_object()) {
    if (!value.is_string()) continue;
    // The parse has three outcomes: an error, which is logged and skipped; success without an
    // accelerator, for a blank text; and an accelerator, which is attached.
    auto parsed = accel::parse(value.as_string());
    if (!parsed) {
      logger::error("[shortcuts] 跳过 " + key + ": " + parsed.error());
      continue;
    }
    if (*parsed) out.emplace(key, std::move(**parsed));
  }
  return out;
}

}  // namespace kes::shortcuts

namespace kes::settings {

Result<json::Value> get_shortcuts(settings::SettingsState& state) {
  return copy_map(state.shortcuts);
}

Result<void> set_shortcuts(settings::SettingsState& state, json::Value shortcuts) {
  if (!shortcuts.is_object()) return fail(json::invalid_type(shortcuts, "a map"));
  // Every accelerator must be one the menu bar can attach; otherwise nothing changes.
  for (const auto& [key, value] : shortcuts.as_object()) {
    // The checks run on the argument, before the lock is taken; the key put in front of the parse
    // error names the entry that was refused.
    if (!value.is_string()) return fail(json::invalid_type(value, "a string"));
    auto parsed = accel::parse(value.as_string());
    if (!parsed) return fail(key + ": " + parsed.error());
  }
  {
    auto held = state.shortcuts.lock();
    if (!held) return fail(std::move(held).error());
    KES_TRY(shortcuts::save_shortcuts(state, shortcuts));
    **held = std::move(shortcuts);
  }
  // Runs after the lock is released, so a rebuilder can lock the shortcuts to read the new map. An
  // error here leaves the new map saved and stored.
  return rebuild_menu(Accelerators::On);
}

Result<std::vector<SettingDef>> get_shortcuts_schema(settings::SettingsState& state) {
  const std::string text = resource_text(state, kShortcutsSchemaName, builtin::shortcuts_schema());
  auto defs = read_setting_defs(text);
  if (!defs) return std::vector<SettingDef>{};
  return filter_schema(std::move(*defs));
}

// Off stays recorded, and refresh_menu keeps to it, until end_shortcut_capture, set_shortcuts or
// set_settings asks for On.
Result<void> begin_shortcut_capture(settings::SettingsState&) {
  return rebuild_menu(Accelerators::Off);
}

Result<void> end_shortcut_capture(settings::SettingsState&) {
  return rebuild_menu(Accelerators::On);
}

}  // namespace kes::settings
