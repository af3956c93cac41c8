// Our own 7z container code: a writer (LZMA2, optionally behind the AES-256 coder, with an
// LZMA-encoded and then encrypted header) and a reader (AES, LZMA, LZMA2, PPMd, Zstandard,
// BZip2, Deflate and Copy, with the BCJ/ARM/ARMT/ARM64/PPC/SPARC/IA64 and Delta filters, in linear
// chains, and BCJ2). The header reader, the coder stages and the writer each have a file of their
// own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace kes::archive::sevenz {

// Why the reader stopped; the operation turns each kind into its own reply text.
enum class ErrorKind { Io, NeedPassword, WrongPassword, Other };
struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
};
template <class T>
using SResult = Result<T, Error>;

// The key-stretching power new archives store, and the most the reader will run: 2^24 rounds
// of SHA-256 already take a few seconds, and a hostile archive must not pin a pool thread.
inline constexpr unsigned kWriteAesPower = 19;
inline constexpr unsigned kMaxAesPower = 24;

// Random-access bytes of an archive: a file, or memory (the fuzz targets).
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to out.size() bytes at offset; fewer only at the end.
  virtual SResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};
std::unique_ptr<Source> file_source(int fd);
std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes);

struct Coder {
  std::vector<std::uint8_t> id;
  std::vector<std::uint8_t> props;
  std::uint64_t num_in = 1;
  std::uint64_t num_out = 1;
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bind_pairs;  // in index, out index
  std::vector<std::uint64_t> packed_streams;                        // in indexes
  std::vector<std::uint64_t> unpack_sizes;                          // one per out stream
  std::optional<std::uint32_t> crc;
  std::uint64_t first_pack_stream = 0;
  std::uint64_t substreams = 1;
  bool uses_aes() const;
  std::uint64_t final_size() const;  // the size of the folder's main (unbound) out stream
};

struct Entry {
  std::string name;  // UTF-8
  bool has_stream = true;
  bool is_dir = false;
  bool is_anti = false;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> crc;
};

struct Archive {
  std::uint64_t pack_pos = 0;  // from the end of the signature header
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<Entry> entries;
  bool header_encrypted = false;
  bool uses_aes() const;
};

// The password as the format hashes it: UTF-16LE.
std::string utf16le_of(std::string_view utf8);

// Reads the signature header and the archive header (decoding an encoded header with the
// password when it is encrypted). password is the UTF-16LE text; empty means none.
SResult<Archive> read_archive(Source& source, const std::string& password);

// Decodes one block to its main stream, one read at a time.
class FolderReader {
 public:
  virtual ~FolderReader() = default;
  virtual SResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};
SResult<std::unique_ptr<FolderReader>> open_folder(Source& source, const Archive& archive,
                                                   std::size_t folder, const std::string& password);

// Times of a file entry, in 100-nanosecond units since 1601; 0 leaves one out.
struct Times {
  std::uint64_t mtime = 0;
  std::uint64_t ctime = 0;
  std::uint64_t atime = 0;
};

// Writes a new archive into an open, empty file: one solid LZMA2 block (preset 6), behind the
// AES-256 coder when a password is set, and an LZMA-encoded header, encrypted too.
class Writer {
 public:
  static SResult<std::unique_ptr<Writer>> create(int fd);
  virtual ~Writer() = default;
  // A non-empty UTF-8 password; aes_power is the stored key-stretching power.
  virtual SResult<void> set_password(std::string_view password,
                                     unsigned aes_power = kWriteAesPower) = 0;
  virtual SResult<void> add_dir(const std::string& name) = 0;
  // The bytes the files will hold in all, before the first one is added: the dictionary grows
  // with them up to 7-Zip's own at level 6 (64 MiB), so small archives stay cheap to make.
  virtual void expect_bytes(std::uint64_t total) = 0;
  // Reads the file to its end through the coder chain.
  virtual SResult<void> add_file(const std::string& name, int fd, const Times& times) = 0;
  virtual SResult<void> finish() = 0;
};

}  // namespace kes::archive::sevenz
