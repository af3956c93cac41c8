// Settings, shortcuts and themes: the three user files under <data folder>/user (settings.json,
// shortcuts.win.json, themes.json), laid over the built-in texts, plus the command bodies that
// pages reach through the dispatcher. Readers take the settings map from a caller that holds the
// SettingsState.settings lock; they take no lock themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "settings/accelerator.h"
#include "settings/records.h"
#include "settings/state.h"
#include "util/result.h"

namespace kes::settings {

// The word a schema entry's `platform` names for this build.
inline constexpr std::string_view kPlatformWord = "linux";
inline constexpr std::string_view kUserAgentPlaceholder = "{{user_agent_os_platform}}";
// Error text of every save when the data folder cannot be resolved.
inline constexpr std::string_view kNoDataDirText = "无法获取 app 数据目录";

inline constexpr std::string_view kSettingsDefaultName = "settings-default.json";
inline constexpr std::string_view kSettingsSchemaName = "settings-schema.json";
inline constexpr std::string_view kShortcutsDefaultName = "shortcuts-default.win.json";
inline constexpr std::string_view kShortcutsSchemaName = "shortcuts-schema.json";
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kShortcutsFileName = "shortcuts.win.json";
inline constexpr std::string_view kThemesFileName = "themes.json";  // user file and res seed

// ---- Resource texts and files -------------------------------------------------------------

// The built-in text extended by res/<name> (arrays merged by "key", objects by member); rewrites
// the res file when the merge changes it. Never fails.
std::string resource_text(SettingsState& state, std::string_view name, std::string_view builtin);

// The settings for start-up: defaults (written to user/settings.json on the first start), the
// user's file laid over them, the platform rule, the user agent resolved. Never fails.
json::Value load_settings(SettingsState& state);
// Writes `map` to user/settings.json in the pretty form (atomically).
Result<void> save_settings(SettingsState& state, const json::Value& map);

// ---- Schema --------------------------------------------------------------------------------

// The schema resource, unfiltered; the built-in schema when that does not read; else empty.
std::vector<SettingDef> load_schema(SettingsState& state);
// Whether a `platform` text names this build: blank, or one of its words is kPlatformWord.
bool applies_here(std::string_view platform);
std::vector<SettingDef> filter_schema(std::vector<SettingDef> defs);
// Drops from `map` (a JSON object) the keys the schema reserves for other platforms.
void retain_platform_keys(SettingsState& state, json::Value& map);

// ---- Readers (caller holds the settings lock) ------------------------------------------------

std::string get_string(const json::Value& map, std::string_view key, std::string_view fallback);
// JSON booleans, and exactly the strings "true" / "false"; anything else gives `fallback`.
bool get_bool(const json::Value& map, std::string_view key, bool fallback);
// A JSON number, or a string that reads whole as a decimal number; else `fallback`.
double get_number(const json::Value& map, std::string_view key, double fallback);
// "(X11; Linux <machine>)", the machine as uname reports it.
std::string os_platform_token();
// browser.user_agent trimmed (the built-in template when blank), placeholder replaced.
std::string user_agent(const json::Value& map);
// The user's XDG download folder, else $HOME/Downloads, else ".".
std::filesystem::path system_download_dir();
// The XDG user folder XDG_<name>_DIR ("DESKTOP", "PICTURES", ...), else $HOME/<fallback>, else ".".
std::filesystem::path xdg_user_dir(std::string_view name, std::string_view fallback);
std::filesystem::path download_dir(const json::Value& map);
std::filesystem::path screenshot_save_dir(const json::Value& map);
// "normal", "maximized" or "last".
std::string_view win_new_mode(const json::Value& map);
// "normal" or "maximized".
std::string_view win_startup_mode(const json::Value& map);

// Changes one key natively (the function-bar toggle, the remembered bookmark folder): saves the
// map with the change, keeps it in SettingsState.settings only once saved, then emits
// settings://changed so pages holding a copy stay current.
Result<void> set_value(SettingsState& state, std::string_view key, json::Value value);

// ---- What other modules provide --------------------------------------------------------------

enum class Accelerators { On, Off };

// Rebuilds the menu bar; with Accelerators::Off only `quit` keeps its accelerator. Installed by
// the program's wiring; when none is installed a rebuild succeeds doing nothing.
using MenuRebuilder = std::function<Result<void>(Accelerators)>;
MenuRebuilder set_menu_rebuilder(MenuRebuilder rebuilder);
// Rebuilds the menu bar with the accelerators as they were last set, so that the entries that
// follow the program's state (the recently closed tabs) show it.
Result<void> refresh_menu();

// Called by set_settings after the new map is stored; each may be left empty.
struct ApplyHooks {
  std::function<void(bool show)> emit_func_bar;  // show or hide every window's function bar
  std::function<void()> reapply_text_auto;       // text-auto switches into open pages
};
ApplyHooks set_apply_hooks(ApplyHooks hooks);

// Opens (or brings forward) the settings window; its error text is open_settings' reply.
using SettingsWindowOpener = std::function<Result<void>()>;
SettingsWindowOpener set_settings_window_opener(SettingsWindowOpener opener);

// ---- Command bodies --------------------------------------------------------------------------

Result<json::Value> get_settings(SettingsState& state);
Result<void> set_settings(SettingsState& state, json::Value settings);
Result<std::vector<SettingDef>> get_settings_schema(SettingsState& state);
Result<void> open_settings(SettingsState& state);

Result<json::Value> get_shortcuts(SettingsState& state);
// Refuses a map holding an accelerator the menu could not read; the old map and file stay.
Result<void> set_shortcuts(SettingsState& state, json::Value shortcuts);
Result<std::vector<SettingDef>> get_shortcuts_schema(SettingsState& state);
Result<void> begin_shortcut_capture(SettingsState& state);
Result<void> end_shortcut_capture(SettingsState& state);

Result<ThemesPayload> get_themes(SettingsState& state);
Result<void> set_themes(SettingsState& state, ThemesFile data);

}  // namespace kes::settings

namespace kes::shortcuts {

// Defaults (written to user/shortcuts.win.json on the first start) with the user's file laid
// over them; a file holding anything but strings is ignored. Never fails.
json::Value load_shortcuts(settings::SettingsState& state);
Result<void> save_shortcuts(settings::SettingsState& state, const json::Value& map);
// The accelerators the menu bar attaches, by action key: blank texts are left out, unreadable
// ones are skipped with a log line so that a bad stored text never stops a menu build.
std::map<std::string, accel::Accelerator> menu_accelerators(const json::Value& map);

}  // namespace kes::shortcuts

namespace kes::themes {

Result<void> save_themes(settings::SettingsState& state, const settings::ThemesFile& file);
// The get_themes reply, completing (and when needed writing) the user's file from the seed.
settings::ThemesPayload load_payload(settings::SettingsState& state);

}  // namespace kes::themes
