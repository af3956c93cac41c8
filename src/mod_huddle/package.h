// The ownership-transfer package: a zip of a room folder (Deflate entries, UTF-8 names with "/",
// no folder entries), built in huddle/tmp and unpacked into a staging folder on the new owner's
// node. The room's secrets travel in their plain form: the store seals them to the user account,
// which another machine cannot open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

struct archive;

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle {

// The most a package may unpack to, in all ("数据包过大").
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

// huddle/tmp/transfer_<no>_<secs>.zip with room.json and transport.key plain (from the store), a
// snapshot of chat.db, and every other file of the folder except *-journal, *-wal, *-shm and
// *.part. "huddle_data_missing" without a room folder; file-system and archive errors as they
// stand.
Result<std::filesystem::path> pack_room(app::AppState& state, std::string_view huddle_no);

// Adds every regular file under `folder` to the open zip writer, named relative to `base`
// (sorted, so one folder always packs alike), leaving out what `skip` names.
using SkipEntry = std::function<bool(std::string_view entry_name)>;
Result<void> zip_dir(struct archive* writer, const std::filesystem::path& folder,
                     const std::filesystem::path& base, const SkipEntry& skip = {});

// Streams the package's entries into `dest`: regular files and folders only, names that stay
// inside `dest` ("数据包含非法路径: {}"), at most kMaxUnpackedBytes and no entry larger than it
// declares ("数据包过大").
Result<void> unzip_package(const std::filesystem::path& package, const std::filesystem::path& dest,
                           std::uint64_t max_total = kMaxUnpackedBytes);

// Whether a package entry's name is a relative path that stays below its destination.
bool is_safe_entry_name(std::string_view name);

}  // namespace kes::mod_huddle
