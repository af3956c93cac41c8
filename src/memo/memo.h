// Quick memos as files: the month folder under <data folder>/memos, the checks a target folder and
// a file name pass, the save (which drops its autosave side file) and the timed autosave into
// "<name>.~", and finding such text again. Folder errors come before name errors; nothing is
// written when a check fails.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes::data {
struct DataState;
}

namespace kes::memo {

// "%Y-%m" of the local date at `when`.
std::string month_folder_name(std::time_t when);
// <data folder>/memos/<local year-month>; nothing is created.
Result<std::filesystem::path> default_memo_dir(data::DataState& state);
// The folder a memo goes to: the month folder without `path`; otherwise the folder of `path` as
// written, which must exist inside the memos folder (links resolved).
Result<std::filesystem::path> resolve_save_dir(data::DataState& state,
                                               const std::optional<std::string>& path);
// The name trimmed of white space; no folder or drive part, not "." or "..".
Result<std::string> check_file_name(std::string_view name);
// Writes the memo (atomically) and removes its "<name>.~" beside it; a failed removal is ignored.
Result<void> save_memo(data::DataState& state, std::string_view name, std::string_view content,
                       const std::optional<std::string>& path);
// Writes "<name>.~" only; the memo file itself is never touched.
Result<void> autosave_memo(data::DataState& state, std::string_view name, std::string_view content,
                           const std::optional<std::string>& path);

// Text that was closed without a save: the side file's content and the memo it belongs to.
struct UnsavedMemo {
  std::filesystem::path memo;  // "<folder>/<name>", the side file being "<folder>/<name>.~"
  std::string content;
};
// The newest side file under the memos folder (its month folders and the folders inside them,
// links not followed); none when there is none.
Result<std::optional<UnsavedMemo>> newest_unsaved(data::DataState& state);
// Removes the side file of the memo at `memo_path`, which must lie inside the memos folder; the
// memo itself is never touched. A side file already gone is no error.
Result<void> discard_unsaved(data::DataState& state, const std::string& memo_path);

}  // namespace kes::memo
