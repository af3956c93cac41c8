// The shell's own commands, "plugin:<module>|<command>": window self-management, the dialogs and
// the opener. Internal to kes_lib; the bridge runs them after the access check.
#pragma once

#include "context/access.h"
#include "platform/shell.h"

namespace kes::lib {

// Runs a built-in command and replies; false for a name that is no built-in command.
bool handle_builtin(platform::Shell& shell, const context::CommandAccessTable& table,
                    const platform::BridgeCall& call, const platform::ReplyFn& reply);

}  // namespace kes::lib
