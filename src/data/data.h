// The data root and the data folder. Everything the program stores lives under the data root: the
// default root ($XDG_DATA_HOME/com.kesoft.kes), or the folder that the indicator file
// APP_DATA_ROOT.txt in the default root names. The data folder is the root joined with the data
// version ("1"), holding user, logs, res and temp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "data/state.h"
#include "json/json.h"
#include "util/result.h"

namespace kes::data {

inline constexpr std::uint32_t kDataVersion = 1;
inline constexpr std::string_view kIndicatorFileName = "APP_DATA_ROOT.txt";
inline constexpr std::string_view kAppIdentifier = "com.kesoft.kes";
// set_data_root's refusal of a root whose name is not UTF-8 (the indicator could not hold it).
inline constexpr std::string_view kRootNameNotUtf8 =
    "数据根目录的路径不是有效的 UTF-8 文本，无法记录";

// What the data module asks of the platform. Start-up installs the real one (system() plus the
// shell's message box); tests install fakes, e.g. a probe that reports a folder unwritable.
struct Environment {
  // The default root; an error text when the user's data folder cannot be determined.
  std::function<Result<std::filesystem::path>()> default_root;
  // True when a file can be created in `folder`.
  std::function<bool(const std::filesystem::path& folder)> write_probe;
  // The installed program's resource folder, whose `resources` sub-folder mirrors the data folder;
  // none when unknown.
  std::function<std::optional<std::filesystem::path>()> installed_resource_folder;
  // Shows the data-version notice and returns once the user has closed it.
  std::function<void(std::string_view title, std::string_view text)> show_version_notice;

  // XDG/HOME resolution, the real probe file, <exe dir>/../share/kestrova (else the source tree),
  // and a notice written to standard error.
  static Environment system();
};

// The installed environment (system() until set_environment is called).
std::shared_ptr<const Environment> environment();
// Installs `env` and returns the previous one.
std::shared_ptr<const Environment> set_environment(Environment env);

// Why the data-root wizard must ask the user. JSON keys: mode, defaultRoot, hint, reason.
struct DataRootWizardPayload {
  std::string mode;          // "indicator-corrupt", "invalid-root" or "menu-change"
  std::string default_root;  // the default root (for "menu-change": the current data root)
  std::string hint;          // "invalid-root": the path the indicator names
  std::string reason;        // "invalid-root": "missing" or "unwritable"

  static constexpr std::string_view json_name = "DataRootWizardPayload";
  static constexpr auto json_fields() {
    return std::tuple(json::field("mode", &DataRootWizardPayload::mode),
                      json::field("defaultRoot", &DataRootWizardPayload::default_root),
                      json::field("hint", &DataRootWizardPayload::hint),
                      json::field("reason", &DataRootWizardPayload::reason));
  }
  bool operator==(const DataRootWizardPayload&) const = default;
};

struct RootSound {
  bool operator==(const RootSound&) const = default;
};
using RootCheck = std::variant<RootSound, DataRootWizardPayload>;

// Whether a new root replaces DataState.data_root at once (start-up, start-up wizard) or only at
// the next start (a change from the menu, so that one run never splits its data between two roots).
enum class RootSwitch { Now, AtRestart };

Result<std::filesystem::path> default_data_root();
// The write probe: creates and removes ".kes-write-probe-<pid>" in `folder`.
bool is_writable(const std::filesystem::path& folder);
bool is_writable_dir(const std::filesystem::path& path);
// Creates the default root with its parents and probes it.
Result<void> ensure_default_root();
// The folder an indicator file's text names: an absolute path with the surrounding white space
// trimmed; none when the text is not UTF-8 or names no absolute path (a corrupt indicator).
std::optional<std::string> read_indicator_text(std::string_view text);
// The start-up decision: sound (root stored in state.data_root) or the wizard's payload.
Result<RootCheck> check_data_root(DataState& state);
// Writes (or, for the default root itself, deletes) the indicator; stores the canonical root.
// A root other than the default whose canonical name is not valid UTF-8 is refused
// (kRootNameNotUtf8) and nothing changes.
Result<void> set_data_root(DataState& state, const std::filesystem::path& new_root,
                           RootSwitch when = RootSwitch::Now);
// The current data root: state.data_root, else the default root.
Result<std::filesystem::path> data_root(DataState& state);
// The data folder <root>/1, the base of every stored file. Creates nothing.
Result<std::filesystem::path> versioned_data_dir(DataState& state);
// <data folder>/user/<name>, creating the user folder when it is missing; a folder that cannot be
// made fails with the system's text and " (os error N)".
Result<std::filesystem::path> user_file(DataState& state, std::string_view name);
// First step of init: creates a new data folder with user, logs, res and temp, shows the
// data-version notice when an older version's folder exists, copies the installed resources.
Result<void> ensure_data_dir(DataState& state);
void copy_installed_resources(DataState& state);
void copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);
std::optional<std::filesystem::path> res_dir(DataState& state);
// The text of res/<name>, written from `default_text` first when missing; none when unreadable.
std::optional<std::string> read_res_or_seed(DataState& state, std::string_view name,
                                            std::string_view default_text);

// Body of the command get_app_data_version.
inline std::uint32_t get_app_data_version() {
  return kDataVersion;
}

// The canonical form of a path (realpath), or the path unchanged when it cannot be resolved.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);
// Component-wise equality: a trailing separator or a repeated one makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kes::data
