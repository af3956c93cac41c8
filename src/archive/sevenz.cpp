/*
 * Extracts and creates 7z archives. Extraction enters at extract_7z, which readies the destination
 * and hands over to extract_7z_at; that tries the program's own header reader, then the same
 * reader past a program stub, and falls back to libarchive for headers neither attempt
 * understands. Both extraction routes pass their entries through extract_7z_entry and count into
 * one ExtractTally, so the limits hold for the whole run and a failure can be tidied up from the
 * same record. Compression goes the other way: compress_7z adds up the source sizes and gives
 * compress_with a factory for the writer that turns the source walk into 7z entries.
 */
#include "archive/sevenz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <system_error>

#include "archive/sevenz_internal.h"
#include "archive/utf8_locale.h"
#include "util/unicode.h"

namespace kes::archive {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNeedPassword = "该压缩包已加密，需要密码";

// Gives 100-nanosecond ticks since 1601, the unit 7z stores. One second and 500 ns after the 1970
// epoch becomes 11644473601 * 10000000 + 5 = 116444736010000005. A zero timestamp and anything
// before 1601 both give 0; without the second check a negative count would wrap to a huge unsigned
// one.
std::uint64_t seven_zip_time(const struct statx_timestamp& t) {
  if (t.tv_sec == 0 && t.tv_nsec == 0) return 0;
  constexpr std::int64_t kEpochDelta = 11644473600;  // 1601 to 1970, in seconds
  const std::int64_t seconds = t.tv_sec + kEpochDelta;
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 10'000'000 + t.tv_nsec / 100;
}

// Adapts sevenz::Writer to the calls the source walk makes. It owns the writer and puts the failed
// step in front of the writer's error text.
class SevenZTreeWriter final : public ArchiveWriter {
 public:
  explicit SevenZTreeWriter(std::unique_ptr<sevenz::Writer> writer) : writer_(std::move(writer)) {}

  Result<void> set_password(const std::string& password) override {
    if (auto r = writer_->set_password(password); !r)
      return fail("创建压缩文件失败: " + r.error().text);
    return {};
  }
  Result<void> add_folder(const std::string& name) override {
    if (auto r = writer_->add_dir(name); !r) return fail("写入目录条目失败: " + r.error().text);
    return {};
  }
  // The times are read from the opened descriptor rather than the path, so they belong to the very
  // file whose content is stored, even if the path is replaced meanwhile. statx is used because it
  // can also report the birth time, which struct stat does not carry.
  Result<void> add_file(const std::string& name, const fs::path& file,
                        const struct stat&) override {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("打开文件失败: " + system_error_text(errno));
    sevenz::Times times;
    struct statx sx {};
    // An empty path with AT_EMPTY_PATH queries the descriptor itself. If the call fails, the times
    // keep their defaults and the file is still added.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MTIME | STATX_ATIME | STATX_BTIME, &sx) == 0) {
      times.mtime = seven_zip_time(sx.stx_mtime);
      times.atime = seven_zip_time(sx.stx_atime);
      // Not every file system records a birth time; the mask tells whether the field was filled
      // in. The 7z ctime is the creation time, not the Unix change time.
      if (sx.stx_mask & STATX_BTIME) times.ctime = seven_zip_time(sx.stx_btime);
    }
    // The result is held back so that the descriptor is closed on success and failure alike.
    auto r = writer_->add_file(name, fd, times);
    ::close(fd);
    if (!r) return fail("写入文件条目失败: " + r.error().text);
    return {};
  }
  Result<void> finish() override {
    if (auto r = writer_->finish(); !r) return fail("写入压缩文件失败: " + r.error().text);
    return {};
  }

 private:
  std::unique_ptr<sevenz::Writer> writer_;
};

