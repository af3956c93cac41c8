#include "mod_view_source/cache.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "data/data.h"

namespace kes::mod_view_source {

namespace fs = std::filesystem;

namespace {

std::string failed_write(const std::error_code& ec) {
  return "写入缓存失败：" + os_error_text(ec);
}

std::string temporary_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[24];
  std::snprintf(buf, sizeof buf, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Writes `bytes` to a new file at `path`.
Result<void, std::error_code> write_bytes(const fs::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail_with(std::error_code(errno, std::generic_category()));
  const bool written =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    const int e = !written ? write_errno : errno;
    return fail_with(std::error_code(e ? e : EIO, std::generic_category()));
  }
  return {};
}

std::string index_bytes(const std::vector<std::uint64_t>& offsets) {
  std::string out(offsets.size() * 8, '\0');
  char* p = out.data();
  for (std::uint64_t v : offsets) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out;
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

std::vector<std::uint64_t> line_offsets(std::string_view text) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(text.size() / 48 + 1);
  offsets.push_back(0);
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin; p < end;) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!hit) break;
    p = static_cast<const char*>(hit) + 1;
    offsets.push_back(static_cast<std::uint64_t>(p - begin));
  }
  return offsets;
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
  const auto offsets = line_offsets(text);

  const auto discard_temporaries = [&] {
    std::error_code ignored;
    fs::remove(html_tmp, ignored);
    fs::remove(index_tmp, ignored);
  };
  if (auto w = write_bytes(html_tmp, text); !w) {
    discard_temporaries();
    return fail(failed_write(w.error()));
  }
  if (auto w = write_bytes(index_tmp, index_bytes(offsets)); !w) {
    discard_temporaries();
    return fail(failed_write(w.error()));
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
      offsets.size()};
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
