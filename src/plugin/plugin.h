// Parser plug-ins on the browser's side.
//
// - Registry: load_plugins reads every folder under <data>/plugins once at init; plugin_list is
//   its summary for pages.
// - Sessions: plugin_open starts a parser child (this program with --plugin-parser) for one file,
//   shakes hands with it and hands it the session; its output becomes plugin://render and
//   plugin://error events for the window that opened it, page events go back through
//   plugin_event, and end_session (plugin_abort, the watchdog, the end of the child's output)
//   ends it, with plugin://exited when it ended unasked.
// - serve_cache answers plugin-cache:// requests from a session's own folder.
// - folder_list lists one local folder for the folder page.
//
// plugin_open and end_session block (a spawn, a handshake of up to 5 s, a child's end): callers
// run them off the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/types.h"
#include "records/files.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::plugin {

inline constexpr std::uint32_t kHostApiVersion = 1;

// The "plugins" init step: removes session folders left by earlier runs, then loads the registry.
Result<void> init_step(app::AppState& state);
Result<void> load_plugins(app::AppState& state);
std::vector<records::PluginInfo> plugin_list(app::AppState& state);

// `window_label` is the window whose page opens the session: its events go there alone, and
// only its web views may fetch the session's files.
Result<records::PluginSession> plugin_open(app::AppState& state, std::string_view plugin_id,
                                           std::string_view file_url,
                                           std::string_view window_label);
// Queues the event for the session's writer; never blocks on the child.
Result<void> plugin_event(app::AppState& state, std::string_view session_id, json::Value event);
// Ends a registered session (nothing for an unknown id). A message is sent with plugin://exited
// unless the session had finished.
void end_session(app::AppState& state, std::string_view session_id,
                 std::optional<std::string> message);

// A closed window's sessions end quietly with it (their pages are gone without a word), on the
// blocking pool: the call itself does not wait.
void end_window_sessions(app::AppState& state, std::string_view window_label);

// At quit: ends every session quietly and waits (a little) for their threads.
void end_all_sessions(app::AppState& state);

platform::SchemeResponse serve_cache(app::AppState& state, const platform::SchemeRequest& request);
std::string_view mime_for_path(std::string_view path);
platform::SchemeResponse not_found();

Result<records::FolderListing> folder_list(std::string_view path);

// ---- Seams for tests and tools ----

// How sessions measure idleness: the watchdog wakes every `tick` and ends a session whose last
// sign of life, by `now`, lies more than `idle_limit` back.
// Output alone keeps a session alive only so long: a render more than `output_only_limit` after
// the session began or its page last sent an event ends it.
struct SessionTiming {
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds idle_limit{30000};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::chrono::milliseconds output_only_limit{10 * 60 * 1000};
};
// Installs the timing of sessions opened from now on; returns the previous one.
SessionTiming set_session_timing(SessionTiming timing);

// What one session may spend on the browser's side. Past `output_bytes` (its document and the
// events still on their way to its page) the session ends with an error and its child is
// stopped; past `log_bytes` its further log lines are dropped. `loaded_bytes` bounds all its
// viewer was made to take in over the session's life: every render and error event, and every
// document and cache file served to it, replaced documents included. Renders are taken at most
// `renders_per_second` on average (bursts of as many), the child waiting meanwhile. The session
// folder holds at most `cache_bytes`, and no write may leave less than `disk_reserve` free on its
// disk; past either the child ends the session with the text. `event_bytes` bounds the page's
// events waiting for the child.
struct SessionLimits {
  std::size_t output_bytes = 32 * 1024 * 1024;
  std::size_t log_bytes = 1024 * 1024;
  std::size_t loaded_bytes = 256 * 1024 * 1024;
  double renders_per_second = 100;
  std::uint64_t cache_bytes = 512 * 1024 * 1024;
  std::uint64_t disk_reserve = 1024 * 1024 * 1024;
  std::size_t event_bytes = 16 * 1024 * 1024;
};
// Installs the limits of sessions opened from now on; returns the previous ones.
SessionLimits set_session_limits(SessionLimits limits);
// "32 MiB", "64 KiB" or "1000 字节": a limit as the texts name it.
std::string size_text(std::size_t bytes);

// The program started as the parser child; empty means this program's own executable.
std::filesystem::path set_parser_program(std::filesystem::path program);

// Session threads (reader, watchdog, stderr logger, event writer) still running.
int running_session_threads();
// Waits until none runs, at most `limit`; whether none runs.
bool wait_for_session_threads(std::chrono::milliseconds limit);

}  // namespace kes::plugin
