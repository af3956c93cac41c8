// Zip archives for zipList and zipRead, read by libarchive from the central directory. Every
// call opens the archive afresh.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "parser_host/child_internal.h"
#include "util/os_error.h"

namespace kes::parser_host {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

std::string entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return {};
}

// Walks the archive's entries; `visit` returns false to stop at the current entry.
template <class Visit>
Result<void> walk(const std::string& path, Visit&& visit) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return kes::fail("打开 zip 失败: " + os_error_text(errno));
  ArchivePtr a(archive_read_new());
  if (!a) return kes::fail("zip 解析失败: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  // The seekable reader does not take an archive without entries; the streaming one reads it
  // as the empty archive it is.
  archive_read_support_format_zip_streamable(a.get());
  if (archive_read_open_fd(a.get(), file.fd, 64 * 1024) != ARCHIVE_OK) {
    return kes::fail("zip 解析失败: " + archive_text(a.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return kes::fail("zip 解析失败: " + archive_text(a.get()));
    auto go_on = visit(a.get(), entry);
    if (!go_on) return kes::fail(std::move(go_on).error());
    if (!*go_on) return {};
  }
}

}  // namespace

Result<std::vector<std::string>> zip_names(const std::string& archive_path) {
  std::vector<std::string> names;
  KES_TRY(walk(archive_path, [&](archive*, archive_entry* entry) -> Result<bool> {
    names.push_back(entry_name(entry));
    return true;
  }));
  return names;
}

Result<std::string> zip_entry(const std::string& archive_path, std::string_view wanted) {
  std::optional<std::string> content;
  const std::string wanted_text(wanted);
  KES_TRY(walk(archive_path, [&](archive* a, archive_entry* entry) -> Result<bool> {
    if (entry_name(entry) != wanted) return true;
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        // An entry that needs a password counts as one that cannot be opened.
        if (archive_entry_is_encrypted(entry)) {
          return kes::fail("zip 条目不存在: " + wanted_text + "（" + archive_text(a) + "）");
        }
        return kes::fail("解压失败: " + archive_text(a));
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    content = std::move(out);
    return false;
  }));
  if (!content) return kes::fail("zip 条目不存在: " + wanted_text + "（entry not found）");
  return *content;
}

}  // namespace kes::parser_host
