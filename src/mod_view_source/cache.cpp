#include "mod_view_source/cache.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "data/data.h"
#include "util/random.h"

namespace kes::mod_view_source {

namespace fs = std::filesystem;

namespace {

std::string failed_write(const std::error_code& ec) {
  return "写入缓存失败：" + os_error_text(ec);
}

std::string temporary_suffix() {
  return ".tmp-" + random_hex(8);
}

// A new file written in large blocks. The blocks go into a pipe by vmsplice and from there into
// the file by splice, so the kernel copies the caller's pages through its own mapping of them,
// never through the caller's addresses: on virtual machines that keep separate shadow page tables
// for kernel and user mode, a kernel's first read of each page the program filled (a freshly
// captured page is all such pages) faults into the hypervisor, and write() of one 50 MB page
// costs several times what the copy does. Where the system refuses splicing, plain writes.
class FileSink {
 public:
  explicit FileSink(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    // The largest a process may ask for without privileges; a smaller pipe only means more calls.
    (void)::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);
    const int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
    if (size <= 0) {
      drop_pipe();
      return;
    }
    pipe_size_ = static_cast<std::size_t>(size);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() {
    drop_pipe();
    if (fd_ >= 0) ::close(fd_);
  }

  bool write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (error_ == 0 && size != 0 && pipe_[1] >= 0) {
      const std::size_t done = splice_some(bytes, std::min(size, pipe_size_));
      bytes += done;
      size -= done;
    }
    while (error_ == 0 && size != 0) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return error_ == 0;
  }

  // Closes the file; the first error seen, if any.
  std::optional<std::error_code> close() {
    drop_pipe();
    if (fd_ >= 0 && ::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    if (error_ == 0) return std::nullopt;
    return std::error_code(error_, std::generic_category());
  }

 private:
  // Moves up to one pipe's worth into the file; answers how many bytes reached it. A refusal
  // before the file took anything of the block leaves the rest to write().
  std::size_t splice_some(const char* bytes, std::size_t size) {
    iovec span{const_cast<char*>(bytes), size};
    const ssize_t queued = ::vmsplice(pipe_[1], &span, 1, 0);
    if (queued <= 0) {
      if (queued < 0 && errno == EINTR) return 0;
      drop_pipe();
      return 0;
    }
    std::size_t moved = 0;
    while (moved < static_cast<std::size_t>(queued)) {
      const ssize_t n = ::splice(pipe_[0], nullptr, fd_, nullptr,
                                 static_cast<std::size_t>(queued) - moved, SPLICE_F_MOVE);
      if (n > 0) {
        moved += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        error_ = errno;
        return moved;
      } else {
        // The file takes no splices: the queued bytes are dropped with the pipe and written
        // again from the caller's memory.
        drop_pipe();
        return moved;
      }
    }
    // The pipe is empty again: nothing refers to the caller's memory any more.
    return moved;
  }

  void drop_pipe() {
    for (int& end : pipe_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

  int fd_;
  int pipe_[2] = {-1, -1};
  std::size_t pipe_size_ = 0;
  int error_ = 0;
};

// Text is scanned and written in blocks of this size, each scanned while it is still in the
// processor's cache; line starts collect in a buffer of kIndexBatch offsets that is written out
// whenever it fills. Nothing held here grows with the page: a fresh multi-megabyte buffer costs
// more in page faults than the whole write.
constexpr std::size_t kTextBlock = std::size_t{1} << 20;
constexpr std::size_t kIndexBatch = std::size_t{1} << 15;

void put_offset(unsigned char* at, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
  }
}

// Writes `text` to `html_path` and its line index to `index_path` in one pass; answers the line
// count.
Result<std::uint64_t, std::error_code> write_text_and_index(const fs::path& html_path,
                                                            const fs::path& index_path,
                                                            std::string_view text) {
  FileSink html(html_path);
  FileSink index(index_path);
  std::vector<unsigned char> batch(kIndexBatch * 8);
  std::size_t queued = 0;
  std::uint64_t lines = 0;
  const auto queue = [&](std::uint64_t offset) {
    put_offset(batch.data() + 8 * queued, offset);
    ++lines;
    if (++queued == kIndexBatch) {
      index.write(batch.data(), 8 * queued);
      queued = 0;
    }
  };

  queue(0);
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* block = begin; block < end;) {
    const char* block_end = block + std::min(kTextBlock, static_cast<std::size_t>(end - block));
    for (const char* p = block; p < block_end;) {
      const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(block_end - p));
      if (!hit) break;
      p = static_cast<const char*>(hit) + 1;
      queue(static_cast<std::uint64_t>(p - begin));
    }
    if (!html.write(block, static_cast<std::size_t>(block_end - block))) break;
    block = block_end;
  }
  index.write(batch.data(), 8 * queued);

