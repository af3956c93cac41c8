// A room's chat log (chat.db: one events table, numbered by the hub) and its shared-file area
// (files/ with the index meta.json, and the per-room cache folder of what this browser fetched).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "records/huddle.h"
#include "util/result.h"

namespace kes::mod_huddle {
struct HuddleState;
}

namespace kes::mod_huddle::files {

// Chat log. Failures are logged ("huddle chat.db {}: {}") and give "huddle_io".
Result<db::Connection> open_chat_db(const std::filesystem::path& path);
Result<std::uint64_t> next_seq(db::Connection& db);
Result<void> append_event(db::Connection& db, const records::ChatEvent& event);
// At most `limit` events with seq below `before`, oldest first.
Result<std::vector<records::ChatEvent>> load_history(db::Connection& db, std::int64_t before,
                                                     std::int64_t limit);
std::string log_chat_db_failure(std::string_view name, std::string_view error);
std::string log_file_area_failure(const std::filesystem::path& path, std::string_view error);

// Shared-file area.
Result<std::filesystem::path> files_dir(HuddleState& state, std::string_view huddle_no);
std::vector<records::FileRecord> load_meta(const std::filesystem::path& folder);
Result<void> save_meta(const std::filesystem::path& folder,
                       const std::vector<records::FileRecord>& list);
// A plain name (the last component of `proposed`) that names nothing in `folder` yet:
// "stem (n).ext" for the first free n.
std::string unique_disk_name(const std::filesystem::path& folder, std::string_view proposed);
// ("report", ".pdf"); a leading-only dot stays in the stem.
std::pair<std::string, std::string> split_ext(std::string_view name);
// 64 lower-case hex digits, read 64 KiB at a time.
Result<std::string> sha256_file(const std::filesystem::path& path);
struct FoundFile {
  records::FileItem item;
  std::filesystem::path path;
};
std::optional<FoundFile> find_file(HuddleState& state, std::string_view huddle_no,
                                   std::string_view file_id);

}  // namespace kes::mod_huddle::files

namespace kes::mod_huddle {
Result<std::filesystem::path> room_cache_dir(HuddleState& state, std::string_view huddle_no);
}
