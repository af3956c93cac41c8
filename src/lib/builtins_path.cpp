// plugin:path: POSIX path text worked on lexically, and the folders a page may name by role.
// Only resolve (the current folder) and resolve_directory look at the machine.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "data/data.h"
#include "lib/builtins_internal.h"
#include "settings/settings.h"

namespace kes::lib::builtin {
namespace {

// "." and empty segments go, ".." takes back the segment before it (never above "/"; a relative
// path keeps its leading ".."); "" is ".".
std::string normalize(std::string_view path) {
  const bool absolute = path.starts_with('/');
  // The segments are views into path; no text is copied until out is built.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // A start equal to size() is still a valid position and gives an empty segment, which is
  // skipped; slash + 1 then lies past the end and stops the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A kept ".." can't be taken back, so "../../a" stays as it is, while "a/../../b" becomes
      // "../b". In an absolute path a ".." with nothing before it is dropped: "/a/../../b" becomes
      // "/b".
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(segment);
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

// One element that is no string refuses the whole list.
Result<std::vector<std::string>> path_list(const Call& c) {
  auto list = c.args.array("paths");
  if (!list) return fail(list.error());
  std::vector<std::string> out;
  for (const auto& p : **list) {
    if (!p.is_string()) return fail(wrong_arg(c.args.command(), "paths", "a sequence of strings"));
    out.push_back(p.as_string());
  }
  return out;
}

// A later part that starts with "/" doesn't start over: "a" and "/b" give "a//b", which normalize
// turns into "a/b". An empty list gives ".".
std::string join(const std::vector<std::string>& paths) {
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) joined += '/';
    joined += paths[i];
  }
  return normalize(joined);
}

std::string current_folder() {
  std::string buffer(4096, '\0');
  // Fails when the folder is gone or its path doesn't fit the buffer, for example; "/" then still
  // gives resolve an absolute start.
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  // Cuts the buffer at the terminating zero; the string would otherwise carry all 4096 bytes.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

std::string resolve(const std::vector<std::string>& paths) {
  std::vector<std::string> used;
  bool absolute = false;
  // Walks from the last part back to the nearest absolute one, as whatever stands before that has
  // no effect: "/a", "/c", "d" gives "/c/d". Empty parts are skipped, which also keeps front()
  // valid.
  for (auto it = paths.rbegin(); it != paths.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    used.insert(used.begin(), *it);
    absolute = it->front() == '/';
  }
  // With no absolute part, or no parts at all, the current folder leads the result.
  if (!absolute) used.insert(used.begin(), current_folder());
  return join(used);
}

// The path without its trailing slashes ("/" stays).
std::string_view strip_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// "/a/b/" gives "/a", "a" gives "." and "/a" gives "/". The head is stripped again for doubled
// slashes, so "a//b" gives "a".
std::string dirname(std::string_view path) {
  path = strip_trailing(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view head = strip_trailing(path.substr(0, slash));
  if (head.empty() || head == "/") return "/";
  return std::string(head);
}

std::string_view last_component(std::string_view path) {
  path = strip_trailing(path);
  // The root has no last component, so basename and extname of "/" are empty.
  if (path == "/") return {};
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string basename(std::string_view path, std::string_view ext) {
  std::string_view name = last_component(path);
  // A name that is nothing but the suffix stays whole: ".txt" with ext ".txt" is kept, while
  // "a.txt" becomes "a".
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
    name.remove_suffix(ext.size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  const std::string_view name = last_component(path);
  // The last dot counts, and it is left out of the result: "a.tar.gz" gives "gz".
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An unset, empty or relative value gives the fallback, so the result is absolute as long as the
  // fallback is.
  return v && *v == '/' ? std::string(v) : fallback;
}

Result<std::string> directory(std::string_view name) {
  // Without a usable HOME the defaults begin with a doubled slash, as in "//.config";
  // resolve_directory normalizes it away.
  const std::string home = env_or("HOME", "/");
  if (name == "home") return home;
  if (name == "config") return env_or("XDG_CONFIG_HOME", home + "/.config");
  if (name == "data") return env_or("XDG_DATA_HOME", home + "/.local/share");
  if (name == "cache") return env_or("XDG_CACHE_HOME", home + "/.cache");
  if (name == "temp") return env_or("TMPDIR", "/tmp");
  static constexpr std::pair<std::string_view, std::pair<std::string_view, std::string_view>>
      kUserDirs[] = {
          {"download", {"DOWNLOAD", "Downloads"}},  {"desktop", {"DESKTOP", "Desktop"}},
          {"document", {"DOCUMENTS", "Documents"}}, {"picture", {"PICTURES", "Pictures"}},
          {"video", {"VIDEOS", "Videos"}},          {"audio", {"MUSIC", "Music"}}};
  for (const auto& [role, dir] : kUserDirs)
    if (name == role) return settings::xdg_user_dir(dir.first, dir.second).string();
  if (name == "appData") {
    auto root = data::data_root(app::app_state());
    if (!root) return fail(root.error());
    return root->string();
  }
  if (name == "appLog") {
    auto folder = data::versioned_data_dir(app::app_state());
    if (!folder) return fail(folder.error());
    return (*folder / "logs").string();
  }
  if (name == "resource") {
    auto installed = data::environment()->installed_resource_folder();
    if (!installed) return fail("the installed resources are not found");
    return (*installed / "resources").string();
  }
  return fail("unknown directory `" + std::string(name) + "`");
}

// error and value each send the reply, so a failed read has to return at once for the call to get
// one answer.
void text_of_path(const Call& c, std::string (*f)(std::string_view)) {
  auto path = c.args.text("path");
  if (!path) return c.error(path.error());
  c.value(json::Value(f(*path)));
}

void with_paths(const Call& c, std::string (*f)(const std::vector<std::string>&)) {
  auto paths = path_list(c);
  if (!paths) return c.error(paths.error());
  c.value(json::Value(f(*paths)));
}

void basename_command(const Call& c) {
  auto path = c.args.text("path");
  if (!path) return c.error(path.error());
  const json::Value* ext = c.args.find("ext");
  // Checked by hand, since optional_text would quietly pass over an ext of the wrong type. An
  // absent or null ext removes nothing.
  if (ext && !ext->is_string()) return c.error(wrong_arg(c.args.command(), "ext", "a string"));
  c.value(json::Value(basename(*path, ext ? ext->as_string() : std::string())));
}

void resolve_directory(const Call& c) {
  auto name = c.args.text("directory");
  if (!name) return c.error(name.error());
  const json::Value* tail = c.args.find("path");
  if (tail && !tail->is_string()) return c.error(wrong_arg(c.args.command(), "path", "a string"));
  auto base = directory(*name);
  if (!base) return c.error(base.error());
  // A path that starts with "/" is still appended to the base: "/home/u" with "/x" gives
  // "/home/u/x".
  c.value(json::Value(tail ? join({*base, tail->as_string()}) : normalize(*base)));
}

constexpr Entry kPathEntries[] = {
    {"path|normalize", [](const Call& c) { text_of_path(c, &normalize); }},
    {"path|join", [](const Call& c) { with_paths(c, &join); }},
    {"path|resolve", [](const Call& c) { with_paths(c, &resolve); }},
    {"path|dirname", [](const Call& c) { text_of_path(c, &dirname); }},
    {"path|basename", basename_command},
    {"path|extname", [](const Call& c) { text_of_path(c, &extname); }},
    {"path|is_absolute",
     [](const Call& c) {
       auto path = c.args.text("path");
       if (!path) return c.error(path.error());
       c.value(json::Value(path->starts_with('/')));
     }},
    {"path|resolve_directory", resolve_directory},
};

}  // namespace

// The span and its keys refer to static data, so the merged table in handlers() can keep views of
// them.
std::span<const Entry> path_entries() {
  return kPathEntries;
}

}  // namespace kes::lib::builtin