// Our own reader: the entries with data block by block, then those without, in archive order.
Result<records::ArchiveResult> extract_own(sevenz::Source& source, const sevenz::Archive& archive,
                                           const std::string& dest_dir, const std::string& password,
                                           const Limits& limits, ExtractTally& tally) {
  // Runs on across all folders and is not reset: the header lists entries with data in the same
  // order as the folders' substreams, so the next such entry belongs to the next substream.
  std::size_t entry_index = 0;
  auto next_with_stream = [&]() -> const sevenz::Entry* {
    while (entry_index < archive.entries.size()) {
      const auto& e = archive.entries[entry_index++];
      if (e.has_stream) return &e;
    }
    return nullptr;
  };
  // A 7z folder is a block of packed data, not a directory. Its decoder yields the entries' bytes
  // back to back: with sizes 100 and 50, the first entry is bytes 0 to 99 and the second 100 to
  // 149. Entries therefore have to be taken in order, each stopping exactly at its size.
  for (std::size_t f = 0; f < archive.folders.size(); ++f) {
    auto folder = sevenz::open_folder(source, archive, f, password);
    if (!folder) return fail(text_of_7z_error(folder.error()));
    for (std::uint64_t s = 0; s < archive.folders[f].substreams; ++s) {
      const sevenz::Entry* entry = next_with_stream();
      // The folders claim more substreams than there are entries with data, so the remaining bytes
      // have no name to go under.
      if (!entry) return fail(text_of_7z_error({sevenz::ErrorKind::Other, "damaged 7z header"}));
      std::uint64_t left = entry->size;
      uLong crc = crc32(0L, Z_NULL, 0);
      const bool encrypted = archive.folders[f].uses_aes();
      // Borrows left, crc and the folder by reference, so it is valid only within this pass of the
      // loop. It fills the buffer unless the entry ends first: 300 KiB through a 256 KiB buffer
      // comes as 262144 bytes, then 45056, then 0.
      ContentReader content = [&](std::span<char> buffer) -> Result<std::size_t> {
        if (left == 0) return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        std::size_t have = 0;
        // The decoder may deliver less than asked. Reading on until the block is full lets an
        // entry no larger than the buffer reach its checksum test on the first call.
        while (have < want) {
          auto n = (*folder)->read(
              std::span(reinterpret_cast<std::uint8_t*>(buffer.data()) + have, want - have));
          if (!n) return fail(text_of_7z_error(n.error()));
          // The data ended before the entry did; without this test the loop would never finish.
          if (*n == 0)
            return fail(text_of_7z_error({sevenz::ErrorKind::Other, "unexpected end of data"}));
          have += *n;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(have));
        left -= have;
        // The checksum is known with the last byte, so an entry that fits in the first block
        // is proved before its file is created.
        if (left == 0 && entry->crc && static_cast<std::uint32_t>(crc) != *entry->crc) {
          // 7z encryption stores no separate password check, so a wrong key shows only as garbage.
          // A mismatch in an encrypted folder is therefore reported as a wrong password, elsewhere
          // as damage.
          return fail(text_of_7z_error(
              {encrypted ? sevenz::ErrorKind::WrongPassword : sevenz::ErrorKind::Other,
               "CRC mismatch in " + entry->name}));
        }
        return have;
      };
      KES_TRY(extract_7z_entry(tally, dest_dir, *entry, content, limits));
    }
  }
  // Folders and empty files have no bytes in any block, so their reader reports the end at once.
  const ContentReader nothing = [](std::span<char>) -> Result<std::size_t> {
    return std::size_t{0};
  };
  for (const auto& entry : archive.entries) {
    if (entry.has_stream) continue;
    KES_TRY(extract_7z_entry(tally, dest_dir, entry, nothing, limits));
  }
  return records::ArchiveResult{lossy_utf8(dest_dir), tally.files_written};
}

