// Registration as a web browser: a desktop entry that lists the program for http and https, written
// on every start. The default browser is never changed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes::lib {

// The text of kestrova.desktop for the executable `exe`.
std::string desktop_entry(const std::filesystem::path& exe);
// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
Result<std::filesystem::path> default_applications_dir();
// Writes <applications_dir>/kestrova.desktop (atomically), creating the folder.
Result<void> write_desktop_entry(const std::filesystem::path& applications_dir,
                                 const std::filesystem::path& exe);
// The whole registration into the folder `applications_dir` names; failures are logged with
// "[browser-reg]".
void register_browser(const std::function<Result<std::filesystem::path>()>& applications_dir);

}  // namespace kes::lib
