/*
 * Keeps the download list in memory and mirrors it to disk, treating the copy in memory as the one
 * that counts. A start inserts an item and records its engine id; the later finish finds the item
 * through that id, or by address when the engine gave none. Both changes then go through one step
 * that saves the list and afterwards notifies the windows, while clearing writes to disk before it
 * touches memory. The list and the engine id map have separate locks, taken one after the other
 * and not nested. Loading must come first, because it replaces the whole list.
 */
#include "mod_downloads/store.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "data/data.h"
#include "events/events.h"
#include "json/json.h"
#include "logger/logger.h"
#include "mod_downloads/downloads_state.h"
#include "mod_downloads/progress.h"
#include "platform/shell.h"
#include "util/atomic_file.h"

namespace kes::mod_downloads::store {

namespace {

// An item has no success value until its end is reported; a failed download holds false and so
// counts as ended.
bool is_running(const DownloadItem& item) {
  return !item.success.has_value();
}

void log_save_failure(const Result<void>& saved) {
  if (!saved) logger::error(std::string(kSaveFailedLog) + saved.error());
}

// Keeps the unreadable file for the user to inspect: nothing may overwrite it first.
void set_aside_bad_file(const std::filesystem::path& file, const std::string& why) {
  logger::error(std::string(kLoadFailedLog) + why);
  std::error_code ec;
  std::filesystem::path bad = file;
  // The suffix is appended to the whole name, so downloads.json becomes downloads.json.bad in the
  // same folder.
  bad += ".bad";
  std::filesystem::rename(file, bad, ec);
  if (ec) {
    logger::error(std::string(kLoadFailedLog) + bad.string() + ": " + ec.message() + " (os error " +
                  std::to_string(ec.value()) + ")");
  }
}

// Read and parse failures come back as the same kind of error, so load() sets the file aside in
// either case.
Result<std::vector<DownloadItem>> read_list(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return fail(std::move(text).error());
  return records::read_download_list_file(*text);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  // The error code overload does not throw, so a file that was moved or deleted just gives no
  // size.
  std::error_code ec;
  auto size = std::filesystem::file_size(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// The ids dropped from the list no longer need their engine ids.
void forget_engine_ids(DownloadsState& state, const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return;
  kes::ignore(state.download_engine_ids.with([&](std::map<std::string, std::uint64_t>& ids) {
    for (const auto& id : item_ids) ids.erase(id);
  }),
              "only a poisoned lock fails, and the state is past help then");
}

std::optional<std::string> item_of_engine_id(DownloadsState& state, std::uint64_t engine_id) {
  auto found = state.download_engine_ids.with(
      [&](std::map<std::string, std::uint64_t>& ids) -> std::optional<std::string> {
        // The map is keyed by item id, so finding an engine id means scanning its values.
        for (const auto& [item_id, eid] : ids)
          if (eid == engine_id) return item_id;
        return std::nullopt;
      });
  // A failed lock and an unknown engine id both come out as none.
  return found ? *found : std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> file_path(DownloadsState& state) {
  auto dir = data::versioned_data_dir(state);
  if (!dir) return std::nullopt;
  return *dir / "user" / "downloads.json";
}

Result<void> save(DownloadsState& state, const std::vector<DownloadItem>& items) {
  auto file = file_path(state);
  if (!file) return fail(std::string(kNoDataDirText));
  kes::ignore(create_private_dirs(file->parent_path()), "the write below reports a missing folder");
  return write_file_atomic(*file, records::download_list_file_text(items));
}

std::vector<DownloadItem> load(DownloadsState& state) {
  auto file = file_path(state);
  if (!file) return {};
  std::error_code ec;
  if (!std::filesystem::exists(*file, ec)) return {};
  auto items = read_list(*file);
  if (!items) {
    set_aside_bad_file(*file, items.error());
    return {};
  }
  // The list never holds more than its newest items, whatever wrote the file.
  if (items->size() > kMaxItems) items->resize(kMaxItems);
  bool marked = false;
  for (auto& item : *items) {
    // An item with neither mark was still running when the file was last written, and no finish
    // report for it can be expected after a restart.
    if (!item.success && !item.interrupted) {
      item.interrupted = true;
      marked = true;
    }
  }
  // The file is rewritten only if a mark was added. If that write fails, the returned list still
  // has the marks, and the next load adds them again.
  if (marked) log_save_failure(save(state, *items));
  return std::move(*items);
}

Result<void> init_list(DownloadsState& state) {
  // Loading happens before the lock is taken, so file reads and a possible rewrite do not hold up
  // users of the list.
  auto items = load(state);
  return state.downloads.with([&](std::vector<DownloadItem>& list) { list = std::move(items); });
}

std::vector<std::string> event_targets(DownloadsState& state) {
  std::vector<std::string> targets;
  for (auto& label : state.window_labels())
    if (label != "app-settings") targets.push_back(std::move(label));
  // Without a shell, only the labels from the window list are returned.
  if (auto* shell = platform::current_shell()) {
    const std::string prefix = std::string(kPopupKind);
    for (auto& label : shell->window_labels())
      if (label.starts_with(prefix)) targets.push_back(std::move(label));
  }
  return targets;
}

namespace {

void announce(DownloadsState& state, std::string_view reason,
              std::optional<std::string> window_label, std::optional<DownloadItem> item) {
  json::Object payload;
  payload.set("reason", json::Value(std::string(reason)));
  // An absent window or item is sent as null, so the payload has the same three keys for each
  // reason.
  payload.set("win_id", window_label ? json::Value(*window_label) : json::Value());
  payload.set("item", item ? json::to_value(*item) : json::Value());
  const json::Value value(std::move(payload));
  for (const auto& target : event_targets(state))
    events::emit(kUpdatedEvent, events::Target::window(target), value);
}

}  // namespace

void publish(DownloadsState& state, std::string_view reason,
             std::optional<std::string> window_label, std::optional<DownloadItem> item) {
  // Saving under the lock keeps two writers from interleaving: the file always shows a list
  // that was current at some moment.
  auto saved =
      state.downloads.with([&](std::vector<DownloadItem>& list) { return save(state, list); });
  // The outer result tells whether the lock was obtained, the inner one whether the write worked.
  // Either failure is only logged, and the pages are still told, since the list in memory has
  // already changed.
  if (!saved) {
    logger::error(std::string(kSaveFailedLog) + saved.error());
  } else {
    log_save_failure(*saved);
  }
  announce(state, reason, std::move(window_label), std::move(item));
}

void on_started(DownloadsState& state, const DownloadItem& item, std::string_view window_label,
                std::optional<std::uint64_t> engine_id) {
  std::vector<std::string> dropped;
  kes::ignore(state.downloads.with([&](std::vector<DownloadItem>& list) {
    list.insert(list.begin(), item);
    // With 500 items stored, the insert makes 501, so the last and oldest one goes and its id is
    // kept for the engine id cleanup below.
    while (list.size() > kMaxItems) {
      dropped.push_back(list.back().id);
      list.pop_back();
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  forget_engine_ids(state, dropped);
  if (engine_id) {
    kes::ignore(state.download_engine_ids.with(
                    [&](std::map<std::string, std::uint64_t>& ids) { ids[item.id] = *engine_id; }),
                "only a poisoned lock fails, and the state is past help then");
  }
  // The item must already be in the list here: item_state() answers Gone for an id it cannot find.
  progress::spawn_watcher(state, item.id, std::string(window_label), engine_id);
  publish(state, "started", std::string(window_label), item);
}

void on_finished(DownloadsState& state, std::string_view url, bool success,
                 std::string_view window_label, std::optional<std::uint64_t> engine_id) {
  std::optional<std::string> by_id;
  if (engine_id) {
    by_id = item_of_engine_id(state, *engine_id);
    // A download this list does not know (cleared, or trimmed away) changes nothing.
    if (!by_id) return;
  }
  auto finished =
      state.downloads.with([&](std::vector<DownloadItem>& list) -> std::optional<DownloadItem> {
        // The search runs from the newest item. If two downloads of one address are running
        // without engine ids, the first report marks the newer; the second skips it as ended and
        // marks the older.
        auto it = std::find_if(list.begin(), list.end(), [&](const DownloadItem& d) {
          if (!is_running(d)) return false;
          return by_id ? d.id == *by_id : d.url == url;
        });
        if (it == list.end()) return std::nullopt;
        it->success = success;
        // A failed download loses any size it had.
        it->size = success ? file_size(it->destination) : std::nullopt;
        return *it;
      });
  // Stops when the lock failed or no running item matched, as with a repeated report.
  if (!finished || !*finished) return;
  // Once the id is forgotten, another report carrying it returns early above.
  forget_engine_ids(state, {(*finished)->id});
  if (engine_id) progress::forget_sample(*engine_id);
  publish(state, "finished", std::string(window_label), std::move(**finished));
}

Result<std::vector<DownloadItem>> list(DownloadsState& state) {
  return state.downloads.with([](std::vector<DownloadItem>& list) { return list; });
}

Result<void> clear(DownloadsState& state) {
  // The empty list is written first: were it kept in memory only, the cleared items would come
  // back at the next start, so a failed write leaves the list as it was and is the reply.
  auto cleared = state.downloads.with([&](std::vector<DownloadItem>& list) -> Result<void> {
    // A failed save leaves the lambda here, before the list is touched.
    KES_TRY(save(state, {}));
    list.clear();
    return {};
  });
  if (!cleared) return fail(std::move(cleared).error());
  if (!*cleared) {
    logger::error(std::string(kSaveFailedLog) + cleared->error());
    return fail(std::string(kClearFailedPrefix) + cleared->error());
  }
  // Downloads still running lose their engine ids too, so their later finish reports are ignored.
  kes::ignore(state.download_engine_ids.with(
                  [](std::map<std::string, std::uint64_t>& ids) { ids.clear(); }),
              "only a poisoned lock fails, and the state is past help then");
  announce(state, "cleared", std::nullopt, std::nullopt);
  return {};
}

ItemState item_state(DownloadsState& state, std::string_view id) {
  auto found = state.downloads.with([&](std::vector<DownloadItem>& list) {
    for (const auto& d : list)
      if (d.id == id) return is_running(d) ? ItemState::Running : ItemState::Ended;
    return ItemState::Gone;
  });
  // A failed lock reads as Gone, the same answer as for a removed item.
  return found ? *found : ItemState::Gone;
}

}  // namespace kes::mod_downloads::store
