/*
 * Serves a cached page from disk: its metadata, the offset of a line, a slice of text, or a copy
 * saved elsewhere. Each call looks up the tab's entry afresh and opens the file it needs, so no
 * handle or position survives between calls. A reader can take a start from line_offset, pass it
 * to source_slice, and continue from the end offset that comes back with each slice.
 */
#include "mod_view_source/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "mod_view_source/cache.h"
#include "util/random.h"
#include "util/unicode.h"

namespace kes::mod_view_source {

namespace fs = std::filesystem;

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// An error number of 0 is reported as EIO, so a failure never carries a success message.
std::string errno_text(int e) {
  return os_error_text(std::error_code(e ? e : EIO, std::generic_category()));
}

Result<File> open_for_reading(const fs::path& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail(errno_text(errno));
  return f;
}

Result<void> seek(std::FILE* f, std::uint64_t at) {
  // Larger values would turn negative in the signed off_t.
  if (at > static_cast<std::uint64_t>(INT64_MAX)) return fail(errno_text(EINVAL));
  if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return fail(errno_text(errno));
  return {};
}

constexpr std::uint64_t kLongestUtf8 = 4;

struct DecodedSlice {
  std::string text;
  std::size_t consumed = 0;  // bytes of the buffer the text stands for
};

// Bytes that are not UTF-8 become U+FFFD and are passed, so that a reader always moves on; a
// character cut by the end of the buffer is left for the next slice unless the text ends there.
DecodedSlice decode_slice(std::string_view buffer, bool at_text_end) {
  DecodedSlice out;
  out.text.reserve(buffer.size());
  std::size_t i = 0;
  while (i < buffer.size()) {
    const auto fault = first_utf8_fault(buffer.substr(i));
    if (!fault) {
      out.text.append(buffer.substr(i));
      i = buffer.size();
      break;
    }
    // The fault's index is relative to i, and everything before it is valid and can be copied as
    // it stands.
    out.text.append(buffer.substr(i, fault->index));
    i += fault->index;
    // Stopping here keeps the cut character out of consumed: for "a" followed by two bytes of a
    // three-byte character, consumed is 1 and the next slice starts on that character.
    if (fault->incomplete && !at_text_end) break;
    out.text += "\xEF\xBF\xBD";
    // At least one byte is passed even for a fault of length 0, or the loop would not end.
    i += std::max<std::size_t>(fault->length, 1);
  }
  out.consumed = i;
  return out;
}

// Hands out a copy of the entry, so the file work that follows does not hold the table's lock.
Result<SourceCacheEntry> entry_of(app::AppState& state, std::string_view tab_id) {
  auto entry = open_entry(state, tab_id);
  if (!entry) return fail(std::string(kEntryGoneText));
  return *entry;
}

}  // namespace

Result<records::SourceMeta> source_meta(app::AppState& state, std::string_view tab_id) {
  auto entry = entry_of(state, tab_id);
  if (!entry) return fail(std::move(entry).error());
  return records::SourceMeta{entry->url, entry->mode, entry->byte_len, entry->line_count};
}

Result<std::uint64_t> line_offset(app::AppState& state, std::string_view tab_id,
                                  std::uint64_t line) {
  auto entry = entry_of(state, tab_id);
  if (!entry) return fail(std::move(entry).error());
  auto f = open_for_reading(entry->index_path);
  if (!f) return fail(std::move(f).error());
  // Past the last line there is nothing to seek to, and 8 x line could wrap.
  if (line >= entry->line_count) return entry->byte_len;
  KES_TRY(seek(f->get(), line * 8));
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < 8) {
    const std::size_t n = std::fread(bytes + got, 1, 8 - got, f->get());
    if (n == 0) {
      if (std::ferror(f->get()) && errno == EINTR) {
        std::clearerr(f->get());
        continue;
      }
      break;
    }
    got += n;
  }
  // An index shorter than its entry promises is answered like a line past the end.
  if (got < 8) return entry->byte_len;
  std::uint64_t value = 0;
  // The lowest byte comes first in the file, so the value is built from the last byte down: 01 02
  // followed by zeros gives 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

Result<records::SourceSlice> source_slice(app::AppState& state, std::string_view tab_id,
                                          std::uint64_t byte_start, std::uint64_t byte_len) {
  auto entry = entry_of(state, tab_id);
  if (!entry) return fail(std::move(entry).error());
  auto f = open_for_reading(entry->html_path);
  if (!f) return fail(std::move(f).error());
  // A start past the end becomes the end, which gives an empty slice and keeps the subtraction
  // below from wrapping.
  const std::uint64_t start = std::min(byte_start, entry->byte_len);
  const auto read_at_start = [&](std::uint64_t wanted) -> Result<std::string> {
    KES_TRY(seek(f->get(), start));
    const std::uint64_t length = std::min(entry->byte_len - start, wanted);
    std::string buffer(static_cast<std::size_t>(length), '\0');
    const std::size_t got = length ? std::fread(buffer.data(), 1, buffer.size(), f->get()) : 0;
    if (got < buffer.size() && std::ferror(f->get())) return fail(errno_text(errno));
    buffer.resize(got);
    return buffer;
  };
  auto buffer = read_at_start(byte_len);
  if (!buffer) return fail(std::move(buffer).error());
  // Only when the buffer reaches the end of the text is a cut character final and replaced by
  // U+FFFD.
  auto decoded = decode_slice(*buffer, start + buffer->size() >= entry->byte_len);
  // A slice shorter than the character it begins on still moves on: it takes that character.
  if (decoded.consumed == 0 && !buffer->empty()) {
    // For a length of 1 on a three-byte character, the first read consumes nothing; this one
    // fetches up to 4 bytes and so may also take a character that follows. A requested length of 0
    // leaves the buffer empty and does not get here.
    buffer = read_at_start(kLongestUtf8);
    if (!buffer) return fail(std::move(buffer).error());
    decoded = decode_slice(*buffer, start + buffer->size() >= entry->byte_len);
  }
  return records::SourceSlice{std::move(decoded.text), start + decoded.consumed};
}

Result<void> save_copy(app::AppState& state, std::string_view tab_id, std::string_view path) {
  auto entry = entry_of(state, tab_id);
  if (!entry) return fail(std::move(entry).error());
  const fs::path target(path);
  // The temporary sits in the target's own folder, so the rename stays within one file system and
  // an existing target is replaced only once the copy is complete.
  const fs::path temporary =
      target.parent_path() / ("." + target.filename().string() + ".tmp-" + random_hex(8));
  std::error_code ec;
  fs::copy_file(entry->html_path, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temporary, target, ec);
  // Catches a failed copy as well as a failed rename, since the rename is skipped when ec is
  // already set.
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(os_error_text(ec));
  }
  return {};
}

}  // namespace kes::mod_view_source
