// Hosting a room: its hub on an ephemeral port of every IPv4 interface, the owner's own peer
// joined over loopback, and the LAN probe responder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "mod_huddle/session.h"
#include "records/huddle.h"

namespace kes::mod_huddle {

struct HubStart {
  HubHandle hub;
  PeerHandle peer;
  std::shared_ptr<TaskHandle> probe_task;
};

struct HubStartArgs {
  std::string huddle_no;
  std::string name;
  std::string owner_nick;
  std::string salt;
  Key admission_key{};
  Key transport_key{};
  std::int64_t created_at = 0;
  std::vector<records::ChatEvent> history;
  std::optional<db::Connection> chat_db;
};

// "绑定端口失败: {}" when no port can be bound.
Result<HubStart> start_hub(HuddleState& state, HubStartArgs args);
// Loads the stored room with its newest 200 events, hosts it under the trimmed `nick` (saved as
// the owner nick when it differs) and registers the session.
Result<void> host_room(HuddleState& state, std::string huddle_no, std::string nick);

// The LAN probe responder's start; empty until the huddle commands install it.
using ProbeStarter = std::function<std::shared_ptr<TaskHandle>(
    HuddleState&, const std::string& huddle_no, const std::string& name, const std::string& nick,
    std::uint16_t port)>;
void set_probe_starter(ProbeStarter starter);

}  // namespace kes::mod_huddle
