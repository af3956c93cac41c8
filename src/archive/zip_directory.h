// What the zip reader needs to know of an archive before libarchive reads it: the central
// directory's records, and a view of the file with a few bytes changed, so that link entries
// read as plain files and WinZip AES entries whose method libarchive cannot decrypt arrive
// already decrypted.
#pragma once

#include <archive.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kes::archive::zipdir {

inline constexpr std::uint16_t kMethodAes = 99;
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;
inline constexpr std::uint16_t kFlagMaskedHeader = 0x2000;

struct Record {
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;  // DOS time: its high byte checks a traditional password
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;  // where the local header really starts in the file
  std::uint32_t external_attributes = 0;
  std::uint64_t attributes_offset = 0;  // of external_attributes, in the file
  std::string raw_name;
  // The Info-ZIP Unicode Path field's name, when its checksum matches raw_name.
  std::optional<std::string> unicode_name;
  // WinZip AES: the key strength (1..3) and the method of the data under the encryption.
  std::uint8_t aes_strength = 0;
  std::uint16_t aes_method = 0;
  std::uint16_t aes_version = 0;  // AE-2 stores no CRC
  bool is_link() const { return ((external_attributes >> 16) & 0170000) == 0120000; }
};

struct Directory {
  std::vector<Record> records;
  bool multi_volume = false;  // the end record names another disk: one part of a split set
};

// Reads exactly `n` bytes at `offset`; false on an error or the end of the file.
bool read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n);

// The central directory of the zip file open at fd, or nothing when it cannot be made out.
std::optional<Directory> read_central(int fd);
std::optional<std::vector<Record>> read_directory(int fd);

// Where the entry's data starts, past its local header.
std::optional<std::uint64_t> data_start(int fd, const Record& record);

// The display name of a compression method number.
std::string method_name(std::uint16_t method);

// A read-only, seekable view of the file at fd for libarchive, with the changes applied.
class View {
 public:
  View(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // The entry reads as a plain file of the same permissions.
  void unlink_entry(const Record& record);
  // Decrypts the entry's data in place of its cipher text, when the password fits; the
  // archive's own record is left as it is, so libarchive still checks the password. An
  // authentication code that does not match leaves the entry untouched.
  Result<void> decrypt_entry(const Record& record, const std::string& password);
  // Opens `a` over this view; the view must outlive the reading.
  int open(struct archive* a);

 private:
  struct Patch {
    std::uint64_t offset;
    std::array<std::uint8_t, 4> bytes;
  };
  struct Decrypted {
    std::uint64_t start;   // of the cipher text
    std::uint64_t length;  // of the cipher text
    std::vector<std::uint8_t> key;
  };
  static la_ssize_t read_cb(struct archive*, void* self, const void** buffer);
  static la_int64_t seek_cb(struct archive*, void* self, la_int64_t offset, int whence);
  static la_int64_t skip_cb(struct archive*, void* self, la_int64_t request);
  void apply(std::uint64_t offset, std::uint8_t* data, std::size_t n);

  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  std::vector<Patch> patches_;
  std::vector<Decrypted> decrypted_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
};

}  // namespace kes::archive::zipdir
