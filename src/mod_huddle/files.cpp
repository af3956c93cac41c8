/*
 * Keeps a room's data on disk: the chat history in an SQLite database, and shared files in a
 * folder whose meta.json links each file id to a name on disk. open_chat_db yields the connection
 * that next_seq, append_event and load_history work on. For files, files_dir makes the folder,
 * unique_disk_name finds a free name, save_meta stores the index, and find_file leads from an id
 * back to a path. Database and file area failures are mostly logged in detail and returned as one
 * short code, whereas load_meta and find_file answer with nothing found.
 */
#include "mod_huddle/files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "data/data.h"
#include "logger/logger.h"
#include "mod_huddle/crypto.h"
#include "mod_huddle/huddle_state.h"
#include "mod_huddle/messages.h"
#include "util/atomic_file.h"

namespace kes::mod_huddle::files {
namespace fs = std::filesystem;
using records::ChatEvent;
using records::FileRecord;

namespace {

// Run on every open, hence IF NOT EXISTS. The UNIQUE on seq makes a second insert of the same
// event number fail instead of doubling the event.
constexpr std::string_view kCreateEvents =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            seq INTEGER NOT NULL UNIQUE,\n"
    "            kind TEXT NOT NULL,\n"
    "            sender TEXT NOT NULL,\n"
    "            payload TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL\n"
    "        );";

constexpr std::string_view kFallbackDiskName = "file";

// The name is read from meta.json and joined to the room folder, so anything that could lead
// elsewhere is refused: separators, a colon, "." and "..".
bool is_plain_disk_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

// Checks the number before it becomes part of a path, and creates nothing. files_dir adds the
// creation; find_file must not, since a mere look-up should leave no folder behind.
Result<fs::path> room_files_path(HuddleState& state, std::string_view huddle_no) {
  if (!records::is_group_no(huddle_no)) {
    return fail("invalid huddle no: " + std::string(huddle_no));
  }
  auto dir = data::versioned_data_dir(state);
  if (!dir) return fail("取数据根失败: " + dir.error());
  return *dir / "huddle" / "rooms" / std::string(huddle_no) / "files";
}

// Looks at the entry itself and not at a link's target, so a dangling link still counts as taken.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// The detail goes to the log only; the caller gets the short code to pass on.
std::string log_chat_db_failure(std::string_view name, std::string_view error) {
  logger::log(logger::Level::Debug,
              "huddle chat.db " + std::string(name) + ": " + std::string(error));
  return std::string(msg::kCodeIo);
}

std::string log_file_area_failure(const fs::path& path, std::string_view error) {
  logger::log(logger::Level::Debug,
              "huddle file area " + path.string() + ": " + std::string(error));
  return std::string(msg::kCodeIo);
}

Result<db::Connection> open_chat_db(const fs::path& path) {
  // A bare file name has no parent, and then there is no folder to create.
  if (path.has_parent_path()) {
    auto made = create_private_dirs(path.parent_path());
    if (!made) return fail(log_file_area_failure(path.parent_path(), made.error()));
  }
  auto conn = db::Connection::open(path);
  if (!conn) return fail(log_chat_db_failure(path.string(), conn.error()));
  // Set before the first statement, so that creating the table already waits if another connection
  // holds the database.
  auto timeout = conn->set_busy_timeout(db::kDefaultBusyTimeoutMs);
  if (!timeout) return fail(log_chat_db_failure(path.string(), timeout.error()));
  auto made = conn->execute(kCreateEvents);
  if (!made) return fail(log_chat_db_failure(path.string(), made.error()));
  return conn;
}

// Returns the highest number stored, not the one after it: events 1, 2 and 3 give 3, and an empty
// table gives 0. An event inserted under a returned 3 would be refused by the UNIQUE column. A
// negative maximum is reported as 0.
Result<std::uint64_t> next_seq(db::Connection& db) {
  auto stmt = db.prepare("SELECT COALESCE(MAX(seq), 0) FROM events");
  if (!stmt) return fail(log_chat_db_failure("", stmt.error()));
  auto step = stmt->step();
  if (!step || *step != db::Statement::Step::Row) {
    return fail(log_chat_db_failure("", step ? "no row" : step.error()));
  }
  auto seq = stmt->get<std::int64_t>(0);
  if (!seq) return fail(log_chat_db_failure("", seq.error()));
  return *seq < 0 ? 0 : static_cast<std::uint64_t>(*seq);
}

// The payload is turned into text first, so one that cannot be written never reaches the database.
Result<void> append_event(db::Connection& db, const ChatEvent& event) {
  auto payload = json::try_write(event.payload);
  if (!payload) return fail(std::move(payload).error());
  auto ran = db.run(
      "INSERT INTO events (seq, kind, sender, payload, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
      {static_cast<std::int64_t>(event.seq), event.kind, event.sender, *payload, event.createdAt});
  if (!ran) return fail(log_chat_db_failure("", ran.error()));
  return {};
}

// Pages backwards: the query takes the newest events below the bound, which is itself excluded,
// and the result is turned round into rising order. With events 1 to 10, a bound of 8 and a limit
// of 3, it reads 7, 6, 5 and returns 5, 6, 7; a bound of 5 then gives the page before. SQLite
// takes a negative limit as no limit.
Result<std::vector<ChatEvent>> load_history(db::Connection& db, std::int64_t before,
                                            std::int64_t limit) {
  auto stmt = db.prepare(
      "SELECT seq, kind, sender, payload, created_at FROM events WHERE seq < ?1 ORDER BY seq "
      "DESC LIMIT ?2");
  if (!stmt) return fail(log_chat_db_failure("", stmt.error()));
  auto bound = stmt->bind_all({before, limit});
  if (!bound) return fail(log_chat_db_failure("", bound.error()));
  std::vector<ChatEvent> out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(log_chat_db_failure("", step.error()));
    if (*step == db::Statement::Step::Done) break;
    auto seq = stmt->get<std::int64_t>(0);
    auto kind = stmt->get<std::string>(1);
    auto sender = stmt->get<std::string>(2);
    auto payload = stmt->get<std::string>(3);
    auto created = stmt->get<std::int64_t>(4);
    // Checks all five columns before any of them is used below; the first error found fails the
    // whole call.
    for (const std::string* error :
         {seq ? nullptr : &seq.error(), kind ? nullptr : &kind.error(),
          sender ? nullptr : &sender.error(), payload ? nullptr : &payload.error(),
          created ? nullptr : &created.error()}) {
      if (error) return fail(log_chat_db_failure("", *error));
    }
    // A payload that is not valid JSON becomes an empty object, so one bad row does not hide the
    // rest of the history.
    auto value = json::parse(*payload);
    out.push_back(ChatEvent{static_cast<std::uint64_t>(*seq < 0 ? 0 : *seq), std::move(*kind),
                            std::move(*sender), *created,
                            value ? std::move(*value) : json::Value(json::Object{})});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<fs::path> files_dir(HuddleState& state, std::string_view huddle_no) {
  auto dir = room_files_path(state, huddle_no);
  if (!dir) return dir;
  auto made = create_private_dirs(*dir);
  if (!made) return fail(log_file_area_failure(*dir, made.error()));
  return dir;
}

// A missing, unreadable or malformed index gives an empty list, which the caller cannot tell from
// a room without files.
std::vector<FileRecord> load_meta(const fs::path& folder) {
  auto text = read_file(folder / "meta.json");
  if (!text) return {};
  auto list = records::read_file_index(*text);
  if (!list) return {};
  return std::move(*list);
}

// The list replaces the whole index, so it must hold every record that is to stay.
Result<void> save_meta(const fs::path& folder, const std::vector<FileRecord>& list) {
  auto written = write_file_atomic(folder / "meta.json", records::file_index_text(list));
  if (!written) return fail(log_file_area_failure(folder, written.error()));
  return {};
}

// The extension keeps its dot, so the two parts joined give the name again: "a.tar.gz" splits into
// "a.tar" and ".gz". A dot in first place starts no extension, so ".profile" stays whole.
std::pair<std::string, std::string> split_ext(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Drops any folder part and NUL characters, then counts up until a name is free: if "a.txt" and "a
// (1).txt" exist, it returns "a (2).txt". The name is only found free, not reserved, so the caller
// must create the file before asking for the next one.
std::string unique_disk_name(const fs::path& folder, std::string_view proposed) {
  const std::size_t cut = proposed.find_last_of("/\\:");
  if (cut != std::string_view::npos) proposed.remove_prefix(cut + 1);
  std::string name;
  for (char c : proposed) {
    if (c != '\0') name.push_back(c);
  }
  // A proposal such as "docs/" has nothing left after its last separator and gets the fallback
  // name.
  if (name.empty() || name == "." || name == "..") name = kFallbackDiskName;
  if (!entry_exists(folder / name)) return name;
  const auto [stem, ext] = split_ext(name);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!entry_exists(folder / candidate)) return candidate;
  }
}

Result<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(
        log_file_area_failure(path, std::error_code(errno, std::generic_category()).message()));
  crypto::Sha256Stream digest;
  // Large reads: a file of hundreds of MiB is hashed before its upload may start.
  std::vector<std::uint8_t> buffer(1024 * 1024);
  // The last read normally comes up short and ends the loop, yet its bytes still count, so they
  // are digested before the stream is tested again. A file of 2.5 MiB is read as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) digest.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
  }
  // Reaching the end sets the eof and fail bits but not bad, so this catches real read errors
  // alone.
  if (in.bad()) return fail(log_file_area_failure(path, "read failed"));
  return digest.finish_hex();
}

