// Values that name the machine: the user-agent platform token and the user's download folder.
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace kes::settings {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The value of XDG_<NAME>_DIR in user-dirs.dirs: a quoted path that is absolute or starts with
// "$HOME"; lines of other forms are ignored, as the XDG user-dirs tools do.
std::optional<std::filesystem::path> xdg_dir_entry(const std::string& home, std::string_view name) {
  std::filesystem::path config;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
    config = *xdg;
  } else if (!home.empty()) {
    config = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest = std::string_view(line).substr(start);
    const std::string key = "XDG_" + std::string(name) + "_DIR=\"";
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    const size_t end = rest.find('"');
    if (end == std::string_view::npos) continue;
    std::string value;
    for (size_t i = 0; i < end; ++i) {
      // A backslash escapes the next character.
      if (rest[i] == '\\' && i + 1 < end) ++i;
      value += rest[i];
    }
    if (value.starts_with("$HOME")) {
      if (home.empty()) continue;
      const std::string tail = value.substr(5);
      if (!tail.empty() && tail.front() != '/') continue;
      found = std::filesystem::path(home + tail);
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

std::string os_platform_token() {
  struct utsname names {};
  std::string machine = "x86_64";
  if (uname(&names) == 0 && names.machine[0] != '\0') machine = names.machine;
  return "(X11; Linux " + machine + ")";
}

std::filesystem::path xdg_user_dir(std::string_view name, std::string_view fallback) {
  const std::string home = env("HOME").value_or("");
  if (auto dir = xdg_dir_entry(home, name)) return *dir;
  if (!home.empty()) return std::filesystem::path(home) / fallback;
  return ".";
}

std::filesystem::path system_download_dir() {
  return xdg_user_dir("DOWNLOAD", "Downloads");
}

}  // namespace kes::settings
