/*
 * Decides which folder holds the stored data and prepares it for use. At start-up check_data_root
 * reads the indicator file in the default root, then either settles a root through set_data_root
 * or returns a payload for the wizard. ensure_data_dir builds the versioned folder under the root
 * in use, and the path helpers derive their results from that same root, kept in DataState.
 * Questions to the platform go through one process-wide Environment, so installing another changes
 * the answers of later calls. The root must be settled before ensure_data_dir runs, or the folder
 * is made under the default root.
 */
#include "data/data.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "util/atomic_file.h"
#include "util/unicode.h"

#ifndef KES_RESOURCE_TREE_FALLBACK
#define KES_RESOURCE_TREE_FALLBACK ""
#endif

namespace kes::data {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoticeTitle = "Kestrova";
constexpr std::string_view kVersionNoticeText =
    "数据版本已经更新。为确保数据安全，建议您等应用启动后，自行手动进行数据版本的升级，系统不会自行"
    "升级"
    "数据版本。";

// With XDG_DATA_HOME=/data the result is /data/com.kesoft.kes; with it unset or relative and
// HOME=/home/u, it is /home/u/.local/share/com.kesoft.kes. Nothing is created here.
Result<fs::path> system_default_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / kAppIdentifier;
  return fail("无法确定用户数据目录：HOME 未设置");
}

// Really creates a file instead of reading permission bits, so a read-only mount is noticed too. A
// missing folder gives false, because open() makes no parents.
bool probe_by_file(const fs::path& folder) {
  const fs::path probe = folder / (".kes-write-probe-" + std::to_string(::getpid()));
  // Without O_EXCL, a probe left behind by an earlier process with the same id is simply opened
  // again.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// An installed layout wins over the compiled-in tree. For a program at /opt/k/bin/app the
// candidate is /opt/k/share/kestrova, taken only when it has a resources sub-folder.
std::optional<fs::path> system_resource_folder() {
  char exe[PATH_MAX];
  // readlink() adds no terminator, so one byte of the buffer is held back for the one written
  // below.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    const fs::path installed = fs::path(exe).parent_path() / ".." / "share" / "kestrova";
    std::error_code ec;
    if (fs::is_directory(installed / "resources", ec)) return installed.lexically_normal();
  }
  const std::string_view tree = KES_RESOURCE_TREE_FALLBACK;
  // Returned without looking for a resources sub-folder; copy_installed_resources makes that check
  // itself.
  if (!tree.empty()) return fs::path(tree);
  return std::nullopt;
}

// A string_view need not end in a null byte, so its length is passed as the precision.
void notice_on_stderr(std::string_view title, std::string_view text) {
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data());
}

// Guards the pointer only. The Environment behind it is const and shared, so a caller goes on
// using the one it fetched while another is installed.
std::mutex g_env_mutex;
std::shared_ptr<const Environment> g_env;

// Does not follow a final symbolic link: a dangling one counts as existing and is not replaced by
// a new file or folder.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Picks out the folders of other data versions, newer ones included. With version 1, "2" and "01"
// match, while "1", "1a" and "user" do not.
bool is_digits_other_than_current(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return name != std::to_string(kDataVersion);
}

}  // namespace

Environment Environment::system() {
  Environment env;
  env.default_root = system_default_root;
  env.write_probe = probe_by_file;
  env.installed_resource_folder = system_resource_folder;
  env.show_version_notice = notice_on_stderr;
  return env;
}

std::shared_ptr<const Environment> environment() {
  std::lock_guard lock(g_env_mutex);
  if (!g_env) g_env = std::make_shared<const Environment>(Environment::system());
  return g_env;
}

std::shared_ptr<const Environment> set_environment(Environment env) {
  // Missing pieces fall back on the real ones, so a test overrides only what it fakes.
  const Environment real = Environment::system();
  if (!env.default_root) env.default_root = real.default_root;
  if (!env.write_probe) env.write_probe = real.write_probe;
  if (!env.installed_resource_folder)
    env.installed_resource_folder = real.installed_resource_folder;
  if (!env.show_version_notice) env.show_version_notice = real.show_version_notice;
  auto next = std::make_shared<const Environment>(std::move(env));
  std::lock_guard lock(g_env_mutex);
  // When nothing was installed yet the real environment stands in, so the caller gets a usable
  // value to restore later.
  auto previous = g_env ? g_env : std::make_shared<const Environment>(real);
  g_env = std::move(next);
  return previous;
}

