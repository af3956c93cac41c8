// folder_list: one local folder's entries for the folder page, unsorted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "plugin/plugin.h"
#include "util/os_error.h"
#include "util/unicode.h"

namespace kes::plugin {

Result<records::FolderListing> folder_list(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  records::FolderListing listing{p, false, {}};
  if (!S_ISDIR(st.st_mode)) return listing;
  DIR* dir = ::opendir(p.c_str());
  if (!dir) return fail(os_error_text(errno));
  listing.is_dir = true;
  const int dir_fd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A link is listed as what it is, not as what it points at.
    struct stat entry {};
    if (::fstatat(dir_fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(entry.st_mode);
    listing.entries.push_back({lossy_utf8(name), is_dir,
                               is_dir ? 0 : static_cast<std::uint64_t>(entry.st_size),
                               entry.st_mtime < 0 ? 0 : static_cast<std::int64_t>(entry.st_mtime)});
  }
  ::closedir(dir);
  return listing;
}

}  // namespace kes::plugin
