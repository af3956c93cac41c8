// Binds the bodies of every module that is built so far to their commands. Called once at start,
// before the first call; a bad binding fails here, loudly.
#pragma once

#include "util/result.h"

namespace kes::commands {

Result<void> bind_all();

}  // namespace kes::commands
