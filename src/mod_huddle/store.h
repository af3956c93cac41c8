// The rooms this browser owns, one folder each under huddle/rooms (room.json, transport.key), and
// the rooms it joined as a guest (huddle/joined.json). No state in memory; every write holds one
// process-wide lock. The admission key, the password and the transport key stand sealed to the
// user on disk; a room in the plain form is sealed the first time it is loaded.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mod_huddle/crypto.h"
#include "records/huddle.h"
#include "util/result.h"

namespace kes::mod_huddle {
struct HuddleState;
}

namespace kes::mod_huddle::store {

struct LoadedRoom {
  records::GroupMeta meta;  // admissionKey and password plain
  Key transport_key{};
};

// "invalid huddle no: {}" unless the text is 8 ASCII digits; then the data folder's error.
Result<std::filesystem::path> room_dir(HuddleState& state, std::string_view huddle_no);
Result<std::filesystem::path> rooms_root(HuddleState& state);
Result<void> create_room(HuddleState& state, const records::GroupMeta& meta, const Key& key);
// "huddle_data_missing", "huddle_data_corrupt" (also for kind "temp"), "huddle_io".
Result<LoadedRoom> load_room(HuddleState& state, std::string_view huddle_no);
Result<void> save_room_meta(HuddleState& state, std::string_view huddle_no, std::string_view name);
// The same rewrite for the owner's nickname (a room hosted under a new nick keeps it).
Result<void> save_room_nick(HuddleState& state, std::string_view huddle_no, std::string_view nick);
Result<void> delete_room(HuddleState& state, std::string_view huddle_no);
bool room_exists(HuddleState& state, std::string_view huddle_no);
// Newest first, then by number; corrupt rooms listed with createdAt 0.
std::vector<records::GroupSummary> list_rooms(HuddleState& state);
std::vector<records::GroupSummary> read_joined(HuddleState& state);
// Lists the room in joined.json (replacing an entry of the same number) and returns once it is
// on disk; the _then form returns at once and runs `done` on the blocking pool once it is.
void remember_joined(HuddleState& state, const records::GroupSummary& entry);
void remember_joined_then(HuddleState& state, const records::GroupSummary& entry,
                          std::function<void()> done);
void forget_joined(HuddleState& state, std::string_view huddle_no);

// Writes "huddle store {step}: {error}" and gives "huddle_io".
std::string log_io_failure(std::string_view step, std::string_view error);

}  // namespace kes::mod_huddle::store
