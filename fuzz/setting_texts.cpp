// The readers behind the settings and shortcut schemas and the themes file, fed any text.
#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "settings/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kes::settings::read_setting_defs(text);
  if (auto value = kes::json::parse(text)) {
    auto themes = kes::settings::read_themes_arg(kes::json::CallArgs::from_json(*value));
    if (themes) (void)kes::json::try_write(*themes);
    if (value->is_object()) {
      (void)kes::settings::settings_to_pretty_json(*value);
      (void)kes::settings::shortcuts_to_pretty_json(*value);
    }
  }
  return 0;
}