// Lets unique_ptr release the libarchive handle on every return path.
struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive for what our header reader does not make out: the entries with data in its order,
// then the empty ones.
Result<records::ArchiveResult> extract_libarchive(const std::string& archive_path,
                                                  const std::string& dest_dir, const Limits& limits,
                                                  ExtractTally& tally) {
  // libarchive converts entry names through the current locale, so this has to stay in scope while
  // headers are being read.
  const ScopedUtf8Locale utf8;
  std::unique_ptr<struct archive, ReadDeleter> a(archive_read_new());
  // Only the 7z format is enabled, so an archive of another kind is refused here even though
  // libarchive could read it.
  archive_read_support_format_7zip(a.get());
  // The message belongs to the archive handle and may be null, so it is copied or replaced, and
  // trailing line ends and spaces are dropped.
  auto error = [&] {
    const char* text = archive_error_string(a.get());
    std::string out = text ? std::string(text) : std::string("unknown error");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
      out.pop_back();
    return out;
  };
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(text_of_7z_error({sevenz::ErrorKind::Other, error()}));
  // Entries without data wait here until the loop ends, which gives the same order as extract_own.
  std::vector<sevenz::Entry> empties;
  struct archive_entry* header = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &header);
    if (r == ARCHIVE_EOF) break;
    // Results get lower as they get worse: ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and
    // ARCHIVE_FATAL -30. A header that came with a mere warning is still used.
    if (r < ARCHIVE_WARN) return fail(text_of_7z_error({sevenz::ErrorKind::Other, error()}));
    sevenz::Entry entry;
    // The UTF-8 form is null when the name cannot be converted; the raw bytes then stand in for
    // it.
    const char* utf8 = archive_entry_pathname_utf8(header);
    const char* raw = archive_entry_pathname(header);
    entry.name = lossy_utf8(utf8 ? utf8 : (raw ? raw : ""));
    entry.is_dir = archive_entry_filetype(header) == AE_IFDIR;
    entry.size = archive_entry_size_is_set(header)
                     ? static_cast<std::uint64_t>(archive_entry_size(header))
                     : 0;
    // archive_read_data serves the entry of the latest header, so the content has to be consumed
    // before the next header is read. It returns 0 at the end and a negative number on failure.
    ContentReader content = [&](std::span<char> buffer) -> Result<std::size_t> {
      const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n < 0) return fail(text_of_7z_error({sevenz::ErrorKind::Other, error()}));
      return static_cast<std::size_t>(n);
    };
    if (archive_entry_filetype(header) == AE_IFLNK) {
      // libarchive takes a link's stored data as its target; the file holds that text.
      const char* target = archive_entry_symlink_utf8(header);
      if (!target) target = archive_entry_symlink(header);
      std::string text = target ? target : "";
      // The size has to match the text handed out, because has_stream and the declared size are
      // both taken from it.
      entry.size = text.size();
      std::size_t given = 0;
      // Holds its own copy of the text and its position, hence mutable. A target of 11 bytes is
      // given as 11 on the first call with a large enough buffer and 0 on the next.
      content = [text, given](std::span<char> buffer) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(buffer.size(), text.size() - given);
        std::copy_n(text.data() + given, n, buffer.data());
        given += n;
        return n;
      };
    }
    // Decided only after the link branch, which may have changed the size.
    entry.has_stream = !entry.is_dir && entry.size > 0;
    if (!entry.has_stream) {
      empties.push_back(std::move(entry));
      continue;
    }
    KES_TRY(extract_7z_entry(tally, dest_dir, entry, content, limits));
  }
  const ContentReader nothing = [](std::span<char>) -> Result<std::size_t> {
    return std::size_t{0};
  };
  for (const auto& entry : empties)
    KES_TRY(extract_7z_entry(tally, dest_dir, entry, nothing, limits));
  return records::ArchiveResult{lossy_utf8(dest_dir), tally.files_written};
}

}  // namespace

// Turns an error kind into the message the user sees. Io text passes unchanged, NeedPassword
// ignores the error's own text, and the others get a prefix: Other with "damaged 7z header"
// becomes "解压失败：damaged 7z header".
std::string text_of_7z_error(const sevenz::Error& error) {
  switch (error.kind) {
    case sevenz::ErrorKind::Io:
      return error.text;
    case sevenz::ErrorKind::NeedPassword:
      return std::string(kNeedPassword);
    case sevenz::ErrorKind::WrongPassword:
      return "密码错误：" + error.text;
    case sevenz::ErrorKind::Other:
      break;
  }
  return "解压失败：" + error.text;
}

// The common gate for both readers. Anti-items, which mark a deletion rather than content, are
// passed over before they count. The count is raised before the comparison, so with a limit of
// 10000 the 10000th entry is accepted and the 10001st refused.
Result<void> extract_7z_entry(ExtractTally& tally, const fs::path& dest_dir,
                              const sevenz::Entry& entry, const ContentReader& content,
                              const Limits& limits) {
  if (entry.is_anti) return {};
  if (++tally.entries_seen > limits.max_entries) return fail(too_many_entries(limits));
  std::optional<std::uint64_t> declared;
  // Only an entry with data states a size, which lets the byte budget refuse it before anything is
  // read.
  if (entry.has_stream) declared = entry.size;
  return extract_entry(dest_dir, entry.name, entry.is_dir, content, tally, limits, declared);
}

