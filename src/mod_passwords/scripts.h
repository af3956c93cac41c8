// The vault's page scripts as written in src/mod_passwords/scripts, with their placeholders.
#pragma once

#include <string_view>

namespace kes::mod_passwords::scripts {

std::string_view monitor();
std::string_view fill();     // "__FORCE__", "__ORIGIN__", "__USER__", "__PASS__"
std::string_view chooser();  // "__ORIGIN__", "__NAMES__"

}  // namespace kes::mod_passwords::scripts
