/*
 * Keeps rooms on disk, each in a folder named by its number with room.json and transport.key, and
 * the rooms joined as a guest in one joined.json. Changes run under a single process-wide mutex,
 * while list_rooms and read_joined read without it. Joins pass through a queue: whoever finds no
 * writer active takes that role, or gives it to a runtime thread, and writes everything queued in
 * batches. A failed file operation on a room is logged with its detail and reaches the caller as a
 * short code.
 */
#include "mod_huddle/store.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

#include "data/data.h"
#include "logger/logger.h"
#include "mod_huddle/huddle_state.h"
#include "mod_huddle/messages.h"
#include "runtime/runtime.h"
#include "sealer/sealer.h"
#include "util/atomic_file.h"
#include "util/base64.h"

namespace kes::mod_huddle::store {
namespace fs = std::filesystem;
using records::GroupMeta;
using records::GroupSummary;

namespace {

// Not recursive: a function that holds it must not call another that takes it. The helpers that
// read or write files therefore leave the locking to their callers.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

Result<fs::path> data_dir(HuddleState& state) {
  auto dir = data::versioned_data_dir(state);
  if (!dir) return fail(std::move(dir).error());
  return dir;
}

fs::path joined_path(HuddleState& state) {
  auto dir = data::versioned_data_dir(state);
  // An empty path stands for an unknown data folder; write_joined then does nothing.
  if (!dir) return {};
  return *dir / "huddle" / "joined.json";
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as absent.
  return fs::exists(path, ec);
}

// Folds an unreadable file and undecodable content into one empty result: rewrite_room_meta
// reports it as corrupt, list_rooms lists the room as damaged.
std::optional<GroupMeta> read_room_meta(const fs::path& path, std::string_view huddle_no,
                                        const platform::Sealer& sealer) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto meta = records::read_room_file(*text, huddle_no, sealer);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// Whether a room.json holds a secret standing plain (an older write or a transfer package).
bool has_plain_secret(std::string_view text) {
  // Text that is not JSON, a missing field and a field that is not a string all count as having no
  // plain secret, so they cause no rewrite.
  auto value = json::parse(text);
  if (!value) return false;
  const json::Value* key = value->find("admissionKey");
  const json::Value* password = value->find("password");
  auto plain = [](const json::Value* v) {
    return v && v->is_string() && !platform::Sealer::is_sealed_text(v->as_string());
  };
  return plain(key) || plain(password);
}

Result<void> write_room_json(const fs::path& dir, const GroupMeta& meta,
                             const platform::Sealer& sealer) {
  auto text = records::room_file_text(meta, sealer);
  // A serialisation error keeps its own text; only a failed write is turned into the I/O code.
  if (!text) return fail("room.json 序列化失败: " + text.error());
  auto written = write_file_atomic(dir / "room.json", *text);
  if (!written) return fail(log_io_failure("write room.json", written.error()));
  return {};
}

Result<void> write_transport_key(const fs::path& dir, const Key& key,
                                 const platform::Sealer& sealer) {
  // load_room takes a file of exactly 32 bytes for a plain key, so the sealed form must have some
  // other length.
  auto sealed = sealer.seal(key);
  if (!sealed) return fail(log_io_failure("write transport.key", sealed.error()));
  auto written = write_file_atomic(
      dir / "transport.key",
      std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  if (!written) return fail(log_io_failure("write transport.key", written.error()));
  return {};
}

template <class Change>
Result<void> rewrite_room_meta(HuddleState& state, std::string_view huddle_no, Change change) {
  auto dir = room_dir(state, huddle_no);
  if (!dir) return fail(std::move(dir).error());
  const fs::path path = *dir / "room.json";
  if (!path_exists(path)) return fail(std::string(msg::kCodeDataMissing));
  const platform::Sealer sealer;
  // Reading, changing and writing happen under one lock. If a name and a nick are saved at the
  // same time, the second reads what the first wrote, and neither change is lost.
  std::lock_guard lock(write_lock());
  auto meta = read_room_meta(path, huddle_no, sealer);
  if (!meta) return fail(std::string(msg::kCodeDataCorrupt));
  change(*meta);
  return write_room_json(*dir, *meta, sealer);
}

std::vector<GroupSummary> read_joined_unlocked(HuddleState& state) {
  auto text = read_file(joined_path(state));
  // A list that does not exist yet reads as empty, so the first join needs no prepared file.
  if (!text) return {};
  auto list = records::read_group_list_file(*text);
  if (!list) return {};
  return std::move(*list);
}

void write_joined(HuddleState& state, const std::vector<GroupSummary>& list) {
  const fs::path path = joined_path(state);
  if (path.empty()) return;
  kes::ignore(create_private_dirs(path.parent_path()),
              "the write below fails on a missing folder, and the list in memory stands");
  kes::ignore(write_file_atomic(path, records::group_list_file_text(list)),
              "the list in memory stands; the next change writes it again");
}

}  // namespace

std::string log_io_failure(std::string_view step, std::string_view error) {
  // Returns the code so that callers can log and fail in a single expression; the detail stays in
  // the debug log.
  logger::log(logger::Level::Debug,
              "huddle store " + std::string(step) + ": " + std::string(error));
  return std::string(msg::kCodeIo);
}

Result<fs::path> room_dir(HuddleState& state, std::string_view huddle_no) {
  // The number becomes a path component, and delete_room removes that path recursively, so the
  // form is checked before a path is built.
  if (!records::is_group_no(huddle_no)) {
    return fail("invalid huddle no: " + std::string(huddle_no));
  }
  auto root = rooms_root(state);
  if (!root) return root;
  return *root / std::string(huddle_no);
}

Result<fs::path> rooms_root(HuddleState& state) {
  auto dir = data_dir(state);
  if (!dir) return dir;
  return *dir / "huddle" / "rooms";
}

Result<void> create_room(HuddleState& state, const GroupMeta& meta, const Key& key) {
  auto dir = room_dir(state, meta.huddleNo);
  if (!dir) return fail(std::move(dir).error());
  const platform::Sealer sealer;
  std::lock_guard lock(write_lock());
  auto made = create_private_dirs(*dir);
  if (!made) return fail(log_io_failure("create_dir_all", made.error()));
  // room.json goes first. If the key cannot be written, the folder stays with room.json alone, and
  // load_room answers that data is missing because it needs both files.
  KES_TRY(write_room_json(*dir, meta, sealer));
  return write_transport_key(*dir, key, sealer);
}

Result<LoadedRoom> load_room(HuddleState& state, std::string_view huddle_no) {
  auto dir = room_dir(state, huddle_no);
  if (!dir) return fail(std::move(dir).error());
  const fs::path room_json = *dir / "room.json";
  const fs::path key_file = *dir / "transport.key";
  if (!path_exists(room_json) || !path_exists(key_file))
    return fail(std::string(msg::kCodeDataMissing));
  const platform::Sealer sealer;
  auto text = read_file(room_json);
  if (!text) return fail(std::string(msg::kCodeDataCorrupt));
  auto meta = records::read_room_file(*text, huddle_no, sealer);
  // Only rooms of kind "perm" can be loaded; another kind is reported like damaged content.
  if (!meta || meta->kind != "perm") return fail(std::string(msg::kCodeDataCorrupt));
  auto key_bytes = read_file(key_file);
  if (!key_bytes) return fail(log_io_failure("read transport.key", key_bytes.error()));
  const ByteView raw(reinterpret_cast<const std::uint8_t*>(key_bytes->data()), key_bytes->size());
  // The length decides the format: exactly 32 bytes are the key itself, anything else is unsealed
  // first.
  const bool key_plain = raw.size() == 32;
  std::optional<Key> key;
  if (key_plain) {
    key = key_from(raw);
  } else {
    auto opened = sealer.unseal(raw);
    if (opened) key = key_from(*opened);
  }
  if (!key) return fail(std::string(msg::kCodeDataCorrupt));
  // Plain data is replaced by its sealed form on load, each file only if it needs it. The lock is
  // taken just for this step, and the room is returned even if the rewrite fails.
  if (has_plain_secret(*text) || key_plain) {
    // A failed sealing rewrite is logged and leaves the room loadable as it stands.
    std::lock_guard lock(write_lock());
    if (has_plain_secret(*text))
      kes::ignore(write_room_json(*dir, *meta, sealer),
                  "the room stays loadable as it stands; the next load tries again");
    if (key_plain)
      kes::ignore(write_transport_key(*dir, *key, sealer),
                  "the room stays loadable as it stands; the next load tries again");
  }
  return LoadedRoom{std::move(*meta), *key};
}

Result<void> save_room_meta(HuddleState& state, std::string_view huddle_no, std::string_view name) {
  return rewrite_room_meta(state, huddle_no, [&](GroupMeta& meta) { meta.name = name; });
}

Result<void> save_room_nick(HuddleState& state, std::string_view huddle_no, std::string_view nick) {
  return rewrite_room_meta(state, huddle_no, [&](GroupMeta& meta) { meta.nick = nick; });
}

Result<void> delete_room(HuddleState& state, std::string_view huddle_no) {
  auto dir = room_dir(state, huddle_no);
  if (!dir) return fail(std::move(dir).error());
  std::lock_guard lock(write_lock());
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone is still found and
  // removed. A folder that does not exist counts as deleted.
  if (!fs::exists(fs::symlink_status(*dir, ec))) return {};
  fs::remove_all(*dir, ec);
  if (ec) return fail(log_io_failure("remove_dir_all", ec.message()));
  return {};
}

bool room_exists(HuddleState& state, std::string_view huddle_no) {
  auto dir = room_dir(state, huddle_no);
  if (!dir) return false;
  std::error_code ec;
  // As in delete_room, a link without a target still occupies the number.
  return fs::exists(fs::symlink_status(*dir, ec));
}

std::vector<GroupSummary> list_rooms(HuddleState& state) {
  std::vector<GroupSummary> out;
  auto root = rooms_root(state);
  if (!root) return out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return out;
  const platform::Sealer sealer;
  // An error while advancing ends the listing, and the rooms found up to then are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!records::is_group_no(name)) continue;
    auto meta = read_room_meta(it->path() / "room.json", name, sealer);
    if (!meta) {
      // A room that cannot be read stays visible with the damaged flag set and time 0, which sorts
      // it behind rooms with a real date. Readable rooms of a kind other than "perm" are left out.
      out.push_back(GroupSummary{name, "", "", 0, true, true});
    } else if (meta->kind == "perm") {
      out.push_back(GroupSummary{name, meta->name, meta->nick, meta->createdAt, true, false});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const GroupSummary& a, const GroupSummary& b) {
    // Newest first, equal times by number: a room from time 200 comes before two from time 100,
    // and of those "10000001" precedes "10000002".
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.huddleNo < b.huddleNo;
  });
  return out;
}

std::vector<GroupSummary> read_joined(HuddleState& state) {
  return read_joined_unlocked(state);
}

namespace {

// Joins recorded at one moment (every joined room reconnecting at start-up, guests admitted one
// after another) share one rewrite of joined.json: one writer at a time writes whatever has
// queued up meanwhile, and every entry's `done` runs once its batch is on disk. Nobody waits on
// a thread of their own for the writer.
struct PendingJoin {
  // Not owned; it must stay valid until the batch is written, which can be after
  // remember_joined_then has returned.
  HuddleState* state;
  GroupSummary entry;
  std::function<void()> done;
};

struct JoinedQueue {
  std::mutex mutex;
  std::vector<PendingJoin> pending;
  // True from the moment queue_joined hands out the writer's role until drain_joined finds the
  // queue empty; both change it under `mutex`.
  bool writing = false;
};

JoinedQueue& joined_queue() {
  static JoinedQueue q;
  return q;
}

void write_joined_batch(const std::vector<PendingJoin>& batch) {
  std::lock_guard lock(write_lock());
  std::vector<HuddleState*> states;
  for (const PendingJoin& p : batch) {
    // Collects the distinct states, so each list is read and written once per batch however many
    // joins it received.
    if (std::find(states.begin(), states.end(), p.state) == states.end()) states.push_back(p.state);
  }
  for (HuddleState* state : states) {
    auto list = read_joined_unlocked(*state);
    for (const PendingJoin& p : batch) {
      if (p.state != state) continue;
      // The old entry goes and the new one is appended: joining A again turns A, B into B, A.
      // Within a batch the later entry for a number wins.
      std::erase_if(list, [&](const GroupSummary& g) { return g.huddleNo == p.entry.huddleNo; });
      list.push_back(p.entry);
    }
    write_joined(*state, list);
  }
}

// True when the caller has become the writer and must drain the queue.
bool queue_joined(PendingJoin join) {
  JoinedQueue& q = joined_queue();
  std::lock_guard lock(q.mutex);
  q.pending.push_back(std::move(join));
  // exchange returns the old value: the first caller sees false and becomes the writer, later ones
  // see true and merely leave their entry.
  return !std::exchange(q.writing, true);
}

void drain_joined() {
  JoinedQueue& q = joined_queue();
  std::unique_lock lock(q.mutex);
  while (!q.pending.empty()) {
    const auto batch = std::exchange(q.pending, {});
    // The queue is unlocked during the file work, so new joins can line up and are taken in the
    // next round.
    lock.unlock();
    write_joined_batch(batch);
    for (const PendingJoin& p : batch) {
      // Runs on the writer's thread without the queue lock, so it may queue another join. It must
      // not call remember_joined, which would wait for this very thread.
      if (p.done) p.done();
    }
    lock.lock();
  }
  // Still under the lock that saw the queue empty, so a join arriving now either was seen by the
  // loop or finds no writer and becomes one.
  q.writing = false;
}

}  // namespace

void remember_joined(HuddleState& state, const GroupSummary& entry) {
  std::mutex mutex;
  std::condition_variable cv;
  bool written = false;
  auto done = [&] {
    // Notifying under the lock keeps the waiter from returning, and destroying the mutex and
    // condition variable on its stack, before notify_all is finished.
    std::lock_guard lock(mutex);
    written = true;
    cv.notify_all();
  };
  // If this thread becomes the writer, `done` has run before the wait starts; the `written` flag
  // lets the wait return at once.
  if (queue_joined({&state, entry, done})) drain_joined();
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return written; });
}

void remember_joined_then(HuddleState& state, const GroupSummary& entry,
                          std::function<void()> done) {
  // File work moves to a blocking thread; with a writer already active no second one is started.
  if (queue_joined({&state, entry, std::move(done)})) runtime::spawn_blocking(drain_joined);
}

void forget_joined(HuddleState& state, std::string_view huddle_no) {
  // Bypasses the queue, but the shared lock keeps this read and rewrite from interleaving with a
  // batch.
  std::lock_guard lock(write_lock());
  auto list = read_joined_unlocked(state);
  std::erase_if(list, [&](const GroupSummary& g) { return g.huddleNo == huddle_no; });
  write_joined(state, list);
}

}  // namespace kes::mod_huddle::store
