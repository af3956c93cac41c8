/*
 * Extracts zip archives and hands compression on to compress_with. extract_zip prepares the target
 * folder, reads the central directory and picks one of two paths: extract_own by default, or
 * extract_with_libarchive when the directory cannot be read or an entry uses method 98. Both check
 * the entry count, the names and a given password before writing, then pass each entry to
 * extract_entry as a callback that delivers its content in pieces. They share one tally and the
 * limits, and the target folder's guard is told to keep it only on success.
 */
#include "archive/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "archive/utf8_locale.h"
#include "archive/zip_directory.h"
#include "archive/zip_entry.h"
#include "util/unicode.h"
#include "util/unique_fd.h"

namespace kes::archive {
namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ReadHandle = std::unique_ptr<struct archive, ReadDeleter>;

// libarchive ends some of its texts with a line feed.
std::string error_of(struct archive* a) {
  // The text belongs to the archive handle, so it is copied here. It is null when no error was
  // recorded.
  const char* text = archive_error_string(a);
  std::string out = text ? text : "unknown error";
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// Code page 437 above 0x7F, as the zip format's default names use it.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Covers one to three bytes, which is enough because every value in the table above lies below
// 0x10000. U+00C7 becomes C3 87, and U+2592 becomes E2 96 92.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Opens the archive for one pass over its central directory.
Result<ReadHandle> open_reader(zipdir::View& view, const std::optional<std::string>& password) {
  // A libarchive reader only moves forward, so each pass needs a new handle. The handle frees
  // itself on every failure return below.
  ReadHandle a(archive_read_new());
  if (!a) return fail("读取压缩包失败: out of memory");
  // Only the seekable zip reader is enabled, so entries come from the central directory and other
  // archive formats are refused.
  archive_read_support_format_zip_seekable(a.get());
  // An empty passphrase is refused by the reader; it then reads as a wrong one.
  if (password && !password->empty()) archive_read_add_passphrase(a.get(), password->c_str());
  if (view.open(a.get()) != ARCHIVE_OK) return fail("读取压缩包失败: " + error_of(a.get()));
  return a;
}

// The name GBK gives the bytes, when they are GBK.
std::optional<std::string> decode_gbk(std::string_view raw) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open("GBK", &status),
                                                               ucnv_close);
  if (U_FAILURE(status)) return std::nullopt;
  // By default ICU replaces bytes it cannot convert. Stopping turns them into an error, which is
  // what lets the caller try the next encoding. A failure here stays in status and shows up after
  // the conversion.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Each byte gives at most one UTF-16 unit, and one more leaves room for the terminator.
  std::vector<UChar> wide(raw.size() + 1);
  const int32_t units =
      ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), raw.data(),
                    static_cast<int32_t>(raw.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Code page 936 gives the bytes GBK leaves unassigned private-use characters: not GBK text.
  if (std::any_of(wide.begin(), wide.begin() + units,
                  [](UChar c) { return c >= 0xE000 && c <= 0xF8FF; }))
    return std::nullopt;
  // A UTF-16 unit needs at most three bytes in UTF-8, so the result fits; the string is cut to its
  // real length afterwards.
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  int32_t length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, wide.data(), units, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string entry_name(struct archive_entry* entry) {
  // Null when libarchive cannot give the name as UTF-8; the raw bytes are decoded instead. A name
  // that is already valid UTF-8 passes through unchanged.
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return decode_zip_name(utf8);
  const char* raw = archive_entry_pathname(entry);
  return decode_zip_name(raw ? raw : "");
}

}  // namespace

// Tries the strictest encoding first. UTF-8 rarely fits other text by chance, GBK accepts far more
// byte pairs, and code page 437 gives every byte a character, so the last step cannot fail and
// must come last.
std::string decode_zip_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  if (auto gbk = decode_gbk(raw)) return std::move(*gbk);
  std::string out;
  out.reserve(raw.size() * 2);
  // The table starts at byte 0x80, so byte 0xE1 reads index 0x61, which is U+00DF.
  for (unsigned char c : raw) append_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  return out;
}

