// The plug-in registry: every folder under <data>/plugins checked once at init.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/app_state.h"
#include "data/data.h"
#include "file_rules/file_rules.h"
#include "logger/logger.h"
#include "plugin/plugin.h"
#include "plugin/session.h"
#include "util/os_error.h"
#include "util/unicode.h"

namespace kes::plugin {

namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_manifest(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(os_error_text(errno ? errno : EACCES));
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return fail(os_error_text(EIO));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

bool blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, C2 80 to C2 9F in UTF-8): a line feed
// in a version would start a line of its own in the log. The bidirectional marks, embeddings,
// overrides and isolates (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) count as well: they
// would show a name in the log and the pages in another order than it is written.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
    if (c == 0xE2 && i + 2 < text.size()) {
      const auto b = static_cast<unsigned char>(text[i + 1]);
      const auto d = static_cast<unsigned char>(text[i + 2]);
      if (b == 0x80 && (d == 0x8E || d == 0x8F || (d >= 0xAA && d <= 0xAE))) return true;
      if (b == 0x81 && d >= 0xA6 && d <= 0xA9) return true;
    }
  }
  return false;
}

// Whether the relative path stays inside its folder by its text alone: not absolute, and no ".."
// climbs above where it starts.
bool stays_inside(std::string_view relative) {
  if (relative.starts_with('/')) return false;
  int depth = 0;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(at, end - at);
    if (piece == "..") {
      if (--depth < 0) return false;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    at = end + 1;
  }
  return true;
}

// Whether `target`, links followed, lies inside `folder`, links followed.
bool resolves_inside(const fs::path& folder, const fs::path& target) {
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path resolved = fs::canonical(target, ec);
  if (ec) return false;
  auto b = base.begin(), r = resolved.begin();
  for (; b != base.end(); ++b, ++r)
    if (r == resolved.end() || *b != *r) return false;
  return true;
}

// The checks of one plug-in folder, in order; the first failure's text.
Result<records::LoadedPlugin> check_plugin(const fs::path& folder, const std::string& name) {
  auto text = read_manifest(folder / "manifest.json");
  if (!text) return fail("manifest 读取失败: " + text.error());
  auto manifest = records::read_plugin_manifest(*text);
  if (!manifest) return fail("manifest 格式错误: " + manifest.error());
  if (manifest->id != name)
    return fail("manifest.id（" + manifest->id + "）与目录名（" + name + "）不一致");
  if (blank(manifest->name) || blank(manifest->version)) return fail("name/version 不能为空");
  if (has_control_character(manifest->name) || has_control_character(manifest->version))
    return fail("name/version 不能含控制字符");
  if (manifest->api_version > kHostApiVersion) {
    return fail("api_version " + std::to_string(manifest->api_version) + " 高于宿主支持 " +
                std::to_string(kHostApiVersion));
  }
  if (blank(manifest->parser)) return fail("parser 不能为空（一期解析脚本相对路径）");
  // A plug-in runs only code of its own folder: no absolute path, no climbing out, no link that
  // leads elsewhere.
  const std::string outside = "解析脚本必须位于插件目录内: " + manifest->parser;
  if (!stays_inside(manifest->parser)) return fail(outside);
  const fs::path parser = folder / manifest->parser;
  if (!is_file(parser)) return fail("解析脚本不存在: " + manifest->parser);
  if (!resolves_inside(folder, parser)) return fail(outside);
  KES_TRY(file_rules::validate_rules(manifest->rules, "manifest.json（" + name + "）"));
  for (const auto& permission : manifest->permissions) {
    if (permission != "read-file" && permission != "write-cache") {
      return fail("权限「" + permission +
                  "」不在一期白名单（read-file/write-cache）；network 未开放");
    }
  }
  return records::LoadedPlugin{manifest->id,
                               manifest->name,
                               manifest->version,
                               folder,
                               parser,
                               std::move(manifest->rules),
                               std::move(manifest->permissions),
                               manifest->api_version};
}

// The names of the folders (links followed) in `dir`, in byte order.
Result<std::vector<std::string>> plugin_folders(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail("读取插件目录失败: " + os_error_text(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (is_folder(dir / name)) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<void> load_plugins(app::AppState& state) {
  auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return fail(std::move(data_dir).error());
  const fs::path dir = *data_dir / "plugins";
  std::vector<records::LoadedPlugin> loaded;
  if (is_folder(dir)) {
    auto names = plugin_folders(dir);
    if (!names) return fail(std::move(names).error());
    for (const auto& raw : *names) {
      const std::string name = lossy_utf8(raw);
      auto plugin = check_plugin(dir / raw, name);
      if (!plugin) {
        logger::app("[plugin] 跳过损坏插件 " + name + ": " + plugin.error());
        continue;
      }
      logger::app("[plugin] 已注册 " + plugin->name + " v" + plugin->version + "（" +
                  std::to_string(plugin->rules.size()) + " 条规则）");
      loaded.push_back(std::move(*plugin));
    }
  }
  auto stored = state.plugins.with(
      [&](std::vector<records::LoadedPlugin>& plugins) { plugins = std::move(loaded); });
  if (!stored) std::abort();  // a poisoned registry is a fault of the program itself
  return {};
}

Result<void> init_step(app::AppState& state) {
  // Folders of sessions from earlier runs belong to children that are gone.
  if (auto root = cache_root(state)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*root, ec)) fs::remove_all(entry.path(), ec);
    // Earlier versions made it readable by everyone.
    if (is_folder(*root)) ::chmod(root->c_str(), 0700);
  }
  return load_plugins(state);
}

std::vector<records::PluginInfo> plugin_list(app::AppState& state) {
  auto list = state.plugins.with([](const std::vector<records::LoadedPlugin>& plugins) {
    std::vector<records::PluginInfo> out;
    for (const auto& p : plugins)
      out.push_back({p.id, p.name, p.version, p.api_version, p.rules, p.permissions});
    return out;
  });
  if (!list) std::abort();
  return std::move(*list);
}

}  // namespace kes::plugin
