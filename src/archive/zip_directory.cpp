/*
 * Parses a zip's central directory straight from a file descriptor, then presents the archive to
 * libarchive through callbacks that change bytes on the way, leaving the file itself untouched.
 * read_central yields records with absolute file offsets; unlink_entry and decrypt_entry take such
 * a record and register an overlay, either four replacement bytes or a key with its byte range.
 * The read callback fetches a block at the current position and runs it through apply, which lays
 * both kinds of overlay over it. An overlay must be registered before the bytes it covers are
 * read, since blocks already handed out stay as they were.
 */
#include "archive/zip_directory.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kes::archive::zipdir {
namespace {

// Signatures are compared as little-endian integers: the file bytes 50 4B 01 02 read through le32
// give 0x02014b50.
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// Size of the end record without its trailing comment, whose 16-bit length field sets the limit
// below.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
// A directory larger than this is left to libarchive alone.
constexpr std::uint64_t kMaxDirectoryBytes = 256ull << 20;
// HMAC-SHA1 yields 20 bytes, but WinZip stores only the first ten after the cipher text.
constexpr std::size_t kAesMacSize = 10;
// PBKDF2 iteration count fixed by the WinZip format; any other value derives different keys, and
// correct passwords would fail the check.
constexpr int kAesRounds = 1000;

// Assembled byte by byte, so neither the host's byte order nor the pointer's alignment matters.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p) {
  // The high half is widened to unsigned before shifting; as a 16-bit value it would promote to
  // int and could overflow.
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Moves the descriptor's own offset, which the pread calls here ignore. A failed seek counts as
// size 0, which read_central then rejects as too short.
std::uint64_t file_size(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

// Strengths 1, 2 and 3 give salts of 8, 12 and 16 bytes, each half the AES key length. Other
// values also fall to 16, so the caller checks the range first.
std::size_t salt_size(std::uint8_t strength) {
  return strength == 1 ? 8 : strength == 2 ? 12 : 16;
}

// Plain ECB over prepared counter blocks produces the key stream; OpenSSL's own CTR mode counts
// big-endian and would not match WinZip's counter.
const EVP_CIPHER* ecb_cipher(std::size_t key_size) {
  return key_size == 16   ? EVP_aes_128_ecb()
         : key_size == 24 ? EVP_aes_192_ecb()
                          : EVP_aes_256_ecb();
}

}  // namespace

// Loops because pread may return fewer bytes than asked. End of file before n bytes is a failure,
// and out may then be partly filled; n of 0 succeeds without reading.
bool read_exact(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The entry's data starts after its local header, whose name and extra field may differ in
// length from the central record's.
std::optional<std::uint64_t> data_start(int fd, const Record& record) {
  std::uint8_t local[30];
  if (!read_exact(fd, record.local_offset, local, sizeof local) || le32(local) != kLocalSig)
    return std::nullopt;
  // Name length sits at byte 26 and extra length at 28: with a header at 1000, a 5-byte name and
  // 11 extra bytes, data starts at 1000 + 30 + 5 + 11 = 1046.
  return record.local_offset + sizeof local + le16(local + 26) + le16(local + 28);
}

// Display text only. Methods 2 to 5 share one name, and an unlisted number such as 20 becomes
// "method 20".
std::string method_name(std::uint16_t method) {
  switch (method) {
    case 0:
      return "Store";
    case 1:
      return "Shrink";
    case 6:
      return "Implode";
    case 8:
      return "Deflate";
    case 9:
      return "Deflate64";
    case 10:
      return "PKWARE DCL Implode";
    case 12:
      return "BZip2";
    case 14:
      return "LZMA";
    case 18:
      return "IBM TERSE";
    case 19:
      return "IBM LZ77";
    case 93:
      return "Zstandard";
    case 94:
      return "MP3";
    case 95:
      return "XZ";
    case 96:
      return "JPEG";
    case 97:
      return "WavPack";
    case 98:
      return "PPMd";
    case 99:
      return "AES";
    default:
      break;
  }
  if (method >= 2 && method <= 5) return "Reduce";
  return "method " + std::to_string(method);
}

// A multi-volume archive gives an empty list here, not nullopt, and the flag telling the two apart
// is dropped; read_central keeps it.
std::optional<std::vector<Record>> read_directory(int fd) {
  auto central = read_central(fd);
  if (!central) return std::nullopt;
  return std::move(central->records);
}

std::optional<Directory> read_central(int fd) {
  const std::uint64_t size = file_size(fd);
  if (size < kEndSize) return std::nullopt;
  // The end record lies within the last 22 + 65535 bytes, so only that much is read.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  if (!read_exact(fd, size - tail_size, tail.data(), tail.size())) return std::nullopt;
  // The comment may hold the signature too: the record whose comment ends the file wins.
  std::optional<std::size_t> end_at;
  // Scans backwards. A record whose comment reaches exactly to the end of the file stops the
  // search; otherwise the candidate nearest the end is kept. The i-- > 0 form lets the unsigned
  // index reach 0 without wrapping.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSig) continue;
    if (!end_at) end_at = i;
    if (i + kEndSize + le16(&tail[i + 20]) == tail.size()) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::nullopt;
  const std::uint8_t* end = &tail[*end_at];
  const std::uint64_t end_pos = size - tail_size + *end_at;
  Directory out;
  out.multi_volume = le16(end + 4) != 0 || le16(end + 6) != 0;
  std::uint64_t dir_size = le32(end + 12);
  std::uint64_t dir_offset = le32(end + 16);
  std::uint64_t dir_end = end_pos;  // where the directory really ends
  // The ZIP64 locator, if there is one, is the 20 bytes right before the end record.
  if (end_pos >= 20) {
    std::uint8_t locator[20];
    if (read_exact(fd, end_pos - 20, locator, sizeof locator) &&
        le32(locator) == kEnd64LocatorSig) {
      // The locator's offset is tried first. Data put in front of the archive makes it point too
      // low, so the fallback looks for a 56-byte ZIP64 record directly before the locator.
      const std::uint64_t end64_pos = le64(locator + 8);
      std::uint8_t end64[56];
      if (end64_pos < size && read_exact(fd, end64_pos, end64, sizeof end64) &&
          le32(end64) == kEnd64Sig) {
        dir_size = le64(end64 + 40);
        dir_offset = le64(end64 + 48);
        dir_end = end64_pos;
        out.multi_volume = out.multi_volume || le32(end64 + 16) != 0 || le32(end64 + 20) != 0;
      } else if (end_pos - 20 >= 56 && read_exact(fd, end_pos - 20 - 56, end64, sizeof end64) &&
                 le32(end64) == kEnd64Sig) {
        dir_size = le64(end64 + 40);
        dir_offset = le64(end64 + 48);
        dir_end = end_pos - 20 - 56;
      }
    }
  }
  // Returned before the size checks with no records, so the caller can still see the flag.
  if (out.multi_volume) return out;
  // The second test keeps the unsigned subtraction below from wrapping.
  if (dir_size > kMaxDirectoryBytes || dir_size > dir_end) return std::nullopt;
  // Data put in front of the archive (a self-extractor) moves every offset by the same amount.
  const std::uint64_t dir_start = dir_end - dir_size;
  if (dir_offset > dir_start) return std::nullopt;
  // Example: dir_end 1100 and dir_size 200 put the start at 900; a recorded offset of 800 then
  // means 100 bytes were put in front.
  const std::uint64_t shift = dir_start - dir_offset;
  std::vector<std::uint8_t> dir(static_cast<std::size_t>(dir_size));
  if (!read_exact(fd, dir_start, dir.data(), dir.size())) return std::nullopt;

  std::size_t pos = 0;
  // Driven by the signature, not by the entry count in the end record: the first 46 bytes that do
  // not begin with it end the list.
  while (pos + 46 <= dir.size() && le32(&dir[pos]) == kCentralSig) {
    const std::uint8_t* h = &dir[pos];
    Record r;
    r.made_by = le16(h + 4);
    r.flags = le16(h + 8);
    r.method = le16(h + 10);
    r.mod_time = le16(h + 12);
    r.crc = le32(h + 16);
    r.compressed_size = le32(h + 20);
    r.uncompressed_size = le32(h + 24);
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    r.external_attributes = le32(h + 38);
    // Already a real file position, so no shift is added; unlink_entry patches there.
    r.attributes_offset = dir_start + pos + 38;
    std::uint64_t local = le32(h + 42);
    if (pos + 46 + name_len + extra_len + comment_len > dir.size()) return std::nullopt;
    r.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    const std::uint8_t* extra = h + 46 + name_len;
    for (std::size_t e = 0; e + 4 <= extra_len;) {
      const std::uint16_t id = le16(extra + e);
      const std::size_t len = le16(extra + e + 2);
      // A field running past the extra area ends the parsing of extras, but the record is kept.
      if (e + 4 + len > extra_len) break;
      const std::uint8_t* field = extra + e + 4;
      if (id == 0x0001) {
        // Only the fields that overflowed their 32-bit slots are present, in this order.
        std::size_t at = 0;
        auto take = [&](std::uint64_t& value) {
          // A slot that did not overflow consumes nothing: if only the compressed size is
          // 0xFFFFFFFF, it takes the first eight bytes.
          if (value != 0xFFFFFFFF || at + 8 > len) return;
          value = le64(field + at);
          at += 8;
        };
        take(r.uncompressed_size);
        take(r.compressed_size);
        take(local);
      } else if (id == 0x9901 && len >= 7) {
        // Bytes 2 and 3 hold the vendor ID and are skipped. The real compression method is here
        // because the header's method is 99 for AES entries.
        r.aes_version = le16(field);
        r.aes_strength = field[4];
        r.aes_method = le16(field + 5);
      } else if (id == 0x7075 && len >= 5 && field[0] == 1) {
        // Unicode Path: version, the CRC-32 of the header's own name, then the UTF-8 name.
        if (le32(field + 1) == crc32(0L, h + 46, static_cast<uInt>(name_len)))
          r.unicode_name.emplace(reinterpret_cast<const char*>(field + 5), len - 5);
      }
      e += 4 + len;
    }
    // Added after the extras, since a ZIP64 field may have replaced the 32-bit offset.
    r.local_offset = local + shift;
    out.records.push_back(std::move(r));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// Makes the entry appear as a regular file. The high 16 bits hold the Unix mode, whose top four
// bits are the file type: a symlink's 0xA1FF0000 becomes 0x81FF0000, permissions kept.
void View::unlink_entry(const Record& record) {
  std::uint32_t attributes = record.external_attributes;
  attributes = (attributes & 0x0FFFFFFF) | (0100000u << 16);
  Patch patch{record.attributes_offset, {}};
  for (int i = 0; i < 4; ++i) patch.bytes[i] = static_cast<std::uint8_t>(attributes >> (8 * i));
  patches_.push_back(patch);
}

// Success does not mean the entry was decrypted: an unusable header or a wrong password also
// returns success, only without registering a region. Failure is kept for problems found after the
// password check has passed.
Result<void> View::decrypt_entry(const Record& record, const std::string& password) {
  if (record.aes_strength < 1 || record.aes_strength > 3) return {};
  const std::size_t salt_len = salt_size(record.aes_strength);
  const std::size_t key_len = salt_len * 2;
  auto start = data_start(fd_, record);
  // Entry data is salt, two check bytes, cipher text and code; for strength 3 that is at least 16
  // + 2 + 10 = 28 bytes. The test keeps the region length from wrapping.
  if (!start || record.compressed_size < salt_len + 2 + kAesMacSize) return {};
  std::vector<std::uint8_t> head(salt_len + 2);
  if (!read_exact(fd_, *start, head.data(), head.size())) return {};
  // Holds the AES key, the HMAC key of equal length and two password check bytes: 66 bytes for
  // AES-256.
  std::vector<std::uint8_t> keys(key_len * 2 + 2);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), head.data(),
                             static_cast<int>(salt_len), kAesRounds, static_cast<int>(keys.size()),
                             keys.data()) != 1)
    return {};
  // A wrong password is left for libarchive to report as it always does.
  if (keys[key_len * 2] != head[salt_len] || keys[key_len * 2 + 1] != head[salt_len + 1]) return {};

  Decrypted region{*start + head.size(), record.compressed_size - head.size() - kAesMacSize,
                   std::vector<std::uint8_t>(keys.begin(), keys.begin() + key_len)};
  // The authentication code covers the cipher text; checked before anything is decrypted.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        EVP_MAC_free);
  if (!mac) return fail("HMAC unavailable");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                EVP_MAC_CTX_free);
  char digest_name[] = "SHA1";
  // Length 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), keys.data() + key_len, key_len, params) != 1)
    return fail("HMAC unavailable");
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (std::uint64_t done = 0; done < region.length;) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), region.length - done));
    if (!read_exact(fd_, region.start + done, chunk.data(), n))
      return fail("unexpected end of entry data");
    EVP_MAC_update(ctx.get(), chunk.data(), n);
    done += n;
  }
  std::uint8_t code[EVP_MAX_MD_SIZE];
  std::size_t code_len = 0;
  std::uint8_t stored[kAesMacSize];
  if (EVP_MAC_final(ctx.get(), code, &code_len, sizeof code) != 1 ||
      !read_exact(fd_, region.start + region.length, stored, sizeof stored))
    return fail("unexpected end of entry data");
  if (code_len < kAesMacSize || CRYPTO_memcmp(code, stored, kAesMacSize) != 0)
    return fail("ZIP bad Authentication code");
  // Registered only after the code matched, so a failing entry is never decrypted by apply.
  decrypted_.push_back(std::move(region));
  return {};
}

