// Wires the shell to the program: the access check of the context's command table, the command
// handler (the shell's own built-in commands, then the dispatcher) and the kes:// and plugin-cache
// schemes. The events reach the pages through the sink that install_shell_seams installs.
#pragma once

#include <string_view>
#include <vector>

#include "context/context.h"
#include "platform/shell.h"
#include "util/result.h"

namespace kes::lib {

// The caller as the access table sees it. A web view that is not its window's own (a tab) is
// checked as a window of its own, under its own label: it never inherits the rights of the window
// that holds it.
context::CallerInfo caller_of(const platform::BridgeCall& call);

// The grants that let the call through, or the refusal text.
Result<std::vector<const context::CommandGrant*>> check_call(
    const context::CommandAccessTable& table, const platform::BridgeCall& call);

// What kes://app answers: the packed front end; any path it lacks gets the index page. Other
// hosts are not found.
platform::SchemeResponse serve_app(const context::AssetTable& assets,
                                   const platform::SchemeRequest& request);

// `ctx` must outlive the shell's event loop.
Result<void> install_bridge(platform::Shell& shell, const context::AppContext& ctx);

}  // namespace kes::lib