namespace {

// libarchive, for what our own reader does not decode (PPMd).
Result<records::ArchiveResult> extract_with_libarchive(int fd, const struct stat& info,
                                                       const std::string& dest_dir,
                                                       const std::optional<std::string>& password,
                                                       const Limits& limits, ExtractTally& tally) {
  const ScopedUtf8Locale utf8;

  // Declared before both readers so that it outlives them. The changes made to it below come
  // before the first open, so both passes see the same archive.
  zipdir::View view(fd, static_cast<std::uint64_t>(info.st_size));
  // If the directory cannot be read here, these preparations are skipped and libarchive decides
  // alone whether the archive is readable.
  if (auto records = zipdir::read_directory(fd)) {
    for (const auto& record : *records) {
      // Said before any password is asked for: no password would help.
      if ((record.flags & zipdir::kFlagEncrypted) &&
          (record.flags & (zipdir::kFlagStrongEncryption | zipdir::kFlagMaskedHeader)))
        return fail("读取压缩包失败: 不支持 PKWARE 强加密（Strong Encryption），无法解压");
    }
    for (const auto& record : *records) {
      if (record.is_link()) view.unlink_entry(record);
      // libarchive decrypts WinZip AES only for stored and Deflate data.
      if (password && !password->empty() && record.method == zipdir::kMethodAes &&
          record.aes_method != 0 && record.aes_method != 8) {
        if (auto r = view.decrypt_entry(record, *password); !r)
          return fail("读取压缩包条目失败: " + r.error());
      }
    }
  }

  // A pass over the central directory before anything is written: the entry count, every
  // name, and a given password against the first encrypted file.
  {
    auto checking = open_reader(view, password);
    if (!checking) return fail(std::move(checking).error());
    struct archive* a = checking->get();
    std::uint64_t entries = 0;
    // Starts as true without a password, which turns the probe off; a missing password is then
    // reported by the second pass.
    bool password_checked = !password;
    struct archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) break;
      // Warnings still deliver a usable entry and are let through; only results below
      // ARCHIVE_WARN, which are failures, stop the pass.
      if (r < ARCHIVE_WARN) return fail("读取压缩包失败: " + error_of(a));
      // Counts first, then compares: with a limit of 3 the fourth entry fails.
      if (++entries > limits.max_entries) return fail(too_many_entries(limits));
      const std::string name = entry_name(entry);
      if (auto parts = check_entry_path(name); !parts) return fail(std::move(parts).error());
      const bool folder = name.back() == '/' || name.back() == '\\';
      if (!password_checked && !folder && archive_entry_is_encrypted(entry)) {
        // Only one file is tried, as reading a block from each would mean extra decryption. The
        // read uses up data of this handle, another reason for the second reader.
        password_checked = true;
        char probe[kCopyBuffer];
        if (archive_read_data(a, probe, sizeof probe) < 0)
          return fail("读取压缩包条目失败: " + error_of(a));
      }
    }
  }

  auto reader = open_reader(view, password);
  if (!reader) return fail(std::move(reader).error());
  struct archive* a = reader->get();
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("读取压缩包条目失败: " + error_of(a));
    const std::string name = entry_name(entry);
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (!folder && archive_entry_is_encrypted(entry) && !password)
      return fail("该压缩包已加密，需要密码");
    bool first = true;
    // Captures by reference, which holds because extract_entry uses it within the same loop step.
    // Returning 0 marks the end of the entry. The flag picks the error text: a failure on the
    // first read counts as reading the entry, a later one as unpacking.
    ContentReader content = [&](std::span<char> buffer) -> Result<std::size_t> {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) {
        // The first read is where the reader checks the password and the method.
        const std::string text = error_of(a);
        if (first && text.find("Password required") != std::string::npos && !password)
          return fail("该压缩包已加密，需要密码");
        return fail((first ? "读取压缩包条目失败: " : "解压写入失败: ") + text);
      }
      first = false;
      return static_cast<std::size_t>(n);
    };
    // Stays empty when the archive gives no size or a negative one, so that an unknown size is not
    // taken for zero.
    std::optional<std::uint64_t> declared;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
      declared = static_cast<std::uint64_t>(archive_entry_size(entry));
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      // A link the directory scan could not turn into a file: its stored data is the target.
      const char* target = archive_entry_symlink_utf8(entry);
      if (!target) target = archive_entry_symlink(entry);
      std::string text = target ? target : "";
      std::size_t given = 0;
      // Replaces the reader with one that serves the link's target as file content, so no symbolic
      // link is created from it. The lambda owns the text and its position: an 8-byte target read
      // through a 5-byte buffer gives 5, then 3, then 0.
      content = [text, given](std::span<char> buffer) mutable -> Result<std::size_t> {
        const std::size_t n = std::min(buffer.size(), text.size() - given);
        if (n > 0) std::memcpy(buffer.data(), text.data() + given, n);  // buffer may be null
        given += n;
        return n;
      };
      // The size has to match the text now being served, not the one stored for the entry.
      declared = text.size();
    }
    KES_TRY(extract_entry(dest_dir, name, folder, content, tally, limits, declared));
  }
  return records::ArchiveResult{lossy_utf8(dest_dir), tally.files_written};
}

}  // namespace