// Overlays the n bytes read from file position offset. Blocks may cut a patch or region anywhere,
// so both are clipped to the block.
void View::apply(std::uint64_t offset, std::uint8_t* data, std::size_t n) {
  const std::uint64_t end = offset + n;
  for (const auto& p : patches_) {
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      const std::uint64_t at = p.offset + i;
      if (at >= offset && at < end) data[at - offset] = p.bytes[i];
    }
  }
  for (const auto& d : decrypted_) {
    const std::uint64_t from = std::max(offset, d.start);
    const std::uint64_t to = std::min(end, d.start + d.length);
    if (from >= to) continue;
    // WinZip AES runs AES in counter mode with a little-endian counter starting at 1.
    const std::uint64_t first_block = (from - d.start) / 16;
    // Region start 100, bytes 140 to 149: blocks 2 and 3, counters 3 and 4. The stream then begins
    // at position 132, so byte 140 uses stream[8].
    const std::uint64_t last_block = (to - d.start - 1) / 16;
    const auto blocks = static_cast<std::size_t>(last_block - first_block + 1);
    std::vector<std::uint8_t> counters(blocks * 16, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint64_t value = first_block + b + 1;
      for (int i = 0; i < 8; ++i)
        counters[b * 16 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // One spare block, as EVP_EncryptUpdate may ask for more output room than its input.
    std::vector<std::uint8_t> stream(counters.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int written = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), ecb_cipher(d.key.size()), nullptr, d.key.data(),
                                   nullptr) != 1)
      continue;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_EncryptUpdate(ctx.get(), stream.data(), &written, counters.data(),
                          static_cast<int>(counters.size())) != 1)
      continue;
    const std::uint64_t stream_origin = d.start + first_block * 16;
    for (std::uint64_t at = from; at < to; ++at)
      data[at - offset] ^= stream[static_cast<std::size_t>(at - stream_origin)];
  }
}

