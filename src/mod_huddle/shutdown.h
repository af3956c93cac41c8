// The huddle's part of the end of the process.
#pragma once

#include <chrono>

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle {

// Ends everything of the huddle that this process runs: hosted rooms close for their members as on
// the host's departure (their folders stay), joined rooms are left, relay exits with their tunnels
// and the LAN responder stop. Waits at most `limit` for their tasks to end, cutting connections
// that do not end by themselves in the second half of it. Call it before the runtime stops, never
// on a runtime thread. False when a task still ran at the limit.
bool end_all(app::AppState& state, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace kes::mod_huddle
