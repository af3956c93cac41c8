/*
 * Saving, autosaving, finding and discarding rest on the same path rules: resolve_save_dir settles
 * the folder, check_file_name the name, and prepare joins the two for the writing calls and
 * creates the folder. The state argument serves only to learn the versioned data folder; what
 * links one call to the next is the disk, where a side file lasts from an autosave until a save or
 * discard removes it. newest_unsaved goes the other way, from a side file back to the memo path
 * that discard_unsaved takes. Errors come back as finished message texts, with the system's reason
 * appended where there is one.
 */
#include "memo/memo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "data/data.h"
#include "util/atomic_file.h"
#include "util/unicode.h"

namespace kes::memo {
namespace {

namespace fs = std::filesystem;

// Autosave, save, search and discard must agree on this suffix; side files already on disk under
// another one would no longer be found.
constexpr std::string_view kAutosaveSuffix = ".~";
// Bounds of the search for side files: month folders and two levels of folders inside them, and
// no more entries than a memos folder in real use holds.
constexpr int kUnsavedSearchDepth = 3;
// Counts every entry met, folders and ordinary files included; once it is reached the search stops
// and answers the newest side file seen so far.
constexpr std::size_t kUnsavedSearchEntries = 100000;
constexpr std::uintmax_t kUnsavedMaxBytes = 64u << 20;

// realpath(3) of the text; a NUL inside never shortens what is resolved.
Result<fs::path> real_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  // With a null buffer realpath allocates its result with malloc, hence std::free as the deleter.
  // A path that does not exist is an error, so success also tells the caller that the folder is
  // there.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail(os_error_text(errno));
  return fs::path(resolved.get());
}

// Compares whole components, so /d/memos2 is not within /d/memos although the text begins alike; a
// folder counts as within itself. Both paths must be resolved first, since ".." or a link would be
// compared as plain text.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Target {
  fs::path folder;
  std::string name;
};

// The folder and name checks and the folder's creation, shared by save and autosave.
Result<Target> prepare(data::DataState& state, std::string_view name,
                       const std::optional<std::string>& path, std::string_view write_prefix) {
  auto folder = resolve_save_dir(state, path);
  if (!folder) return fail(std::move(folder).error());
  auto checked = check_file_name(name);
  if (!checked) return fail(std::move(checked).error());
  // The system would end the name at a NUL and write another file than the one named.
  if (folder->native().find('\0') != std::string::npos || checked->find('\0') != std::string::npos)
    return fail(std::string(write_prefix) + os_error_text(EINVAL));
  // The month folder comes into being here, as default_memo_dir only computes its path. The error
  // number has to be fetched before another file operation replaces it.
  if (auto made = create_private_dirs(*folder); !made)
    return fail("创建保存目录失败: " + os_error_text(last_file_errno()));
  return Target{std::move(*folder), std::move(*checked)};
}

Result<void> write(const fs::path& file, std::string_view content, std::string_view prefix) {
  if (auto written = write_file_atomic(file, content); !written)
    return fail(std::string(prefix) + os_error_text(last_file_errno()));
  return {};
}

}  // namespace

std::string month_folder_name(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  // A four-digit year takes seven characters, as in 2024-05; strftime answers 0 when the text does
  // not fit, which would give an empty name.
  char text[16];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m", &local);
  return std::string(text, n);
}

Result<fs::path> default_memo_dir(data::DataState& state) {
  auto data = data::versioned_data_dir(state);
  if (!data) return fail(std::move(data).error());
  return *data / "memos" / month_folder_name(std::time(nullptr));
}

Result<fs::path> resolve_save_dir(data::DataState& state, const std::optional<std::string>& path) {
  if (!path) return default_memo_dir(state);
  auto data = data::versioned_data_dir(state);
  if (!data) return fail(std::move(data).error());
  // realpath needs the memos folder to exist, so an explicit path is refused until something has
  // created it; a call without a path has returned before this.
  auto memos = real_path(*data / "memos");
  if (!memos) return fail("memos 目录不可用: " + memos.error());
  const fs::path given(*path);
  // Only the folder part counts here: /d/memos/2024-05/a.txt and /d/memos/2024-05/ both give
  // /d/memos/2024-05. A bare a.txt has no folder part and is refused.
  const fs::path parent = given.parent_path();
  if (parent.empty()) return fail(std::string("保存路径不合法"));
  // A NUL cannot name a folder; the write reports it.
  if (parent.native().find('\0') != std::string::npos) return parent;
  auto resolved = real_path(parent);
  if (!resolved) return fail("保存目录不存在: " + resolved.error());
  if (!within(*resolved, *memos)) return fail(std::string("保存路径必须在 memos 目录内"));
  return parent;
}

