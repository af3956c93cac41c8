// The download store: the list of every download the tabs started (DownloadsState.downloads, newest
// first, at most 500 items), its mirror user/downloads.json, and tab://download-updated to every
// page that shows downloads. The tabs' download handler reports starts and ends here; pages read
// the list with download_list and empty it with download_clear.
//
// Locks: the list lock is held for one step; it is released before the progress watcher starts,
// before the window list is read for the event targets and before any event is emitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/history.h"
#include "util/result.h"

namespace kes::mod_downloads {
struct DownloadsState;
}

namespace kes::mod_downloads::store {

using records::DownloadItem;

inline constexpr std::size_t kMaxItems = 500;
inline constexpr std::string_view kUpdatedEvent = "tab://download-updated";
inline constexpr std::string_view kNoDataDirText = "无法获取 app 数据目录";
inline constexpr std::string_view kLoadFailedLog = "[downloads] 读取下载列表失败: ";
inline constexpr std::string_view kSaveFailedLog = "[downloads] 保存下载列表失败: ";
// download_clear's reply when the emptied list cannot be written (the list then stays whole).
inline constexpr std::string_view kClearFailedPrefix = "保存下载列表失败: ";
inline constexpr std::string_view kPopupKind = "popup-downloads";

// A download the engine has just begun in `window_label`: first in the list (the oldest beyond
// 500 dropped), its progress watcher started, the list saved and "started" announced.
// `engine_id` is the engine's own id of the download (none when the engine gives none).
void on_started(DownloadsState& state, const DownloadItem& item, std::string_view window_label,
                std::optional<std::uint64_t> engine_id);

// The engine reports the end of a download. The running item started with `engine_id` is marked;
// only without an id, the newest running item of `url`. A successful item gets the size of its
// file (none when unreadable). No matching item: nothing is saved or sent.
void on_finished(DownloadsState& state, std::string_view url, bool success,
                 std::string_view window_label, std::optional<std::uint64_t> engine_id);

// Saves the list and sends tab://download-updated {item, reason, win_id} to every target.
void publish(DownloadsState& state, std::string_view reason,
             std::optional<std::string> window_label, std::optional<DownloadItem> item);

// Writes downloads.json atomically, creating its folder.
Result<void> save(DownloadsState& state, const std::vector<DownloadItem>& items);

// Reads downloads.json, its newest kMaxItems items. A missing file is an empty list and writes
// nothing. A file that exists but cannot be read as a list is renamed to downloads.json.bad and
// the list starts empty. Items found running are marked interrupted and the file rewritten.
std::vector<DownloadItem> load(DownloadsState& state);

// Init's step: load() into DownloadsState.downloads.
Result<void> init_list(DownloadsState& state);

// <data folder>/user/downloads.json; none when the data folder is unknown.
std::optional<std::filesystem::path> file_path(DownloadsState& state);

// The windows that receive download events: every window-list label but "app-settings", in list
// order, then every open window whose label begins with "popup-downloads".
std::vector<std::string> event_targets(DownloadsState& state);

// download_list: a copy of the list.
Result<std::vector<DownloadItem>> list(DownloadsState& state);
// download_clear: empties the list (files stay on disk) and announces "cleared"; when the empty
// list cannot be written, the list stays as it was and the error is the reply.
Result<void> clear(DownloadsState& state);

// Whether the item is still in the list and running (what the progress watcher asks).
enum class ItemState { Running, Ended, Gone };
ItemState item_state(DownloadsState& state, std::string_view id);

}  // namespace kes::mod_downloads::store
