// The built-in texts, embedded byte for byte from src/settings/defaults when the program is built.
#pragma once

#include <string_view>

namespace kes::settings::builtin {

std::string_view settings_default();   // settings-default.json
std::string_view settings_schema();    // settings-schema.json
std::string_view shortcuts_default();  // shortcuts-default.win.json
std::string_view shortcuts_schema();   // shortcuts-schema.json
std::string_view themes_seed();        // themes.json (the theme seed)

}  // namespace kes::settings::builtin
