/*
 * Replaces files through a locked temporary sibling. Opening a writer first clears leftovers for
 * the same target, then creates, locks and verifies a fresh temporary file; bytes go to it through
 * one descriptor, and committing renames it into place. That descriptor also marks whether the
 * writer is still live, so it stays open until the rename, and a write or commit after a finished
 * or failed one gets EBADF. Failures pass through one helper that records the error number per
 * thread and builds the text; whole-file reading and folder creation report through it too.
 */
#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/random.h"

namespace kes {
namespace {

// Set on failure and not cleared by a later success, so it is meaningful only right after a failed
// call.
thread_local int last_errno = 0;

std::string system_error(const std::filesystem::path& path, int err) {
  last_errno = err;
  return path.string() + ": " + std::strerror(err);
}

// A bare name such as "a.txt" has no parent path; "." gives the folder calls something they can
// open.
std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// Staying in the target's folder keeps the rename within one file system, which rename() requires.
std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  return folder_of(target) / ("." + target.filename().string() + ".tmp-" + random_hex(8));
}

// A writer holds an exclusive lock on its temporary file until it has renamed it, so a temporary
// file whose lock can be taken belongs to no live writer: one killed mid-write left it behind.
void remove_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& target) {
  // Must match the name built in temp_path_for, or leftovers would go unrecognised.
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO of that name from stalling
    // the open.
    const int fd =
        ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace

int last_file_errno() {
  return last_errno;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

// The moved-from writer is left with -1, so its destructor neither closes the descriptor nor
// unlinks the file now owned here.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFileWriter::~AtomicFileWriter() {
  abandon();
}

void AtomicFileWriter::abandon() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(temp_.c_str());
}

Result<AtomicFileWriter> AtomicFileWriter::open(const std::filesystem::path& target,
                                                FileMode mode) {
  struct stat existing {};
  const bool replaces = mode == FileMode::LikeTarget && ::stat(target.c_str(), &existing) == 0;
  if (replaces && S_ISDIR(existing.st_mode)) return fail(system_error(target, EISDIR));
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits.
  const mode_t create_mode = mode == FileMode::Private ? 0600
                             : replaces                ? existing.st_mode & 07777
                                                       : 0666;
  remove_stale_temps(folder_of(target), target);
  // Each try draws a new random name; only losing the file to another writer's clean-up leads to
  // another try, while a failed open returns at once.
  for (int tries = 0; tries < 3; ++tries) {
    auto temp = temp_path_for(target);
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0) return fail(system_error(temp, errno));
    // From here the writer owns the descriptor and the file, so an early return cleans up both.
    AtomicFileWriter writer(target, std::move(temp), fd);
    // Held until the descriptor closes, after the rename (see remove_stale_temps).
    ::flock(fd, LOCK_EX);
    // Another writer's clean-up may have taken the file in the instant between its creation and
    // the lock; once locked it stays, so a file still in place is ours to write.
    struct stat opened {};
    struct stat named {};
    // Equal device and inode numbers prove that the name still leads to the locked file, not to
    // nothing or to a different one.
    if (::fstat(fd, &opened) == 0 && ::stat(writer.temp_.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      // The umask trimmed the mode given to open(); the replaced file's bits carry over whole.
      if (replaces && ::fchmod(fd, existing.st_mode & 07777) != 0) {
        return fail(system_error(target, errno));
      }
      return writer;
    }
    ::close(std::exchange(writer.fd_, -1));
  }
  return fail(system_error(target, ENOENT));
}

Result<void> AtomicFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return fail(system_error(target_, EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the close and unlink in abandon() may overwrite errno.
      const int err = errno;
      abandon();
      return fail(system_error(target_, err));
    }
    // write() may take fewer bytes than asked; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> AtomicFileWriter::commit() {
  if (fd_ < 0) return fail(system_error(target_, EBADF));
  // The data is flushed before the rename, so that a crash cannot leave the target's name on
  // content that had not reached the disk.
  if (::fsync(fd_) != 0 || ::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    abandon();
    return fail(system_error(target_, err));
  }
  if (::close(std::exchange(fd_, -1)) != 0) return fail(system_error(target_, errno));
  // Make the rename itself durable.
  if (const int dfd = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               FileMode mode) {
  auto writer = AtomicFileWriter::open(target, mode);
  if (!writer) return fail(std::move(writer).error());
  KES_TRY(writer->write(bytes));
  return writer->commit();
}

Result<void> create_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    // These parts name nothing to create: the root, dot entries, and the empty part that a
    // trailing slash yields.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat() follows links, so a link to a folder counts as an existing folder. Anything else in
    // the way is reported as ENOTDIR.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(system_error(folder, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(path, errno));
  std::string out;
  char buf[65536];
  // Reads until end of file instead of trusting a size taken beforehand, so a file that grows
  // meanwhile is still read to its end.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(system_error(path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kes
