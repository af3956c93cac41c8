// One zip entry's data, read straight from the file by the central directory's record:
// traditional PKWARE and WinZip AES decryption, then Store, Deflate, BZip2, LZMA, XZ or
// Zstandard, with the CRC-32 checked at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "archive/zip_directory.h"
#include "util/result.h"

namespace kes::archive::zipdir {

// Why an entry cannot be opened; the text goes into the reply.
enum class OpenFailure { NeedPassword, WrongPassword, Unsupported, Damaged };
struct OpenError {
  OpenFailure kind;
  std::string text;
};

class EntryStream {
 public:
  virtual ~EntryStream() = default;
  // Up to out.size() decoded bytes; 0 at the end (after the checksum was proved). The error
  // text is the reader's own, without a prefix.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// Whether our own reader decodes the entry's method (under its encryption).
bool method_supported(const Record& record);

// Opens the entry; the password is checked here (and WinZip AES's authentication code over the
// whole cipher text), so a failure comes before anything is written.
std::unique_ptr<EntryStream> open_entry(int fd, std::uint64_t file_size, const Record& record,
                                        const std::optional<std::string>& password,
                                        OpenError& error);

}  // namespace kes::archive::zipdir