la_ssize_t View::read_cb(struct archive*, void* self, const void** buffer) {
  auto& v = *static_cast<View*>(self);
  *buffer = v.buffer_.data();
  // Zero tells libarchive the file has ended; the position may lie beyond the end after a seek.
  if (v.position_ >= v.size_) return 0;
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(v.buffer_.size(), v.size_ - v.position_));
  ssize_t got;
  do {
    got = ::pread(v.fd_, v.buffer_.data(), want, static_cast<off_t>(v.position_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return ARCHIVE_FATAL;
  v.apply(v.position_, v.buffer_.data(), static_cast<std::size_t>(got));
  // Advances by what was actually read, so a short read simply continues at the next call.
  v.position_ += static_cast<std::uint64_t>(got);
  return got;
}

la_int64_t View::seek_cb(struct archive*, void* self, la_int64_t offset, int whence) {
  auto& v = *static_cast<View*>(self);
  // Stays 0 for SEEK_SET. Targets past the end are accepted, and the next read reports end of
  // file.
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(v.position_);
  if (whence == SEEK_END) base = static_cast<la_int64_t>(v.size_);
  const la_int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  v.position_ = static_cast<std::uint64_t>(target);
  return target;
}

la_int64_t View::skip_cb(struct archive*, void* self, la_int64_t request) {
  auto& v = *static_cast<View*>(self);
  if (request < 0) return 0;
  // Guards against unsigned wrap when a seek went past the end; the skip is cut to what remains.
  const std::uint64_t left = v.position_ < v.size_ ? v.size_ - v.position_ : 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
  v.position_ += n;
  return static_cast<la_int64_t>(n);
}

// Registers this object's address, so the View must stay in place for as long as the archive
// handle reads. The position restarts at 0, while registered overlays remain.
int View::open(struct archive* a) {
  position_ = 0;
  archive_read_set_callback_data(a, this);
  archive_read_set_read_callback(a, read_cb);
  archive_read_set_seek_callback(a, seek_cb);
  archive_read_set_skip_callback(a, skip_cb);
  return archive_read_open1(a);
}

}  // namespace kes::archive::zipdir
