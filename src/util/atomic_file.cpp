#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace kes {
namespace {

thread_local int last_errno = 0;

std::string system_error(const std::filesystem::path& path, int err) {
  last_errno = err;
  return path.string() + ": " + std::strerror(err);
}

std::string temp_name_for(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + target.filename().string() + ".tmp-" + suffix;
}

// A writer holds an exclusive lock on its temporary file until it has renamed it, so a temporary
// file whose lock can be taken belongs to no live writer: one killed mid-write left it behind.
void remove_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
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

enum class Attempt { Written, TempVanished };

Result<Attempt> write_once(const std::filesystem::path& dir, const std::filesystem::path& target,
                           std::string_view bytes) {
  const auto temp = dir / temp_name_for(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error(temp, errno));
  // Held until the descriptor closes, after the rename (see remove_stale_temps).
  ::flock(fd, LOCK_EX);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(system_error(target, err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // Another writer's clean-up may have taken the file in the instant between its creation and
    // the lock; the caller writes it once more.
    if (err == ENOENT && ::access(dir.c_str(), F_OK) == 0) {
      ::close(fd);
      return Attempt::TempVanished;
    }
    return abandon(err);
  }
  if (::close(fd) != 0) return fail(system_error(target, errno));
  // Make the rename itself durable.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Attempt::Written;
}

}  // namespace

int last_file_errno() {
  return last_errno;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  remove_stale_temps(dir, target);
  for (int tries = 0; tries < 3; ++tries) {
    auto attempt = write_once(dir, target, bytes);
    if (!attempt) return fail(std::move(attempt).error());
    if (*attempt == Attempt::Written) return {};
  }
  return fail(system_error(target, ENOENT));
}

Result<void> create_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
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
