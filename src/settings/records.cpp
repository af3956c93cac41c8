/*
 * Binds the record types to the JSON layer: reading follows each record's json_fields, and both
 * writers share one pretty layout, so changing that layout for one file leaves the other as it
 * was.
 */
#include "settings/records.h"

namespace kes::settings {

Result<std::vector<SettingDef>> read_setting_defs(std::string_view text) {
  return json::read_text<std::vector<SettingDef>>(text);
}

Result<ThemesFile> read_themes_arg(const json::CallArgs& args) {
  return json::arg<ThemesFile>(args, "set_themes", "data");
}

std::string settings_to_pretty_json(const json::Value& map) {
  return json::to_string(map, json::Layout::Pretty);
}

std::string shortcuts_to_pretty_json(const json::Value& map) {
  return json::to_string(map, json::Layout::Pretty);
}

}  // namespace kes::settings
