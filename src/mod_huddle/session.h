// A running room as the application state keeps it (huddle_groups), and the joined-room record.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mod_huddle/hub.h"
#include "mod_huddle/peer.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kes::mod_huddle {
struct HuddleState;
}

namespace kes::mod_huddle {

// A task that can be stopped from outside (the LAN probe responder, the relay exit).
class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  virtual void abort() = 0;
  // False once the task was aborted or ended on its own.
  virtual bool running() const = 0;
};
using TaskSlot = Guarded<std::shared_ptr<TaskHandle>>;

struct HuddleSession {
  PeerHandle peer;
  std::optional<HubHandle> hub;  // none for a room joined as a guest
  TaskSlot probe_task;
  TaskSlot relay_task;
  // The address the exit in relay_task was opened to; written and read under huddle_groups' lock.
  std::string relay_address;
};

// Stores the session under the number; a replaced one has its probe and relay tasks aborted, and
// dropping its peer handle ends a hosted room through the host's departure.
void register_session(HuddleState& state, std::string huddle_no,
                      std::shared_ptr<HuddleSession> session);
// Removes and hands back the session (nothing when there was none).
std::shared_ptr<HuddleSession> remove_session(HuddleState& state, std::string_view huddle_no);
// <data folder>/huddle/rooms/<number>, the number not checked.
Result<std::filesystem::path> room_path(HuddleState& state, std::string_view huddle_no);
// Remembers a room joined as a guest (nothing when `name` is empty). Returns at once; `done` runs
// once joined.json lists the room (at once when there is nothing to record).
void record_joined(HuddleState& state, std::string_view huddle_no, std::string_view name,
                   std::string_view owner_nick, std::function<void()> done);

}  // namespace kes::mod_huddle
