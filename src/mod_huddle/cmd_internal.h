// What the huddle command bodies share between their files: the start of a peer's file transfers
// and the room-start lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mod_huddle/peer.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle::cmd {

enum class RemoveAfter { No, Yes };

// Announces `path` to the room under `name` as an "img" or "file" message; the transfer id.
Result<std::string> begin_upload(const PeerHandle& peer, const std::filesystem::path& path,
                                 std::string_view name, std::string_view kind,
                                 RemoveAfter remove_after);
// Fetches a shared file into `folder` under `save_as` (made unique there).
Result<void> begin_download(const PeerHandle& peer, std::string_view file_id, std::string_view name,
                            std::uint64_t size, std::string_view sha256,
                            const std::filesystem::path& folder, std::string_view save_as);

// Room starts (create, join, restore, take-over) run one at a time, so that the look at the
// registry and the registration that follows cannot interleave: one number never gets two hubs
// on one chat.db.
std::mutex& room_starts();
// Ends a registered room the way huddle_leave does (tasks stopped, "bye" sent); nothing when
// none runs.
Result<void> end_registered(app::AppState& state, std::string_view huddle_no);

// The address of the room's relay exit while it is open; nothing when none runs.
std::optional<std::string> open_relay_exit(app::AppState& state, std::string_view huddle_no);

}  // namespace kes::mod_huddle::cmd
