// How the relay-exit commands start a room's relay control task. The relay runtime installs the
// starter; until it does, a start is refused with kRelayNotReady.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mod_huddle/session.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle {

inline constexpr std::string_view kRelayNotReady = "公网出口暂不可用";

// Starts the control task for the room hosted on `hub_port` with a fresh registration key and the
// trimmed relay address; the handle aborts it.
using RelayStarter = std::function<std::shared_ptr<TaskHandle>(
    app::AppState&, const std::string& huddle_no, std::uint16_t hub_port, const std::string& key,
    const std::string& relay_addr)>;
void set_relay_starter(RelayStarter starter);
RelayStarter relay_starter();

}  // namespace kes::mod_huddle
