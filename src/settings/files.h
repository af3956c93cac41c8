// Internals shared by the settings, shortcut and theme code (not part of the module's face).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "settings/records.h"
#include "settings/settings.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kes::settings {

// The whole file as text; an error when it cannot be read or is not UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);
// Whether the file's metadata can be obtained.
bool file_exists(const std::filesystem::path& path);
// Writes <data folder>/user/<name> atomically, creating the user folder first.
Result<void> write_user_file(const std::filesystem::path& data_dir, std::string_view name,
                             std::string_view text);
// A copy of the in-memory settings or shortcut map; an empty map when it holds no object.
Result<json::Value> copy_map(Guarded<json::Value>& map);
// Rebuilds the menu bar through the installed rebuilder (success when none is installed).
Result<void> rebuild_menu(Accelerators accelerators);

}  // namespace kes::settings