fs::path canonical_or_same(const fs::path& path) {
  // Given a null buffer, realpath() allocates the result with malloc, hence the free() after the
  // copy. It fails for a path that does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Iterating "/a/b/" yields an empty last part, which is dropped so that it equals "/a/b". Links
// and ".." are not resolved, so callers that care make both sides canonical first.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  };
  return parts(a) == parts(b);
}

Result<fs::path> default_data_root() {
  return environment()->default_root();
}

bool is_writable(const fs::path& folder) {
  return environment()->write_probe(folder);
}

bool is_writable_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && is_writable(path);
}

Result<void> ensure_default_root() {
  auto root = default_data_root();
  if (!root) return fail(std::move(root).error());
  // Must come before the probe, which cannot create its file in a missing folder.
  KES_TRY(create_private_dirs(*root));
  if (!is_writable(*root)) return fail("数据根目录不可写: " + root->string());
  return {};
}

// The indicator changes before the state, so a refused name or a failed write returns with the
// root in use untouched. With AtRestart only the indicator changes.
Result<void> set_data_root(DataState& state, const fs::path& new_root, RootSwitch when) {
  auto default_root = default_data_root();
  if (!default_root) return fail(std::move(default_root).error());
  // Both sides are made canonical, otherwise a default root reached through a symbolic link would
  // look like a different folder and get an indicator.
  const fs::path chosen = canonical_or_same(new_root);
  const fs::path canonical_default = canonical_or_same(*default_root);
  const fs::path indicator = *default_root / kIndicatorFileName;
  if (same_path(chosen, canonical_default)) {
    // check_data_root takes a missing indicator as the default root, so nothing needs to be
    // written. Removing a file that is not there is no error.
    std::error_code ec;
    fs::remove(indicator, ec);
  } else {
    // The indicator is UTF-8 text; a name it cannot hold would be read back as another folder.
    if (!is_valid_utf8(chosen.string()))
      return fail(std::string(kRootNameNotUtf8) + ": " + lossy_utf8(chosen.string()));
    KES_TRY(write_file_atomic(indicator, chosen.string()));
  }
  if (when == RootSwitch::Now) {
    KES_TRY(state.data_root.with([&](std::optional<fs::path>& root) { root = chosen; }));
  }
  return {};
}

// A trailing newline does no harm: "/mnt/d\n" gives "/mnt/d", while "mnt/d" gives none.
std::optional<std::string> read_indicator_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  return std::string(trimmed);
}

Result<RootCheck> check_data_root(DataState& state) {
  auto default_root = default_data_root();
  if (!default_root) return fail(std::move(default_root).error());
  const fs::path d = *default_root;

  // Uses the default RootSwitch::Now, so it updates the indicator as well as the state, and a
  // failure there becomes the result of the whole check.
  auto settle = [&](const fs::path& root) -> Result<RootCheck> {
    KES_TRY(set_data_root(state, root));
    return RootCheck(RootSound{});
  };

  std::error_code ec;
  fs::directory_iterator it(d, ec);
  // A default root that cannot be listed, for instance because it does not exist yet, is handled
  // like an empty one.
  if (ec) return settle(d);
  bool has_visible = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Hidden names do not count as content, so a leftover write probe does not make the root look
    // used. The indicator's own name is visible and does count.
    if (!name.empty() && name.front() == '.') continue;
    has_visible = true;
    break;
  }
  if (!has_visible) return settle(d);

  const DataRootWizardPayload corrupt{"indicator-corrupt", d.string(), "", ""};
  const fs::path indicator = d / kIndicatorFileName;
  std::error_code status_ec;
  // Only a definite not_found means that no folder was recorded. An indicator that exists but
  // cannot be read goes on to read_file and ends in the wizard, not in a silent return to the
  // default root.
  if (fs::status(indicator, status_ec).type() == fs::file_type::not_found) return settle(d);
  auto text = read_file(indicator);
  if (!text) return RootCheck(corrupt);
  const std::optional<std::string> named = read_indicator_text(*text);
  if (!named) return RootCheck(corrupt);
  const std::string& trimmed = *named;

  const fs::path p(trimmed);
  if (is_writable_dir(p)) return settle(p);
  std::error_code dir_ec;
  // Tells which half of is_writable_dir failed. If the indicator names /mnt/d and that folder is
  // gone, the reason is "missing"; a regular file at that path gives the same.
  const bool is_dir = fs::is_directory(p, dir_ec);
  return RootCheck(DataRootWizardPayload{"invalid-root", d.string(), trimmed,
                                         is_dir ? "unwritable" : "missing"});
}