Result<std::string> check_file_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return fail(std::string("文件名不能为空"));
  if (trimmed == "." || trimmed == "..") return fail(std::string("文件名不合法"));
  // Both separators and a drive part ("C:") make the last component differ from the whole name.
  const bool drive = trimmed.size() >= 2 && is_ascii_letter(trimmed[0]) && trimmed[1] == ':';
  // "C:a.txt" and "a:b" are refused as having a drive part, while "ab:c" passes.
  if (drive || trimmed.find_first_of("/\\") != std::string_view::npos)
    return fail(std::string("文件名不能包含路径"));
  return std::string(trimmed);
}

Result<void> save_memo(data::DataState& state, std::string_view name, std::string_view content,
                       const std::optional<std::string>& path) {
  constexpr std::string_view kPrefix = "保存文件失败: ";
  auto target = prepare(state, name, path, kPrefix);
  if (!target) return fail(std::move(target).error());
  // The removal below must come after a successful write: the other way round, a failed write
  // would cost the autosaved text as well.
  KES_TRY(write(target->folder / target->name, content, kPrefix));
  std::error_code ignored;
  fs::remove(target->folder / (target->name + std::string(kAutosaveSuffix)), ignored);
  return {};
}

Result<void> autosave_memo(data::DataState& state, std::string_view name, std::string_view content,
                           const std::optional<std::string>& path) {
  constexpr std::string_view kPrefix = "定时自动保存失败: ";
  auto target = prepare(state, name, path, kPrefix);
  if (!target) return fail(std::move(target).error());
  // With the same name and folder this is the file save_memo later removes: a.txt is autosaved as
  // a.txt.~.
  return write(target->folder / (target->name + std::string(kAutosaveSuffix)), content, kPrefix);
}

Result<std::optional<UnsavedMemo>> newest_unsaved(data::DataState& state) {
  auto data = data::versioned_data_dir(state);
  if (!data) return fail(std::move(data).error());
  const fs::path memos = *data / "memos";
  std::error_code ec;
  // A missing memos folder means there is nothing to find, so the answer is empty rather than an
  // error.
  if (!fs::is_directory(memos, ec)) return std::optional<UnsavedMemo>{};
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::size_t seen = 0;
  // Errors while walking land in ec and end the loop quietly; what was found up to then still
  // counts.
  fs::recursive_directory_iterator it(memos, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && seen < kUnsavedSearchEntries;
       it.increment(ec), ++seen) {
    // Depth 0 is an entry directly in memos. The side file memos/2024-05/a/b/x.~ has depth 3 and
    // is still found, but a folder at that depth is not entered.
    if (it.depth() >= kUnsavedSearchDepth) it.disable_recursion_pending();
    const fs::path& file = it->path();
    const std::string name = file.filename().string();
    // A file named just ".~" belongs to no memo: cutting the suffix would leave an empty name.
    if (name.size() <= kAutosaveSuffix.size() || !name.ends_with(kAutosaveSuffix)) continue;
    std::error_code fe;
    if (it->is_symlink(fe) || !it->is_regular_file(fe)) continue;
    const auto when = it->last_write_time(fe);
    if (fe) continue;
    // Strictly later, so of two side files with equal times the one met first stays.
    if (!newest || when > newest_time) {
      newest = file;
      newest_time = when;
    }
  }
  if (!newest) return std::optional<UnsavedMemo>{};
  std::error_code se;
  const auto size = fs::file_size(*newest, se);
  if (se) return fail("读取文件失败: " + os_error_text(se.value()));
  // Tested before the content is loaded; a file of exactly 64 MiB (67108864 bytes) still passes.
  if (size > kUnsavedMaxBytes) return fail(std::string("读取文件失败: 文件过大"));
  std::ifstream in(*newest, std::ios::binary);
  if (!in) return fail("读取文件失败: " + os_error_text(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("读取文件失败: " + os_error_text(errno));
  std::string memo = newest->native();
  // The name was found longer than the suffix, so the cut stays inside it:
  // /d/memos/2024-05/a.txt.~ becomes /d/memos/2024-05/a.txt.
  memo.resize(memo.size() - kAutosaveSuffix.size());
  return std::optional<UnsavedMemo>{UnsavedMemo{fs::path(std::move(memo)), std::move(content)}};
}

Result<void> discard_unsaved(data::DataState& state, const std::string& memo_path) {
  auto folder = resolve_save_dir(state, memo_path);
  if (!folder) return fail(std::move(folder).error());
  auto name = check_file_name(fs::path(memo_path).filename().string());
  if (!name) return fail(std::move(name).error());
  std::error_code ec;
  fs::remove(*folder / (*name + std::string(kAutosaveSuffix)), ec);
  // fs::remove reports an absent file through its return value and not through ec, so testing ec
  // alone lets that case pass.
  if (ec) return fail("删除文件失败: " + os_error_text(ec.value()));
  return {};
}

}  // namespace kes::memo
