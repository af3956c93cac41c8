// What kes-invoke sets up before its calls: the application state over a data root, and the init
// steps that need no window (data folder, settings, shortcuts, logger, the stores), then the
// command bodies.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "commands/dispatch.h"
#include "platform/headless/headless_shell.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::invoke {

struct InitOptions {
  // The data root of this run only (created when missing; the indicator is neither read nor
  // written); none: the default root under the current XDG variables, with its indicator file
  // honoured.
  std::optional<std::filesystem::path> data_root;
};

// Runs init as far as it is built without windows; fails with the reason.
Result<void> init_for_tool(app::AppState& state, const InitOptions& options);

// The shell's access check before a call reaches the dispatcher, for a call from the page's
// script world `world` ("" for its own).
Result<void> access_check(const commands::Call& call, std::string_view world = {});

// Runs a shell built-in ("plugin:<module>|<command>") on the stand-in, as the bridge would;
// false when the name is no built-in.
bool builtin_call(const platform::BridgeCall& call, const platform::ReplyFn& reply);

// The stand-in shell the calls act on (strict: a shell call under a state lock is a fault).
platform::HeadlessShell& tool_shell();

// FILE's bytes become TAB's page-source entry (mode "source", url FILE's file URL).
Result<void> write_source_entry(app::AppState& state, std::string_view tab_id,
                                const std::filesystem::path& file);

// Writes the queued log records; call before the process ends.
void shutdown();

}  // namespace kes::invoke
