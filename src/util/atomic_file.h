// Writes a whole file so that readers see either the old or the new content, never a torn one:
// a temporary file in the same folder, flushed to disk, then renamed over the target.
//
// What the program stores is the user's alone, as browsers keep their profiles: files are written
// 0600 and the folders it creates are 0700.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes {

// The error text names the path and the system's reason. The temporary file is named
// ".NAME.tmp-<16 hex digits>"; ones that a killed writer left behind are removed here.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole file; the error text names the path and the system's reason.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents, each new one with mode 0700; folders that exist
// already keep their mode. The error text names the folder and the system's reason.
Result<void> create_private_dirs(const std::filesystem::path& folder);

// The system's error number behind the latest failure of these functions on this thread, for
// callers that show the bare system text instead of the one naming the path.
int last_file_errno();
// The system's text of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace kes