  auto html_error = html.close();
  auto index_error = index.close();
  if (html_error) return fail_with(*html_error);
  if (index_error) return fail_with(*index_error);
  return lines;
}

std::uint64_t unix_seconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// True when `path` has every component of `folder` and at least one more.
bool strictly_inside(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

}  // namespace

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Result<fs::path> cache_folder(app::AppState& state) {
  auto data = data::versioned_data_dir(state);
  if (!data) return fail(std::move(data).error());
  return *data / "temp" / "view-source";
}

Result<void> write_entry(app::AppState& state, std::string_view tab_id, std::string_view url,
                         std::string_view text, std::string_view mode) {
  auto folder = cache_folder(state);
  if (!folder) return fail(std::move(folder).error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(os_error_text(ec));

  const fs::path html = *folder / (std::string(tab_id) + ".html");
  const fs::path index = *folder / (std::string(tab_id) + ".off.bin");
  const std::string suffix = temporary_suffix();
  const fs::path html_tmp = html.string() + suffix;
  const fs::path index_tmp = index.string() + suffix;
  const auto discard_temporaries = [&] {
    std::error_code ignored;
    fs::remove(html_tmp, ignored);
    fs::remove(index_tmp, ignored);
  };
  auto line_count = write_text_and_index(html_tmp, index_tmp, text);
  if (!line_count) {
    discard_temporaries();
    return fail(failed_write(line_count.error()));
  }
  fs::rename(html_tmp, html, ec);
  if (ec) {
    discard_temporaries();
    return fail(failed_write(ec));
  }
  fs::rename(index_tmp, index, ec);
  if (ec) {
    // The text is already the new one: an older entry would now read it through the old index.
    discard_temporaries();
    drop_entry(state, tab_id);
    return fail(failed_write(ec));
  }

  SourceCacheEntry entry{
      std::string(url), std::string(mode), html, index, static_cast<std::uint64_t>(text.size()),
      *line_count};
  return state.view_source_cache.with([&](std::map<std::string, SourceCacheEntry>& table) {
    table.insert_or_assign(std::string(tab_id), std::move(entry));
  });
}

std::optional<SourceCacheEntry> open_entry(app::AppState& state, std::string_view tab_id) {
  auto found = state.view_source_cache.with(
      [&](std::map<std::string, SourceCacheEntry>& table) -> std::optional<SourceCacheEntry> {
        auto it = table.find(std::string(tab_id));
        if (it == table.end()) return std::nullopt;
        return it->second;
      });
  return found ? *found : std::nullopt;
}

void drop_entry(app::AppState& state, std::string_view tab_id) {
  auto removed = state.view_source_cache.with(
      [&](std::map<std::string, SourceCacheEntry>& table) -> std::optional<SourceCacheEntry> {
        auto it = table.find(std::string(tab_id));
        if (it == table.end()) return std::nullopt;
        SourceCacheEntry entry = std::move(it->second);
        table.erase(it);
        return entry;
      });
  if (!removed || !*removed) return;
  std::error_code ignored;
  fs::remove((*removed)->html_path, ignored);
  fs::remove((*removed)->index_path, ignored);
}

Result<std::vector<records::CleanupFile>> list_cache_files(app::AppState& state) {
  auto folder = cache_folder(state);
  if (!folder) return fail(std::move(folder).error());
  std::vector<records::CleanupFile> files;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back(
        {it->path().string(), static_cast<std::uint64_t>(size), unix_seconds(modified)});
  }
  return files;
}

std::uint64_t delete_cache_files(app::AppState& state, std::span<const std::string> paths) {
  auto folder = cache_folder(state);
  if (!folder) return 0;
  const fs::path normal_folder = folder->lexically_normal();
  std::uint64_t deleted = 0;
  for (const auto& text : paths) {
    const fs::path path = fs::path(text).lexically_normal();
    if (!path.is_absolute() || !strictly_inside(normal_folder, path)) continue;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    if (fs::remove(path, ec) && !ec) ++deleted;
  }
  return deleted;
}

}  // namespace kes::mod_view_source
