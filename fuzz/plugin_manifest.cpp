// Plug-in manifests and file-handler rule files on any text: a list that passes the checks routes
// each of its files to a decision, a plug-in only with the plug-in its rule names, and a plug-in
// session may read only a folder that holds the file it opened.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "file_rules/file_rules.h"
#include "records/files.h"
#include "util/unicode.h"

namespace fr = kes::file_rules;

namespace {

// The paths a rule speaks of: a file of each of its extensions in each of its folders (and in
// each excluded one), and one outside them.
std::vector<std::string> paths_of(const kes::records::HandlerRule& rule) {
  std::vector<std::string> folders = rule.folders;
  folders.insert(folders.end(), rule.exclude.begin(), rule.exclude.end());
  folders.push_back("/elsewhere");
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    for (const auto& ext : rule.ext) {
      if (paths.size() >= 64) return paths;
      paths.push_back(folder + "/sub/file." + ext);
    }
  }
  return paths;
}

bool holds(std::string_view folder, std::string_view path) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (path == folder) return true;
  if (folder == "/") return path.starts_with('/');
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

void check(kes::app::AppState& state, const std::vector<kes::records::HandlerRule>& rules) {
  if (!fr::validate_rules(rules, "fuzz")) return;
  for (const auto& rule : rules) {
    for (const auto& path : paths_of(rule)) {
      // The same list as the user's and as the plug-ins': both decide without failing.
      const fr::ResolvedHandler as_user = fr::resolve_with(state, path, rules, {});
      const fr::ResolvedHandler as_plugins = fr::resolve_with(state, path, {}, rules);
      for (const auto* decided : {&as_user, &as_plugins}) {
        if (decided->target != fr::HandlerTarget::Plugin) continue;
        if (!decided->rule || kes::trim_white_space(decided->plugin_id).empty()) std::abort();
        if (decided->rule->plugin != decided->plugin_id) std::abort();
        if (!holds(fr::allowed_dir(*decided->rule, path), path)) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<kes::app::AppState> state = [] {
    auto made = kes::app::AppState::create();
    kes::app::install_app_state(made.get());
    return made;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = kes::records::read_plugin_manifest(text)) check(*state, manifest->rules);
  if (auto file = kes::records::read_rules_file(text)) check(*state, file->rules);
  return 0;
}
