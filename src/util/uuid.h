// Random UUIDs (version 4) for ids that must not be guessed: download items, huddle connections
// and transfers.
#pragma once

#include <string>

namespace kes::util {

// 36 lower-case characters, 8-4-4-4-12, from the system's secure random generator.
std::string uuid_v4();

}  // namespace kes::util
