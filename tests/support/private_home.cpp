/*
 * Turns a program name and a test name into a set of empty folders and points the process
 * environment at them. Both names are first reduced to single path components, then each folder is
 * wiped and made again, and only then are the variables set. A folder that cannot be made ends the
 * process, so no test goes on with the old environment.
 */
#include "private_home.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>

namespace kes::test {
namespace fs = std::filesystem;

namespace {

// A name that is one path component: what is not a letter, digit, '.', '-' or '_' becomes '_'.
std::string component(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  // An empty name becomes "_" and ".." becomes "_..", so the joined path cannot stay at or climb
  // above its parent.
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

void fresh(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "private home: cannot make %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    std::exit(2);
  }
}

}  // namespace

std::string selected_test(int argc, char** argv) {
  constexpr std::string_view kFilter = "--gtest_filter=";
  std::string_view filter;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The last filter given wins.
    if (arg.starts_with(kFilter)) filter = arg.substr(kFilter.size());
  }
  // One case: no pattern characters and no list of patterns.
  if (filter.empty() || filter.find_first_of("*?:-") != std::string_view::npos) return "all";
  // "Store.Opens" comes back as it is, while "Store.*" gives "all".
  return std::string(filter);
}

PrivateHome use_private_home(const fs::path& build_dir, std::string_view program,
                             std::string_view test) {
  PrivateHome h;
  const fs::path homes = build_dir / "test-homes";
  h.folder = homes / component(program) / component(test);
  h.home = h.folder / "home";
  char hash[17];
  // Sixteen hex digits and the terminator fill the 17 bytes; long names don't lengthen the path.
  std::snprintf(hash, sizeof hash, "%016zx",
                std::hash<std::string>{}(std::string(program) + "/" + std::string(test)));
  h.runtime = homes / "run" / hash;
  fresh(h.folder);
  fresh(h.runtime);
  // Must follow the wipe of the parent folder, which would delete these; making them also makes
  // home.
  for (const char* sub : {".local/share", ".config", ".cache"}) fresh(h.home / sub);
  fs::permissions(h.runtime, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", h.home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (h.home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h.home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h.home / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", h.runtime.c_str(), 1);
  return h;
}

}  // namespace kes::test