namespace {

// The archive inside a self-extracting program: the stub moves every offset by its length.
class OffsetSource final : public sevenz::Source {
 public:
  OffsetSource(std::unique_ptr<sevenz::Source> inner, std::uint64_t base)
      : inner_(std::move(inner)), base_(base) {}
  // With a stub of 4096 bytes, a file of 10000 bytes reports 5904, and a read at 32 goes to 4128.
  // base_ must not exceed the inner size, or the subtraction would wrap.
  std::uint64_t size() const override { return inner_->size() - base_; }
  sevenz::SResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return inner_->read_at(base_ + offset, out);
  }

 private:
  std::unique_ptr<sevenz::Source> inner_;
  std::uint64_t base_;
};

// Where a 7z signature header with a sound checksum starts past a program stub, if it does.
std::optional<std::uint64_t> find_embedded_archive(sevenz::Source& source) {
  // Chunks start only within the first 16 MiB, which bounds the cost for a large file that holds
  // no archive.
  constexpr std::uint64_t kSearch = 16ull << 20;
  const std::uint64_t limit = std::min(source.size(), kSearch);
  std::vector<std::uint8_t> chunk(1 << 20);
  // Starts at 1 because the caller has already tried offset 0.
  for (std::uint64_t at = 1; at + sevenz::kSignatureHeaderSize <= limit;) {
    auto got = source.read_at(at, chunk);
    if (!got || *got < sevenz::kSignatureHeaderSize) return std::nullopt;
    // Counts the positions from which a whole header fits in the chunk. A full chunk of 1048576
    // bytes with a 32-byte header gives 1048545, so the next chunk overlaps this one by 31 bytes
    // and a header across the border is still seen whole.
    const std::size_t usable = *got - sevenz::kSignatureHeaderSize + 1;
    for (std::size_t i = 0; i < usable; ++i) {
      if (chunk[i] != '7' ||
          !std::equal(sevenz::kSignature.begin(), sevenz::kSignature.end(), chunk.begin() + i))
        continue;
      // Bytes 8 to 11 hold, lowest byte first, the checksum of the 20 bytes after them. Testing it
      // passes over a signature that merely occurs in the stub's own data.
      const std::uint32_t stored = static_cast<std::uint32_t>(chunk[i + 8]) |
                                   static_cast<std::uint32_t>(chunk[i + 9]) << 8 |
                                   static_cast<std::uint32_t>(chunk[i + 10]) << 16 |
                                   static_cast<std::uint32_t>(chunk[i + 11]) << 24;
      if (sevenz::crc32_of(std::span(chunk).subspan(i + 12, 20)) == stored) return at + i;
    }
    at += usable;
  }
  return std::nullopt;
}

// One part of a set of volumes: x.7z.001, x.7z.002, ...
bool looks_like_volume(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  // The length test comes first because it guards the index. "a.7z.001" has a dot fourth from the
  // end and qualifies; "a.7z.12" has a "z" there and does not.
  if (name.size() < 4 || name[name.size() - 4] != '.') return false;
  return std::all_of(name.end() - 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<records::ArchiveResult> extract_7z_at(const std::string& archive_path,
                                             const std::string& dest_dir,
                                             const std::optional<std::string>& password,
                                             const Limits& limits, ExtractTally& tally) {
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // extract_7z has already looked for the file, but it can vanish before this open; the user
    // gets the same message.
    if (errno == ENOENT) return fail("压缩包不存在");
    return fail(system_error_text(errno));
  }
  // Declared before source, so the descriptor is closed only after the source reading from it is
  // gone.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // 7z derives its key from the password in UTF-16LE.
  const std::string utf16 = password ? sevenz::utf16le_of(*password) : std::string();
  std::unique_ptr<sevenz::Source> source = sevenz::file_source(fd);
  auto archive = sevenz::read_archive(*source, utf16);
  // Depends on the exact wording read_archive uses: if that text changes, self-extracting programs
  // are no longer searched.
  if (!archive && archive.error().text == "not a 7z archive") {
    if (auto base = find_embedded_archive(*source)) {
      // The wrapper takes over the old source, and the header is read again with offsets counted
      // from the embedded signature.
      source = std::make_unique<OffsetSource>(std::move(source), *base);
      archive = sevenz::read_archive(*source, utf16);
    }
  }
  if (!archive && archive.error().text.find("header out of range") != std::string::npos) {
    // The header lies past the end of the file: the rest is in other volumes, or cut off.
    if (looks_like_volume(archive_path))
      return fail("解压失败：不支持分卷压缩包（请先把各分卷合并为一个文件）");
    return fail("解压失败：压缩包不完整：文件在其目录之前就结束了（可能下载或复制时被截断）");
  }
  if (!archive) {
    // What our reader does not make out may still be a 7z archive libarchive reads.
    if (archive.error().kind != sevenz::ErrorKind::Other)
      return fail(text_of_7z_error(archive.error()));
    return extract_libarchive(archive_path, dest_dir, limits, tally);
  }
  // Every name is checked before the first write.
  for (const auto& entry : archive->entries) {
    // Anti-items are never written, so their names must not refuse the archive.
    if (entry.is_anti) continue;
    if (auto parts = check_entry_path(entry.name); !parts) return fail(std::move(parts).error());
  }
  // Every block is judged before anything is written: what no reader here decodes is named.
  for (const auto& folder : archive->folders) {
    if (auto method = sevenz::unsupported_method(folder))
      return fail(text_of_7z_error({sevenz::ErrorKind::Other, "不支持的压缩方法 " + *method}));
  }
  return extract_own(*source, *archive, dest_dir, utf16, limits, tally);
}

}  // namespace

