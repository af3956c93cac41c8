// The rules every archive operation shares: which entry names may be extracted and where they
// land (only inside the destination), how many entries and bytes one extraction may produce, how
// one entry is written, how a new archive is named, and how a source tree is walked.
#pragma once

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/files.h"
#include "util/result.h"

namespace kes::archive {

inline constexpr std::uint64_t MAX_ARCHIVE_ENTRIES = 10000;
inline constexpr std::uint64_t MAX_EXTRACT_BYTES = 10ull * 1024 * 1024 * 1024;
// Every copy between a source file and a new archive goes through a buffer of this size.
inline constexpr std::size_t kCopyBuffer = 8192;
// Extracted entries are written through a fixed buffer of this size: large enough that the
// system calls do not dominate, small enough that memory stays flat.
inline constexpr std::size_t kExtractBuffer = 256 * 1024;

// Production keeps the defaults; tests lower them to reach the limits cheaply.
struct Limits {
  std::uint64_t max_entries = MAX_ARCHIVE_ENTRIES;
  std::uint64_t max_bytes = MAX_EXTRACT_BYTES;
};

struct ExtractTally {
  std::uint64_t entries_seen = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_written = 0;
  // Every folder the extraction created, as "a/b" below the destination, in the order made.
  std::vector<std::string> folders_made;
};

// The entry-count refusal, naming the limit itself.
std::string too_many_entries(const Limits& limits);

// The plain components of an accepted entry name, or the refusal text.
Result<std::vector<std::string>> check_entry_path(std::string_view name);

// Pulls the next bytes of an entry into `buffer`; 0 at the end.
using ContentReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// Writes one entry below dest_dir. The entry's first block is read before the file is created
// or truncated, so a failing entry (a wrong password) never empties an existing file.
// declared_size, when the archive states it, is checked against the byte budget up front.
Result<void> extract_entry(const std::filesystem::path& dest_dir, std::string_view name,
                           bool is_folder, const ContentReader& content, ExtractTally& tally,
                           const Limits& limits = {},
                           std::optional<std::uint64_t> declared_size = std::nullopt);

// The destination of an extraction: an existing folder, or a missing one whose parent is an
// existing folder (created here; the answer then is true); "目标目录不存在" otherwise.
Result<bool> ensure_extract_dir(const std::filesystem::path& dest_dir);

// When an extraction fails, removes the folders it made that it left empty, deepest first, and
// then the destination itself when the extraction made it and it is empty; the folder page would
// otherwise show folders the user never asked for. Folders that were there before, and those
// holding a file the extraction wrote, stay. `tally` is the extraction's own and outlives the
// guard.
class MadeFolderGuard {
 public:
  MadeFolderGuard(std::filesystem::path dest, bool made, const ExtractTally& tally)
      : dest_(std::move(dest)), made_(made), tally_(tally) {}
  MadeFolderGuard(const MadeFolderGuard&) = delete;
  MadeFolderGuard& operator=(const MadeFolderGuard&) = delete;
  ~MadeFolderGuard();
  void keep() { kept_ = true; }

 private:
  std::filesystem::path dest_;
  bool made_;
  const ExtractTally& tally_;
  bool kept_ = false;
};

// The path itself when nothing is there, else the first free "stem (n).ext".
Result<std::filesystem::path> unique_target_path(const std::filesystem::path& path);
// dest_dir / (src's name + suffix), made unique; suffix is ".zip" or ".7z".
Result<std::filesystem::path> prepare_output(const std::filesystem::path& src,
                                             const std::filesystem::path& dest_dir,
                                             std::string_view suffix);

// The two format steps of the source walk.
class TreeWriter {
 public:
  virtual ~TreeWriter() = default;
  virtual Result<void> add_folder(const std::string& entry_name) = 0;  // name ends in "/"
  virtual Result<void> add_file(const std::string& entry_name, const std::filesystem::path& file,
                                const struct stat& info) = 0;
};

// Adds path (a folder with everything below it) under prefix; links are left out, and so is
// the file at skip (the archive being written).
Result<void> walk_source(TreeWriter& writer, const std::filesystem::path& path,
                         std::string_view prefix, const std::optional<std::filesystem::path>& skip,
                         std::uint64_t& files_added);

// One format's writer over a newly created archive file.
class ArchiveWriter : public TreeWriter {
 public:
  // Switches on encryption with a non-empty password.
  virtual Result<void> set_password(const std::string& password) = 0;
  virtual Result<void> finish() = 0;
};
using WriterFactory = std::function<Result<std::unique_ptr<ArchiveWriter>>(int fd)>;

// The compression frame: writes the archive under a hidden working name beside the chosen one,
// walks src into it, finishes it and only then gives it its name (the next free "stem (n).ext"
// when that was taken meanwhile); after any failure the half-written archive is deleted.
Result<records::ArchiveResult> compress_with(const std::filesystem::path& src,
                                             const std::filesystem::path& dest_dir,
                                             std::string_view suffix,
                                             const std::optional<std::string>& password,
                                             const WriterFactory& make_writer);

// The system's text for errno.
std::string system_error_text(int error);

}  // namespace kes::archive
