// The zip writer: Deflate at level 6, UTF-8 names, entries of at most 4 GiB (zip64 only for
// offsets and counts past the classic fields), and with a password WinZip AES-256 (AE-2) for
// every file entry, empty ones included; folder entries stay unencrypted.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "archive/zip_crypto.h"
#include "util/random.h"

namespace kes::archive {
namespace fs = std::filesystem;

namespace {

// Largest value of the classic 32-bit size and offset fields.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
// Has to equal the round count in zip_entry.cpp, or the reader derives other keys from the same
// password.
constexpr int kAesRounds = 1000;
constexpr std::size_t kSaltSize = 16;  // AES-256
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kMacSize = 10;

// Zip fields are little-endian; shifting byte by byte gives that on any host, so 0x9901 goes out
// as 01 99.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The output file, written in order, with the position kept.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  Result<void> write(const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped, and at_
    // counts what was really written.
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(system_error_text(errno));
      p += w;
      n -= static_cast<std::size_t>(w);
      at_ += static_cast<std::uint64_t>(w);
    }
    return {};
  }
  Result<void> write(const std::string& s) { return write(s.data(), s.size()); }
  // pwrite leaves the file position alone, so later write() calls still append and at_ stays
  // right. It needs a seekable descriptor.
  Result<void> write_at(std::uint64_t offset, const std::string& s) {
    if (::pwrite(fd_, s.data(), s.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(s.size()))
      return fail(system_error_text(errno));
    return {};
  }
  std::uint64_t at() const { return at_; }

 private:
  int fd_;
  // Counts from 0 whatever the descriptor's own position, so the archive must begin at the start
  // of the file for the recorded offsets to hold.
  std::uint64_t at_ = 0;
};

// What finish() needs for an entry's directory record, gathered while its local header and data
// are written.
struct Central {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint32_t external = 0;
  std::string extra;
};