Result<records::ArchiveResult> extract_7z(const std::string& archive_path,
                                          const std::string& dest_dir,
                                          const std::optional<std::string>& password,
                                          const Limits& limits) {
  std::error_code ec;
  // Comes before the destination is prepared, so a missing archive does not leave a new folder
  // behind.
  if (!fs::is_regular_file(archive_path, ec)) return fail("压缩包不存在");
  auto made = ensure_extract_dir(dest_dir);
  if (!made) return fail(std::move(made).error());
  // Declared before the guard, whose destructor reads it.
  ExtractTally tally;
  MadeFolderGuard guard(dest_dir, *made, tally);
  auto result = extract_7z_at(archive_path, dest_dir, password, limits, tally);
  // On failure the guard stays armed and clears the empty folders as this function returns.
  if (result) guard.keep();
  return result;
}

// A plain writer factory: unlike the one in compress_7z, it announces no expected total.
Result<std::unique_ptr<ArchiveWriter>> add_tree_7z(int fd) {
  auto writer = sevenz::Writer::create(fd);
  if (!writer) return fail("创建压缩文件失败: " + writer.error().text);
  return std::unique_ptr<ArchiveWriter>(std::make_unique<SevenZTreeWriter>(std::move(*writer)));
}

// Walks the source once for its size before compress_with starts, so the new archive is not
// counted even when dest_dir lies inside src.
Result<records::ArchiveResult> compress_7z(const std::string& src, const std::string& dest_dir,
                                           const std::optional<std::string>& password) {
  // What the files hold in all, links left out as the walk leaves them out.
  std::uint64_t total = 0;
  std::error_code ec;
  // symlink_status does not follow links, so a src that is itself a link matches neither branch
  // and the total stays 0.
  if (fs::is_regular_file(fs::symlink_status(src, ec))) {
    total = fs::file_size(src, ec);
  } else if (fs::is_directory(fs::symlink_status(src, ec))) {
    // Folders that may not be opened are skipped; another error in stepping ends the walk quietly
    // with the sum so far.
    for (auto it = fs::recursive_directory_iterator(
             src, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code size_ec;
      // is_regular_file follows links, so the second test is needed to keep a link from adding the
      // size of its target.
      if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) total += it->file_size(size_ec);
    }
  }
  return compress_with(src, dest_dir, ".7z", password,
                       [total](int fd) -> Result<std::unique_ptr<ArchiveWriter>> {
                         // Built here rather than through add_tree_7z because ArchiveWriter has no
                         // call for the total; it has to be given before the writer is wrapped.
                         auto writer = sevenz::Writer::create(fd);
                         if (!writer) return fail("创建压缩文件失败: " + writer.error().text);
                         (*writer)->expect_bytes(total);
                         return std::unique_ptr<ArchiveWriter>(
                             std::make_unique<SevenZTreeWriter>(std::move(*writer)));
                       });
}

}  // namespace kes::archive