// Gives no reason when it finds nothing: a bad number, a missing folder, an unreadable index and
// an unknown id all look the same.
std::optional<FoundFile> find_file(HuddleState& state, std::string_view huddle_no,
                                   std::string_view file_id) {
  auto dir = room_files_path(state, huddle_no);
  if (!dir) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return std::nullopt;
  auto text = read_file(*dir / "meta.json");
  if (!text) return std::nullopt;
  auto list = records::read_file_index(*text);
  if (!list) return std::nullopt;
  for (FileRecord& record : *list) {
    // The first record with the id decides. If its disk name is not plain or its file has gone,
    // the search ends there and later records are not tried.
    if (record.item.fileId != file_id) continue;
    if (!is_plain_disk_name(record.disk)) return std::nullopt;
    fs::path path = *dir / record.disk;
    if (!entry_exists(path)) return std::nullopt;
    return FoundFile{std::move(record.item), std::move(path)};
  }
  return std::nullopt;
}

}  // namespace kes::mod_huddle::files

namespace kes::mod_huddle {

// Where transfer_apply looks for a downloaded package, in a tree apart from the room folders. The
// folder is created if needed, and an existing one is no error. Unlike files_dir, a failure
// returns the system's own message and not the short code.
Result<std::filesystem::path> room_cache_dir(HuddleState& state, std::string_view huddle_no) {
  if (!records::is_group_no(huddle_no)) {
    return fail("invalid huddle no: " + std::string(huddle_no));
  }
  auto dir = data::versioned_data_dir(state);
  if (!dir) return fail(std::move(dir).error());
  const std::filesystem::path folder = *dir / "huddle" / "cache" / std::string(huddle_no);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return folder;
}

}  // namespace kes::mod_huddle
