// Download requests of tab web views: whether the user is asked first, where the file goes, and
// when the download list learns of it.
//
// A download that needs the user's answer is held by the engine (not refused and requested
// again), under its request key "<tab id>|<address>", while tab://download-request asks the
// chrome page; download_confirm then completes that very download, so POST, one-time, blob: and
// data: downloads work. A held download is cancelled after 300 s without an answer, by a newer
// request of its key, and when its tab closes. All of it runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "records/history.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_downloads::requests {

inline constexpr std::string_view kTabUnavailableForDownload = "标签页不可用，无法下载";

// The download list's side, and what tests replace. Empty slots do nothing.
struct DownloadHooks {
  std::function<void(app::AppState&, const records::DownloadItem&, std::string_view window_label,
                     std::optional<std::uint64_t> engine_id)>
      on_started;
  std::function<void(app::AppState&, std::string_view url, bool success,
                     std::string_view window_label, std::optional<std::uint64_t> engine_id)>
      on_finished;
  std::function<void(app::AppState&, std::string_view window_label)> open_popup;
  // Runs `fn` once after `delay`; empty: runtime::run_after (posting to the main thread).
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> schedule;
  std::chrono::milliseconds hold_limit{300000};
};
void set_download_hooks(DownloadHooks hooks);
DownloadHooks download_hooks();

// "<tab id>|<address>".
std::string download_request_key(std::string_view tab_id, std::string_view url);

// The engine of the tab's web view asks where a download goes: Start, Hold or Cancel.
platform::DownloadDecision handle_download_request(app::AppState& state,
                                                   const std::string& window_label,
                                                   const std::string& tab_id,
                                                   const platform::DownloadRequest& request);
// The engine reports the end of a download; only downloads this handler started reach the list.
void handle_download_finished(app::AppState& state, const std::string& window_label,
                              const std::string& tab_id, const platform::DownloadFinished& done);

// The body of download_confirm: completes the held download of that key with `path` (none: the
// download folder), or stores the answer and asks the tab's page for the address again.
Result<void> confirm_download(app::AppState& state, std::string_view tab_id, std::string_view url,
                              std::optional<std::string> path);

// A new download record. `proposed_name` is the engine's suggested file name; `chosen` the path
// the user picked, taken exactly as it is. Fails only when no free name is left.
Result<records::DownloadItem> prepare_download(app::AppState& state, std::string_view url,
                                               std::string_view proposed_name,
                                               const std::optional<std::string>& chosen,
                                               std::string_view window_label);

// The longest file name a download may take: the engine writes the file under the name plus
// ".wkdownload" until it completes, and a name holds at most 255 bytes.
inline constexpr std::size_t kMaxDownloadNameBytes = 255 - std::string_view(".wkdownload").size();

// A download's file name made safe to join with a folder: control characters, U+007F, "/" and
// "\" become "_", leading dots and blanks go, an empty result becomes "download", and a name over
// kMaxDownloadNameBytes loses characters of its stem (on a UTF-8 boundary), never its extension.
std::string safe_download_name(std::string_view name);

// Whether something exists at the path (its metadata can be read).
using PathExists = std::function<bool(const std::filesystem::path&)>;
// `folder`/`name` when nothing is there, else "stem (i).ext" for the first free i in 1..9999,
// the stem cut so that each stays within kMaxDownloadNameBytes; fails with "无可用文件名：{}" when
// all are taken. Never answers an existing path, nor one whose presence cannot be told.
Result<std::filesystem::path> unique_file_path(const std::filesystem::path& folder,
                                               std::string_view name,
                                               const PathExists& exists = {});

// Drops a closing tab's download answers and cancels its held downloads.
void forget_tab_downloads(app::AppState& state, std::string_view tab_id);

}  // namespace kes::mod_downloads::requests
