// Writes a whole file so that readers see either the old or the new content, never a torn one:
// a temporary file in the same folder, flushed to disk, then renamed over the target.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace kes {

// The error text names the path and the system's reason.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file; the error text names the path and the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace kes
