// Binds the bodies of start-up's own commands (the data-root wizard's) to the dispatcher. Called
// once per process before the first page call, beside commands::bind_all().
#pragma once

#include "util/result.h"

namespace kes::lib {

Result<void> bind_shell_commands();

}  // namespace kes::lib