namespace {

// Zip has no separate folder type in its names: a trailing slash marks a folder. The backslash is
// accepted for archives that use Windows separators.
bool is_folder_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::string name_of(const zipdir::Record& record) {
  // A Unicode name found in the record needs no guess at the encoding, so it goes before the raw
  // bytes.
  if (record.unicode_name) return *record.unicode_name;
  return decode_zip_name(record.raw_name);
}

// Our own reader over the central directory, in its order.
Result<records::ArchiveResult> extract_own(int fd, std::uint64_t file_size,
                                           const std::vector<zipdir::Record>& records,
                                           const std::string& dest_dir,
                                           const std::optional<std::string>& password,
                                           const Limits& limits, ExtractTally& tally) {
  // Before anything is written: the count, every name, and a given password against the first
  // encrypted file.
  if (records.size() > limits.max_entries) return fail(too_many_entries(limits));
  // Decoded once and kept at the same index as its record, so the string that was checked is the
  // one later used for writing.
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const auto& record : records) {
    names.push_back(name_of(record));
    if (auto parts = check_entry_path(names.back()); !parts) return fail(std::move(parts).error());
  }
  auto open_failure = [&](const zipdir::OpenError& e) -> std::string {
    if (e.kind == zipdir::OpenFailure::NeedPassword) return "该压缩包已加密，需要密码";
    return "读取压缩包条目失败: " + e.text;
  };
  if (password) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& record = records[i];
      if (is_folder_name(names[i]) || !(record.flags & zipdir::kFlagEncrypted)) continue;
      zipdir::OpenError error;
      // The opened stream is dropped at once; only a wrong password matters here. Other failures
      // are left to the main loop, which opens the same entry again and reports them in their
      // turn.
      if (!zipdir::open_entry(fd, file_size, record, password, error) &&
          error.kind == zipdir::OpenFailure::WrongPassword)
        return fail(open_failure(error));
      // Ends after the first encrypted file, whether or not it opened.
      break;
    }
  }
  std::uint64_t files_listed = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const bool folder = is_folder_name(names[i]);
    if (folder) {
      // Folders have no content to read, hence the null reader and no declared size.
      KES_TRY(extract_entry(dest_dir, names[i], true, nullptr, tally, limits));
      continue;
    }
    ++files_listed;
    zipdir::OpenError error;
    auto stream = zipdir::open_entry(fd, file_size, record, password, error);
    if (!stream) return fail(open_failure(error));
    bool first = true;
    ContentReader content = [&](std::span<char> buffer) -> Result<std::size_t> {
      auto n = stream->read(buffer);
      if (!n) return fail((first ? "读取压缩包条目失败: " : "解压写入失败: ") + n.error());
      first = false;
      return *n;
    };
    // The directory's size is passed along as the declared one, next to the content that is really
    // decoded.
    KES_TRY(
        extract_entry(dest_dir, names[i], false, content, tally, limits, record.uncompressed_size));
  }
  // Catches an archive that lists files yet yields none. An archive that is empty or holds only
  // folders has files_listed at 0 and succeeds with a count of zero.
  if (files_listed > 0 && tally.files_written == 0)
    return fail("读取压缩包失败: 压缩包目录列出 " + std::to_string(files_listed) +
                " 个文件，却一个也没有解出");
  return records::ArchiveResult{lossy_utf8(dest_dir), tally.files_written};
}

}  // namespace

