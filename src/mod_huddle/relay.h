// The relay: a control channel that registers a hosted room at a relay server, and one tunnel per
// guest that the relay announces, bridging a data connection to the room's own hub over loopback.
// Frames pass through the tunnels unchanged; the relay never sees the room key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mod_huddle/session.h"

namespace kes::mod_huddle {
struct HuddleState;
}

namespace kes::mod_huddle::relay {

// At most this many tunnels of one control task run at once; a further "peer" message is ignored.
inline constexpr int kMaxTunnels = 32;

// Starts the control task and returns its handle: abort() ends it at once (no close frame, no
// event) and leaves its tunnels running. Its end otherwise tells the window with relay-down.
std::shared_ptr<TaskHandle> run_control(HuddleState& app, std::string huddle_no, std::string key,
                                        std::string relay_address, std::uint16_t hub_port);
// Starts one tunnel from the relay's data URL to ws://127.0.0.1:<hub_port>.
void run_tunnel(std::string url, std::uint16_t hub_port);
// Logs "huddle relay: {}" and emits relay-down with `text` as its detail.
void report_down(HuddleState& app, std::string_view text);

std::string control_url(std::string_view relay_address, std::string_view huddle_no,
                        std::string_view key);
std::string tunnel_url(std::string_view relay_address, std::string_view huddle_no,
                       std::string_view key, std::string_view tunnel);

}  // namespace kes::mod_huddle::relay