Result<fs::path> data_root(DataState& state) {
  // The lambda returns a copy, so no reference to the guarded value outlives the call.
  auto stored = state.data_root.with([](std::optional<fs::path>& root) { return root; });
  if (!stored) return fail(std::move(stored).error());
  if (*stored) return **stored;
  return default_data_root();
}

Result<fs::path> versioned_data_dir(DataState& state) {
  auto root = data_root(state);
  if (!root) return fail(std::move(root).error());
  return *root / std::to_string(kDataVersion);
}

Result<fs::path> user_file(DataState& state, std::string_view name) {
  auto data_dir = versioned_data_dir(state);
  if (!data_dir) return fail(std::move(data_dir).error());
  const fs::path user_dir = *data_dir / "user";
  std::error_code ec;
  // Also creates a missing data folder, and ensure_data_dir does nothing once that folder exists.
  // ensure_data_dir therefore has to run before the first call here.
  fs::create_directories(user_dir, ec);
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return user_dir / name;
}

Result<void> ensure_data_dir(DataState& state) {
  auto folder = versioned_data_dir(state);
  if (!folder) return fail(std::move(folder).error());
  // The notice, the sub-folders and the resource copy belong to the run that creates the folder;
  // later runs stop here.
  if (exists_at(*folder)) return {};

  auto root = data_root(state);
  if (!root) return fail(std::move(root).error());
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      if (!it->is_directory(kind_ec)) continue;
      if (is_digits_other_than_current(it->path().filename().string())) {
        environment()->show_version_notice(kNoticeTitle, kVersionNoticeText);
        // One other version is enough: the notice appears once however many such folders there
        // are.
        break;
      }
    }
  }

  // The notice may stay open for long and the root in the state can change meanwhile, so the path
  // is derived again.
  folder = versioned_data_dir(state);
  if (!folder) return fail(std::move(folder).error());
  for (const char* sub : {"user", "logs", "res", "temp"})
    KES_TRY(create_private_dirs(*folder / sub));
  copy_installed_resources(state);
  return {};
}

// Best effort: each obstacle ends it silently. The source mirrors the data folder, so
// resources/res/a.json lands in <root>/1/res/a.json.
void copy_installed_resources(DataState& state) {
  const auto resource_folder = environment()->installed_resource_folder();
  if (!resource_folder) return;
  const fs::path source = *resource_folder / "resources";
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return;
  auto folder = versioned_data_dir(state);
  if (!folder) return;
  copy_dir_recursive(source, *folder);
}

// Merges into the target: files of the same name are overwritten, others stay. A file that cannot
// be copied is skipped and the rest go on.
void copy_dir_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return;
  kes::ignore(create_private_dirs(target),
              "a missing folder makes the copies below fail, which they skip");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path to = target / it->path().filename();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) {
      copy_dir_recursive(it->path(), to);
    } else if (it->is_regular_file(kind_ec)) {
      // copy_file carries over the source's mode, and installed files may be read-only. Owner read
      // and write lets the copy be changed or overwritten later.
      std::error_code copy_ec;
      if (fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, copy_ec))
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, copy_ec);
    }
  }
}

std::optional<fs::path> res_dir(DataState& state) {
  auto folder = versioned_data_dir(state);
  if (!folder) return std::nullopt;
  return *folder / "res";
}

// A file already present is not rewritten, so edits to it win over the default text. The text is
// read back through the same UTF-8 check after seeding, so the default has to be valid UTF-8 too.
std::optional<std::string> read_res_or_seed(DataState& state, std::string_view name,
                                            std::string_view default_text) {
  const auto res = res_dir(state);
  if (!res) return std::nullopt;
  const fs::path file = *res / name;
  if (!exists_at(file)) {
    kes::ignore(create_private_dirs(*res),
                "the write below fails on a missing folder, and the default text serves");
    kes::ignore(write_file_atomic(file, default_text),
                "the default text serves whether or not its copy reaches the disk");
  }
  auto text = read_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace kes::data
