// Wires the shell to the program: the command handler (the dispatcher, and the shell's own
// built-in commands), the access check, the event sink and the kes:// and plugin-cache schemes.
#pragma once

#include "platform/shell.h"
#include "util/result.h"

namespace kes::lib {

// Until the permission table exists: the front end (kes://app) may call everything from its own
// windows; tab pages only the page-report commands; the bootstrap window nothing.
Result<void> provisional_access_check(const platform::BridgeCall& call);

Result<void> install_bridge(platform::Shell& shell);

}  // namespace kes::lib