// Writes local headers and data as entries are added and keeps a Central for each; finish() then
// writes the directory from them and has to come last. The descriptor is not closed here.
class OwnZipWriter final : public ArchiveWriter {
 public:
  explicit OwnZipWriter(int fd) : out_(fd), started_(std::time(nullptr)) {
    std::tm local{};
    localtime_r(&started_, &local);
    // DOS dates start in 1980 and tm_year counts from 1900, so an earlier clock is replaced by 1
    // January 1980 to keep the year from going negative.
    if (local.tm_year < 80) local = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    // Seconds are kept in steps of two to fit five bits. 14:30:20 becomes 14 << 11 | 30 << 5 | 10
    // = 29642. All entries share this one stamp, taken when the writer is made.
    dos_time_ =
        static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    dos_date_ = static_cast<std::uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                           local.tm_mday);
  }

  // Applies to files added from now on; those already written stay as they are.
  Result<void> set_password(const std::string& password) override {
    password_ = password;
    return {};
  }

  Result<void> add_folder(const std::string& name) override {
    Central c;
    c.name = name;
    c.flags = 0x0800;
    // The Unix mode sits in the upper 16 bits, and 0x10 is the DOS directory attribute. The name
    // is stored unchanged, so a trailing slash has to be in it already.
    c.external = (040755u << 16) | 0x10;
    if (auto r = write_local(c); !r) return fail("写入目录条目失败: " + r.error());
    entries_.push_back(std::move(c));
    return {};
  }

  Result<void> add_file(const std::string& name, const fs::path& file,
                        const struct stat& info) override {
    // Refuses early, before anything is written. copy_deflated counts again, as the file may grow
    // after its stat.
    if (static_cast<std::uint64_t>(info.st_size) > kMax32)
      return fail("写入文件条目失败: 文件超过 4 GiB，zip 压缩包不支持（ZIP64 未启用）");
    Central c;
    c.name = name;
    c.flags = 0x0800;
    c.method = 8;
    c.external = (0100644u << 16);
    std::vector<std::uint8_t> keys;
    std::string head;  // salt and verifier
    if (password_) {
      c.flags |= 0x0001;
      c.method = 99;
      // AE-2, "AE", AES-256, Deflate under the encryption.
      put16(c.extra, 0x9901);
      // Seven bytes follow: version 2, "AE" 2, strength 1, method 2. The real method stands here
      // because the header's method field says 99.
      put16(c.extra, 7);
      put16(c.extra, 2);
      c.extra += "AE";
      c.extra += static_cast<char>(3);
      put16(c.extra, 8);
      std::uint8_t salt[kSaltSize];
      secure_random(salt);
      // Cipher key, HMAC key and verifier, 32 + 32 + 2 = 66 bytes, laid out as open_entry expects
      // them. The salt is new for each file, so equal passwords still give different keys.
      keys.resize(kKeySize * 2 + 2);
      if (PKCS5_PBKDF2_HMAC_SHA1(password_->data(), static_cast<int>(password_->size()), salt,
                                 kSaltSize, kAesRounds, static_cast<int>(keys.size()),
                                 keys.data()) != 1)
        return fail("写入文件条目失败: key derivation failed");
      head.assign(reinterpret_cast<const char*>(salt), kSaltSize);
      head += static_cast<char>(keys[kKeySize * 2]);
      head += static_cast<char>(keys[kKeySize * 2 + 1]);
    }
    c.offset = out_.at();
    if (auto r = write_local(c); !r) return fail("写入文件条目失败: " + r.error());
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("打开文件失败: " + system_error_text(errno));
    // The result is looked at after the close, so a failed copy doesn't leak the descriptor.
    auto copied = copy_deflated(fd, c, keys, head);
    ::close(fd);
    if (!copied) return fail(std::move(copied).error());
    // The sizes and checksum go back into the local header, now that they are known.
    std::string patch;
    put32(patch, c.crc);
    put32(patch, static_cast<std::uint32_t>(c.compressed));
    put32(patch, static_cast<std::uint32_t>(c.size));
    // The CRC field starts 14 bytes into the local header: signature 4, then version, flags,
    // method, time and date at 2 each. The two sizes follow it directly.
    if (auto r = out_.write_at(c.offset + 14, patch); !r)
      return fail("写入压缩数据失败: " + r.error());
    // Listed only once data and header are complete, so a failed entry doesn't reach the
    // directory.
    entries_.push_back(std::move(c));
    return {};
  }

  Result<void> finish() override {
    const std::uint64_t dir_start = out_.at();
    std::string dir;
    for (const auto& c : entries_) {
      // Past 4 GiB the entry's offset goes into a zip64 field; entries themselves stay below it.
      const bool far = c.offset > kMax32;
      std::string extra = c.extra + time_extra();
      if (far) {
        std::string field;
        put16(field, 0x0001);
        // Eight bytes, the offset alone: the sizes fit their classic fields, and a zip64 field
        // holds just the values whose classic field is all ones.
        put16(field, 8);
        put32(field, static_cast<std::uint32_t>(c.offset));
        put32(field, static_cast<std::uint32_t>(c.offset >> 32));
        extra = field + extra;
      }
      put32(dir, 0x02014b50);
      // The Unix mark tells readers that the upper half of the external attributes is a file mode.
      put16(dir, 3 << 8 | 45);  // made by Unix, version 4.5
      // Version needed to extract: 5.1 for AES, 4.5 for zip64, 2.0 for Deflate and folders.
      put16(dir, c.method == 99 ? 51 : far ? 45 : 20);
      put16(dir, c.flags);
      put16(dir, c.method);
      put16(dir, dos_time_);
      put16(dir, dos_date_);
      put32(dir, c.crc);
      put32(dir, static_cast<std::uint32_t>(c.compressed));
      put32(dir, static_cast<std::uint32_t>(c.size));
      put16(dir, static_cast<unsigned>(c.name.size()));
      put16(dir, static_cast<unsigned>(extra.size()));
      put16(dir, 0);  // comment
      put16(dir, 0);  // disk
      put16(dir, 0);  // internal attributes
      put32(dir, c.external);
      put32(dir, far ? 0xFFFFFFFFu : static_cast<std::uint32_t>(c.offset));
      dir += c.name;
      dir += extra;
    }
    // Taken before the end records are appended to the same string, as they don't count towards
    // the directory's size.
    const std::uint64_t dir_size = dir.size();
    const std::uint64_t count = entries_.size();
    // More than 65,535 entries or a directory past 4 GiB: the zip64 end records say so.
    if (count > 0xFFFF || dir_start > kMax32 || dir_size > kMax32) {
      const std::uint64_t end64_at = dir_start + dir_size;
      auto put64 = [&](std::uint64_t v) {
        put32(dir, static_cast<std::uint32_t>(v));
        put32(dir, static_cast<std::uint32_t>(v >> 32));
      };
      put32(dir, 0x06064b50);
      // Length of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4
      // * 8 = 44.
      put64(44);
      put16(dir, 3 << 8 | 45);
      put16(dir, 45);
      put32(dir, 0);
      put32(dir, 0);
      put64(count);
      put64(count);
      put64(dir_size);
      put64(dir_start);
      // The locator, which leads a reader from the classic end record to the zip64 one at
      // end64_at.
      put32(dir, 0x07064b50);
      put32(dir, 0);
      put64(end64_at);
      put32(dir, 1);
    }
    put32(dir, 0x06054b50);
    put16(dir, 0);
    put16(dir, 0);
    // A capped field is all ones and sends the reader to the zip64 record: 70,000 entries show as
    // 65,535 here and as 70,000 there.
    put16(dir, static_cast<unsigned>(std::min<std::uint64_t>(count, 0xFFFF)));
    put16(dir, static_cast<unsigned>(std::min<std::uint64_t>(count, 0xFFFF)));
    put32(dir, static_cast<std::uint32_t>(std::min<std::uint64_t>(dir_size, kMax32)));
    put32(dir, static_cast<std::uint32_t>(std::min<std::uint64_t>(dir_start, kMax32)));
    put16(dir, 0);
    if (auto r = out_.write(dir); !r) return fail("写入压缩包失败: " + r.error());
    return {};
  }

 private:
  // The extended timestamp: the modification time in UTC seconds.
  std::string time_extra() const {
    std::string out;
    put16(out, 0x5455);
    // Five bytes follow: a flag byte saying that just the modification time is present, and four
    // of seconds.
    put16(out, 5);
    out += static_cast<char>(1);
    put32(out, static_cast<std::uint32_t>(started_));
    return out;
  }

  Result<void> write_local(Central& c) {
    // Noted before any byte goes out; add_file's patch and the directory both rely on it.
    c.offset = out_.at();
    std::string h;
    put32(h, 0x04034b50);
    put16(h, c.method == 99 ? 51 : 20);
    put16(h, c.flags);
    put16(h, c.method);
    put16(h, dos_time_);
    put16(h, dos_date_);
    put32(h, 0);  // crc, sizes: patched once the data is written
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<unsigned>(c.name.size()));
    // Must match the bytes appended below: 9 for the timestamp, plus 11 for the AES field when
    // encrypted.
    put16(h, static_cast<unsigned>(c.extra.size() + time_extra().size()));
    h += c.name;
    h += c.extra;
    h += time_extra();
    return out_.write(h);
  }

  // Writes salt and verifier, cipher text, then the authentication code, and counts all three in
  // c.compressed; without keys, plain Deflate data alone. Fills in c.size and c.crc for the
  // caller.
  Result<void> copy_deflated(int fd, Central& c, const std::vector<std::uint8_t>& keys,
                             const std::string& head) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("写入压缩数据失败: zlib unavailable");
    // Frees zlib's state on every return below; declared after deflateInit2 succeeded, so there is
    // something to free.
    struct End {
      z_stream* z;
      ~End() { deflateEnd(z); }
    } end{&z};
    std::unique_ptr<zipdir::AesCtr> ctr;
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> mac(nullptr, EVP_MAC_CTX_free);
    if (!keys.empty()) {
      ctr = std::make_unique<zipdir::AesCtr>();
      std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac(
          EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
      char digest[] = "SHA1";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      if (!hmac || !ctr->init(std::span(keys).first(kKeySize)))
        return fail("写入压缩数据失败: AES unavailable");
      // The context holds its own reference to the HMAC method, so hmac may go at the end of this
      // block.
      mac.reset(EVP_MAC_CTX_new(hmac.get()));
      if (!mac || EVP_MAC_init(mac.get(), keys.data() + kKeySize, kKeySize, params) != 1)
        return fail("写入压缩数据失败: HMAC unavailable");
      if (auto r = out_.write(head); !r) return fail("写入压缩数据失败: " + r.error());
      c.compressed += head.size();
    }
    std::vector<char> in(kCopyBuffer);
    std::vector<std::uint8_t> packed(64 * 1024);
    uLong crc = crc32(0L, Z_NULL, 0);
    // Runs deflate until it leaves room in the output, which means it has taken all input and in
    // can be refilled. Z_BUF_ERROR isn't a failure: it comes when the last round filled the buffer
    // exactly.
    auto drain = [&](int flush) -> Result<int> {
      int r = Z_OK;
      do {
        z.next_out = packed.data();
        z.avail_out = static_cast<uInt>(packed.size());
        r = deflate(&z, flush);
        if (r == Z_STREAM_ERROR) return fail("写入压缩数据失败: deflate failed");
        const std::size_t n = packed.size() - z.avail_out;
        if (n > 0) {
          if (ctr) {
            // Encrypt first, then authenticate: the code covers the cipher text, which lets
            // open_entry check it before decrypting.
            ctr->apply(packed.data(), n);
            EVP_MAC_update(mac.get(), packed.data(), n);
          }
          if (auto w = out_.write(packed.data(), n); !w)
            return fail("写入压缩数据失败: " + w.error());
          c.compressed += n;
        }
      } while (z.avail_out == 0);
      return r;
    };
    for (;;) {
      const ssize_t n = ::read(fd, in.data(), in.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("写入压缩数据失败: " + system_error_text(errno));
      if (n == 0) break;
      c.size += static_cast<std::uint64_t>(n);
      if (c.size > kMax32)
        return fail("写入压缩数据失败: 文件超过 4 GiB，zip 压缩包不支持（ZIP64 未启用）");
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(n);
      auto r = drain(Z_NO_FLUSH);
      if (!r) return fail(std::move(r).error());
    }
    // Runs for an empty file too, which still gets a short, valid Deflate stream.
    for (;;) {
      auto r = drain(Z_FINISH);
      if (!r) return fail(std::move(r).error());
      if (*r == Z_STREAM_END) break;
    }
    if (ctr) {
      std::uint8_t code[EVP_MAX_MD_SIZE];
      std::size_t code_len = 0;
      if (EVP_MAC_final(mac.get(), code, &code_len, sizeof code) != 1 || code_len < kMacSize)
        return fail("写入压缩数据失败: HMAC failed");
      if (auto w = out_.write(code, kMacSize); !w) return fail("写入压缩数据失败: " + w.error());
      c.compressed += kMacSize;
      c.crc = 0;  // AE-2: the authentication code stands for the checksum
    } else {
      c.crc = static_cast<std::uint32_t>(crc);
    }
    // Checked apart from c.size, since data that doesn't compress comes out slightly larger than
    // it went in.
    if (c.compressed > kMax32) return fail("写入压缩数据失败: 压缩数据超过 4 GiB（ZIP64 未启用）");
    return {};
  }

  Output out_;
  std::time_t started_;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  std::optional<std::string> password_;
  std::vector<Central> entries_;
};

}  // namespace

// The caller keeps the descriptor open until finish() has returned, and closes it.
Result<std::unique_ptr<ArchiveWriter>> add_tree_zip(int fd) {
  return std::unique_ptr<ArchiveWriter>(std::make_unique<OwnZipWriter>(fd));
}

}  // namespace kes::archive