Result<records::ArchiveResult> extract_zip(const std::string& zip_path, const std::string& dest_dir,
                                           const std::optional<std::string>& password,
                                           const Limits& limits) {
  // Using the error code overload keeps the check from throwing; a path that cannot be examined is
  // reported as missing, like one that is not a regular file.
  std::error_code ec;
  if (!fs::is_regular_file(zip_path, ec)) return fail("压缩包不存在");
  auto made = ensure_extract_dir(dest_dir);
  if (!made) return fail(std::move(made).error());
  ExtractTally tally;
  // Declared after tally, which it is given, so it is destroyed first. Until keep() is called,
  // every return below, including a failed open, leaves through its destructor.
  MadeFolderGuard guard(dest_dir, *made, tally);
  UniqueFd fd(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("打开压缩包失败: " + system_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail("打开压缩包失败: " + system_error_text(errno));
  // Wrapped in a lambda called on the spot, so all its early returns meet at one place where
  // success decides about keep().
  auto result = [&]() -> Result<records::ArchiveResult> {
    auto central = zipdir::read_central(fd.get());
    if (central && central->multi_volume)
      return fail("读取压缩包失败: 不支持分卷压缩包（请先把各分卷合并为一个文件）");
    if (!central) {
      std::uint8_t head[4] = {};
      // A first part of a split archive can begin with this marker. It is looked for only when no
      // central directory was found, to give a clearer message than a general read error. A file
      // shorter than four bytes goes on to libarchive.
      if (::pread(fd.get(), head, sizeof head, 0) == 4 && std::memcmp(head, "PK\x07\x08", 4) == 0)
        return fail("读取压缩包失败: 不支持分卷压缩包（请先把各分卷合并为一个文件）");
      return extract_with_libarchive(fd.get(), info, dest_dir, password, limits, tally);
    }
    for (const auto& record : central->records) {
      // Said before any password is asked for: no password would help.
      if ((record.flags & zipdir::kFlagEncrypted) &&
          (record.flags & (zipdir::kFlagStrongEncryption | zipdir::kFlagMaskedHeader)))
        return fail("读取压缩包失败: 不支持 PKWARE 强加密（Strong Encryption），无法解压");
    }
    // Method 99 marks an AES entry whose real compression is in aes_method, so 98 has to be looked
    // for in both places. One such entry sends the whole archive to libarchive; an empty directory
    // stays with our own reader.
    const bool own =
        std::all_of(central->records.begin(), central->records.end(), [](const zipdir::Record& r) {
          return r.method != 98 && !(r.method == 99 && r.aes_method == 98);
        });
    if (!own) return extract_with_libarchive(fd.get(), info, dest_dir, password, limits, tally);
    return extract_own(fd.get(), static_cast<std::uint64_t>(info.st_size), central->records,
                       dest_dir, password, limits, tally);
  }();
  if (result) guard.keep();
  return result;
}

// Supplies only the zip parts, the suffix and the function that adds the tree; the rest of the
// work is in compress_with.
Result<records::ArchiveResult> compress_zip(const std::string& src, const std::string& dest_dir,
                                            const std::optional<std::string>& password) {
  return compress_with(src, dest_dir, ".zip", password, add_tree_zip);
}

}  // namespace kes::archive
