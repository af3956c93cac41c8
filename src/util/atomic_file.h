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

// The permissions of the written file.
enum class FileMode {
  Private,     // 0600: what the program keeps for the user
  LikeTarget,  // the replaced file's permission bits; a new file gets 0666 less the umask
};

// A file written piece by piece that replaces its target only once complete: the pieces go to a
// temporary file in the target's folder, which commit() flushes to disk, renames over the target
// and makes durable by flushing the folder. A writer dropped before commit() removes its
// temporary file and leaves the target as it was.
//
// Error texts name the path and the system's reason (last_file_errno() gives the number). The
// temporary file is named ".NAME.tmp-<16 hex digits>"; ones that a killed writer left behind are
// removed when the next writer of that target opens.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> open(const std::filesystem::path& target,
                                       FileMode mode = FileMode::Private);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Result<void> write(std::string_view bytes);
  // Flushes, renames over the target and flushes the folder. Once, after the last write().
  Result<void> commit();

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd);
  void abandon();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

// The whole of `bytes` through an AtomicFileWriter.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               FileMode mode = FileMode::Private);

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
