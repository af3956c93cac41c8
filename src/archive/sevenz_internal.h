// What the 7z reader, its coder stages and the writer share: the format's constants and
// coder ids, checksums, the AES key derivation, and the decoding of one block.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/sevenz_container.h"

namespace kes::archive::sevenz {

inline constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::size_t kSignatureHeaderSize = 32;
// Bounds a hostile header can ask for before anything is allocated.
inline constexpr std::uint64_t kMaxHeaderBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxItems = 1ull << 22;
inline constexpr std::uint64_t kMaxCoders = 32;
inline constexpr std::uint64_t kMaxDecoderMemory = 1ull << 30;

enum Property : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kAttributes = 0x15,
  kEncodedHeader = 0x17,
  kDummy = 0x19,
};

using Bytes = std::vector<std::uint8_t>;

inline const Bytes kIdCopy = {0x00};
inline const Bytes kIdDelta = {0x03};
inline const Bytes kIdX86 = {0x03, 0x03, 0x01, 0x03};
inline const Bytes kIdPpc = {0x03, 0x03, 0x02, 0x05};
inline const Bytes kIdIa64 = {0x03, 0x03, 0x04, 0x01};
inline const Bytes kIdArm = {0x03, 0x03, 0x05, 0x01};
inline const Bytes kIdArmThumb = {0x03, 0x03, 0x07, 0x01};
inline const Bytes kIdSparc = {0x03, 0x03, 0x08, 0x05};
inline const Bytes kIdLzma = {0x03, 0x01, 0x01};
inline const Bytes kIdLzma2 = {0x21};
inline const Bytes kIdBzip2 = {0x04, 0x02, 0x02};
inline const Bytes kIdDeflate = {0x04, 0x01, 0x08};
inline const Bytes kIdAes = {0x06, 0xF1, 0x07, 0x01};
inline const Bytes kIdArm64 = {0x0A};
inline const Bytes kIdRiscv = {0x0B};
inline const Bytes kIdBcj2 = {0x03, 0x03, 0x01, 0x1B};
inline const Bytes kIdPpmd = {0x03, 0x04, 0x01};
inline const Bytes kIdDeflate64 = {0x04, 0x01, 0x09};
inline const Bytes kIdZstd = {0x04, 0xF7, 0x11, 0x01};

inline Error other(std::string text) {
  return {ErrorKind::Other, std::move(text)};
}
inline Error corrupt(std::string_view what) {
  return other("damaged 7z header: " + std::string(what));
}

inline std::string hex_id(const Bytes& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed large spans in pieces.
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = crc32(crc, bytes.data(), n);
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

#define KES_S_TRY(expr)                                                \
  do {                                                                 \
    auto kes_s_try_result = (expr);                                    \
    if (!kes_s_try_result) return fail_with(kes_s_try_result.error()); \
  } while (0)
#define KES_S_ASSIGN(var, expr)                              \
  auto var##_result = (expr);                                \
  if (!var##_result) return fail_with(var##_result.error()); \
  auto var = std::move(*var##_result)

using Key = std::array<std::uint8_t, 32>;

struct AesProps {
  unsigned power = 0;
  Bytes salt;
  std::array<std::uint8_t, 16> iv{};
};

SResult<AesProps> parse_aes_props(const Bytes& props);
Key derive_key(unsigned power, const Bytes& salt, const std::string& password);

// One key per salt and power while an archive is read: the stretching is the slow part.
class KeyCache {
 public:
  explicit KeyCache(std::string password) : password_(std::move(password)) {}
  Key get(const AesProps& props) {
    std::lock_guard lock(mutex_);
    std::string id(props.salt.begin(), props.salt.end());
    id += static_cast<char>(props.power);
    auto it = keys_.find(id);
    if (it == keys_.end())
      it = keys_.emplace(id, derive_key(props.power, props.salt, password_)).first;
    return it->second;
  }

 private:
  std::string password_;
  std::mutex mutex_;
  std::map<std::string, Key> keys_;
};

// The name of a coder, for the text that says it cannot be read.
std::string method_name(const Bytes& id);
// The first coder of the block that our decoder chain cannot run, by name.
std::optional<std::string> unsupported_method(const Folder& folder);

// An archive of one block of one coder and one file of `size` bytes, whose packed stream of
// pack_size bytes goes between its signature header and its header.
struct OneCoderArchive {
  Bytes start;
  Bytes header;
};
OneCoderArchive one_coder_archive(const Bytes& id, const Bytes& props, std::uint64_t pack_size,
                                  std::uint64_t size);

// 7-Zip's PPMd coder (variant H), `size` bytes decoded from the packed_size bytes `input` gives.
using PullBytes = std::function<SResult<std::size_t>(std::span<std::uint8_t>)>;
SResult<std::unique_ptr<FolderReader>> open_ppmd(PullBytes input, const Bytes& props,
                                                 std::uint64_t packed_size, std::uint64_t size);

// The decoder chain of one block, from its packed stream to its main out stream.
SResult<std::unique_ptr<FolderReader>> open_folder_of(Source& source, std::uint64_t pack_pos,
                                                      const std::vector<std::uint64_t>& pack_sizes,
                                                      const Folder& folder, KeyCache* keys);

}  // namespace kes::archive::sevenz
