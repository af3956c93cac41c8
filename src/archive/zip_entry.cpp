/*
 * Turns one directory record into a stream of plain bytes. open_entry settles whether the method,
 * the bounds and the password fit, then builds a chain: a source that reads the stored bytes in
 * chunks and decrypts them in place, a decoder picked by method number, and a stream that drives
 * both and checks the size and CRC of the output. Data is pulled on demand by read(), so the
 * descriptor must stay open as long as the stream is in use. Cipher and decoder carry state from
 * chunk to chunk, so bytes are taken strictly in file order, without rewinding.
 */
#include "archive/zip_entry.h"

#include "archive/zip_crypto.h"

#include <bzlib.h>
#include <lzma.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kes::archive::zipdir {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// WinZip AES stores the first 10 bytes of the 20-byte HMAC-SHA1 result, right behind the cipher
// text.
constexpr std::size_t kAesMacSize = 10;
constexpr int kAesRounds = 1000;
// Encryption header in front of the data, counted in the entry's compressed size.
constexpr std::size_t kTraditionalHeader = 12;

// Byte table for the reflected CRC-32 polynomial, built on first use. The cipher below needs the
// bare table step; zlib's crc32() also inverts the value before and after, so it doesn't fit there
// directly.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // One step per bit of the index: t[0] stays 0 and t[1] comes out as 0x77073096.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// The traditional PKWARE stream cipher.
class TraditionalCipher {
 public:
  // Running the password through update() makes the three keys depend on its bytes and their
  // order.
  explicit TraditionalCipher(const std::string& password) {
    for (unsigned char c : password) update(c);
  }
  void decrypt(std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // The mask to 16 bits keeps the product on the next line within 32 bits: at most 65535 *
      // 65534.
      const std::uint32_t temp = (k2_ | 2) & 0xFFFF;
      data[i] ^= static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8);
      // The keys advance with the plain byte, not the cipher byte, so this has to follow the XOR.
      // A skipped byte would spoil what comes after it.
      update(data[i]);
    }
  }

 private:
  void update(std::uint8_t c) {
    const auto& table = crc_table();
    // The order counts: the new k0_ feeds k1_, and the top byte of the new k1_ feeds k2_.
    k0_ = (k0_ >> 8) ^ table[(k0_ ^ c) & 0xFF];
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = (k2_ >> 8) ^ table[(k2_ ^ (k1_ >> 24)) & 0xFF];
  }
  std::uint32_t k0_ = 305419896u, k1_ = 591751049u, k2_ = 878082192u;
};

// The entry's stored bytes, decrypted, in chunks.
class Packed {
 public:
  Packed(int fd, std::uint64_t start, std::uint64_t length)
      : fd_(fd), at_(start), left_(length), buffer_(kReadChunk) {}
  // At most one of these is set; open_entry leaves both null for an entry without encryption.
  std::unique_ptr<TraditionalCipher> traditional;
  std::unique_ptr<AesCtr> aes;

  // The next chunk; empty at the end of the stored data.
  Result<std::span<const std::uint8_t>> next() {
    if (left_ == 0) return std::span<const std::uint8_t>();
    // Capped by what is left, so that an authentication code or the next header isn't taken for
    // data. 300 KiB stored arrive as chunks of 256 KiB and 44 KiB.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left_));
    if (!read_exact(fd_, at_, buffer_.data(), n)) return fail("unexpected end of archive");
    at_ += n;
    left_ -= n;
    // Decrypted in the shared buffer, so the returned span holds good until the following next()
    // overwrites it.
    if (traditional) traditional->decrypt(buffer_.data(), n);
    if (aes) aes->apply(buffer_.data(), n);
    return std::span<const std::uint8_t>(buffer_.data(), n);
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buffer_;
};

// One decompressor: turns the packed chunks into plain bytes.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Fills out from in (advancing it); sets done at the stream's end.
  virtual Result<std::size_t> run(std::span<const std::uint8_t>& in, std::span<char> out,
                                  bool input_ended, bool& done) = 0;
};

class StoreDecoder final : public Decoder {
 public:
  Result<std::size_t> run(std::span<const std::uint8_t>& in, std::span<char> out, bool input_ended,
                          bool& done) override {
    const std::size_t n = std::min(in.size(), out.size());
    // An empty span may hold no buffer at all, and memcpy from a null pointer is undefined.
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    in = in.subspan(n);
    // Stored data has no end mark, so the end shows once the source has run dry, one call after
    // the last bytes went out.
    done = input_ended && in.empty();
    return n;
  }
};

class InflateDecoder final : public Decoder {
 public:
  // A negative window size selects raw Deflate, without zlib's header and checksum, as zip stores
  // it; 15 allows the full 32 KiB window.
  InflateDecoder() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~InflateDecoder() override { inflateEnd(&z_); }
  Result<std::size_t> run(std::span<const std::uint8_t>& in, std::span<char> out,
                          bool /*input_ended*/, bool& done) override {
    if (!ok_) return fail("zlib unavailable");
    // Both buffers are handed over afresh on each call, while zlib keeps its window and bit
    // position in z_.
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z_, Z_NO_FLUSH);
    in = in.subspan(in.size() - z_.avail_in);
    const std::size_t n = out.size() - z_.avail_out;
    // Z_BUF_ERROR says that no progress was possible with this input and room, not that the data
    // is damaged; Stream::read then fetches more or finds the end.
    if (r == Z_STREAM_END) {
      done = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return fail(std::string("deflate data damaged: ") + (z_.msg ? z_.msg : "error"));
    }
    return n;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&s_); }
  Result<std::size_t> run(std::span<const std::uint8_t>& in, std::span<char> out,
                          bool /*input_ended*/, bool& done) override {
    if (!ok_) return fail("bzip2 unavailable");
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    s_.avail_in = static_cast<unsigned>(in.size());
    s_.next_out = out.data();
    s_.avail_out = static_cast<unsigned>(out.size());
    const int r = BZ2_bzDecompress(&s_);
    in = in.subspan(in.size() - s_.avail_in);
    const std::size_t n = out.size() - s_.avail_out;
    // libbzip2 answers BZ_OK even when it lacks input, so a stream cut short is noticed by the
    // size check in Stream::read, not here.
    if (r == BZ_STREAM_END) {
      done = true;
    } else if (r != BZ_OK) {
      return fail("bzip2 data damaged");
    }
    return n;
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
};

// LZMA (method 14) and XZ (method 95) through liblzma.
class LzmaDecoder final : public Decoder {
 public:
  // For LZMA the zip header (version, properties size, properties) is read from the data first.
  LzmaDecoder(bool xz, std::uint64_t size) : xz_(xz), size_(size) {}
  ~LzmaDecoder() override { lzma_end(&s_); }
  Result<std::size_t> run(std::span<const std::uint8_t>& in, std::span<char> out, bool input_ended,
                          bool& done) override {
    if (!started_) {
      if (xz_) {
        // UINT64_MAX sets no memory limit. With LZMA_CONCATENATED liblzma reports the end only
        // after LZMA_FINISH, which is why input_ended has to reach lzma_code below.
        if (lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
          return fail("xz decoder unavailable");
      } else {
        // The nine bytes may be split over chunks, so they gather in header_ across calls;
        // returning 0 with done unset makes Stream::read fetch more.
        while (header_.size() < 9 && !in.empty()) {
          header_.push_back(in[0]);
          in = in.subspan(1);
        }
        if (header_.size() < 9) {
          if (input_ended) return fail("LZMA header ends early");
          return std::size_t{0};
        }
        // Bytes 2 and 3 hold the size of the properties, low byte first, and must read 05 00. The
        // version in bytes 0 and 1 isn't checked.
        if (header_[2] != 5 || header_[3] != 0) return fail("LZMA properties damaged");
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, header_.data() + 4, 5) != LZMA_OK)
          return fail("LZMA properties damaged");
        const lzma_ret r = lzma_raw_decoder(&s_, filters);
        // The options were allocated with malloc, as no allocator was given, and the decoder is
        // done with them. Freeing them before the result is tested keeps the error path from
        // leaking them.
        free(filters[0].options);
        if (r != LZMA_OK) return fail("LZMA decoder unavailable");
      }
      started_ = true;
    }
    s_.next_in = in.data();
    s_.avail_in = in.size();
    s_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    // Raw LZMA may carry no end marker: it ends at the size the directory gives.
    std::size_t room = out.size();
    // The cap also keeps produced_ from passing size_, so the subtraction can't wrap. With size
    // 100, 90 bytes out so far and 64 free, room is 10.
    if (!xz_) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ - produced_));
    s_.avail_out = room;
    const lzma_ret r = lzma_code(&s_, input_ended ? LZMA_FINISH : LZMA_RUN);
    in = in.subspan(in.size() - s_.avail_in);
    const std::size_t n = room - s_.avail_out;
    produced_ += n;
    // An LZMA entry of size 0 ends on its first call past the header, as produced_ equals size_
    // from the start.
    if (r == LZMA_STREAM_END || (!xz_ && produced_ == size_)) {
      done = true;
    } else if (r == LZMA_BUF_ERROR && input_ended) {
      return fail(std::string(xz_ ? "xz" : "LZMA") + " data ends early");
    } else if (r != LZMA_OK && r != LZMA_BUF_ERROR) {
      return fail(std::string(xz_ ? "xz" : "LZMA") + " data damaged");
    }
    return n;
  }

 private:
  bool xz_;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
  bool started_ = false;
  std::vector<std::uint8_t> header_;
  lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() : d_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  Result<std::size_t> run(std::span<const std::uint8_t>& in, std::span<char> out, bool input_ended,
                          bool& done) override {
    if (!d_) return fail("zstd unavailable");
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t r = ZSTD_decompressStream(d_, &output, &input);
    in = in.subspan(input.pos);
    if (ZSTD_isError(r)) return fail(std::string("zstd data damaged: ") + ZSTD_getErrorName(r));
    // Zero marks the end of one frame, and another may follow, so it counts as the end only when
    // no input is left.
    if (r == 0 && input_ended && in.empty()) done = true;
    return output.pos;
  }

 private:
  ZSTD_DStream* d_;
};

// Gives a fresh decoder, or null for a method not listed. AES entries must pass their inner
// method, as 99 isn't a case here; size matters to raw LZMA alone.
std::unique_ptr<Decoder> decoder_for(std::uint16_t method, std::uint64_t size) {
  switch (method) {
    case 0:
      return std::make_unique<StoreDecoder>();
    case 8:
      return std::make_unique<InflateDecoder>();
    case 12:
      return std::make_unique<Bzip2Decoder>();
    case 14:
      return std::make_unique<LzmaDecoder>(false, size);
    case 93:
      return std::make_unique<ZstdDecoder>();
    case 95:
      return std::make_unique<LzmaDecoder>(true, size);
    default:
      return nullptr;
  }
}

// Joins source and decoder. in_ points into packed_'s buffer, so the next chunk is fetched only
// when in_ is used up.
class Stream final : public EntryStream {
 public:
  Stream(Packed packed, std::unique_ptr<Decoder> decoder, const Record& record, bool check_crc)
      : packed_(std::move(packed)),
        decoder_(std::move(decoder)),
        size_(record.uncompressed_size),
        crc_expected_(record.crc),
        check_crc_(check_crc) {}

  // Loops because a decoder may take in bytes, such as a header, and give none out. Returning 0
  // there would look like the end to the caller.
  Result<std::size_t> read(std::span<char> out) override {
    if (finished_) return std::size_t{0};
    for (;;) {
      if (in_.empty() && !input_ended_) {
        auto chunk = packed_.next();
        if (!chunk) return fail(std::move(chunk).error());
        in_ = *chunk;
        // An empty chunk is the source's sign for the end; the chunk with the last bytes doesn't
        // set this yet.
        input_ended_ = in_.empty();
      }
      bool done = false;
      auto n = decoder_->run(in_, out, input_ended_, done);
      if (!n) return fail(std::move(n).error());
      if (*n > 0) {
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(*n));
        produced_ += *n;
        // Tested on each step, so data that unpacks to more than recorded is stopped early and not
        // after the whole output.
        if (produced_ > size_) return fail("entry longer than its recorded size");
      }
      if (done) {
        finished_ = true;
        // When the decoder reports its end along with the last bytes, a failed check replaces
        // them: the caller gets the error, not the count.
        if (produced_ != size_) return fail("entry shorter than its recorded size");
        if (check_crc_ && static_cast<std::uint32_t>(crc_) != crc_expected_)
          return fail("CRC mismatch");
      }
      if (*n > 0 || finished_) return *n;
      if (input_ended_ && in_.empty()) {
        // No more input and nothing more out: whole only when every byte has come.
        if (produced_ != size_) return fail("entry data ends early");
        finished_ = true;
        if (check_crc_ && static_cast<std::uint32_t>(crc_) != crc_expected_)
          return fail("CRC mismatch");
        return std::size_t{0};
      }
    }
  }

 private:
  Packed packed_;
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t size_;
  std::uint32_t crc_expected_;
  bool check_crc_;
  std::span<const std::uint8_t> in_;
  bool input_ended_ = false;
  bool finished_ = false;
  std::uint64_t produced_ = 0;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

// Runs HMAC-SHA1 over the cipher text and compares it with the code stored at start + length.
// False also covers a read error or a missing HMAC, not just a mismatch. The cipher text is read
// in full here and again by Packed.
bool verify_hmac(int fd, std::uint64_t start, std::uint64_t length,
                 std::span<const std::uint8_t> key) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        EVP_MAC_free);
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                EVP_MAC_CTX_free);
  char digest_name[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return false;
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
    if (!read_exact(fd, start + done, chunk.data(), n)) return false;
    EVP_MAC_update(ctx.get(), chunk.data(), n);
    done += n;
  }
  std::uint8_t code[EVP_MAX_MD_SIZE];
  std::size_t code_len = 0;
  std::uint8_t stored[kAesMacSize];
  if (EVP_MAC_final(ctx.get(), code, &code_len, sizeof code) != 1 ||
      !read_exact(fd, start + length, stored, sizeof stored))
    return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return code_len >= kAesMacSize && CRYPTO_memcmp(code, stored, kAesMacSize) == 0;
}

}  // namespace

// Builds a decoder and drops it, so that decoder_for stays the one list of methods; size 0 is
// enough as nothing gets decoded.
bool method_supported(const Record& record) {
  const std::uint16_t method = record.method == 99 ? record.aes_method : record.method;
  return decoder_for(method, 0) != nullptr;
}

// The order of the checks decides which failure is reported: an unsupported method comes first, so
// no password is asked for an entry that can't be decoded. error is set just when null is
// returned.
std::unique_ptr<EntryStream> open_entry(int fd, std::uint64_t file_size, const Record& record,
                                        const std::optional<std::string>& password,
                                        OpenError& error) {
  const bool encrypted = record.flags & kFlagEncrypted;
  const bool aes = record.method == 99;
  const std::uint16_t method = aes ? record.aes_method : record.method;
  auto decoder = decoder_for(method, record.uncompressed_size);
  if (!decoder) {
    error = {OpenFailure::Unsupported, "不支持的压缩方法 " + method_name(method)};
    return nullptr;
  }
  auto start = data_start(fd, record);
  // Subtracting avoids the overflow that start + size could have. In a file of 1000 bytes with
  // data at 900, a size of 200 fails against the 100 left.
  if (!start || *start > file_size || record.compressed_size > file_size - *start) {
    error = {OpenFailure::Damaged, "entry data lies outside the archive"};
    return nullptr;
  }
  if ((encrypted || aes) && !password) {
    error = {OpenFailure::NeedPassword, "Password required"};
    return nullptr;
  }
  std::uint64_t data_at = *start;
  std::uint64_t data_length = record.compressed_size;
  std::unique_ptr<TraditionalCipher> traditional;
  std::unique_ptr<AesCtr> ctr;
  if (aes) {
    // Strengths 1, 2 and 3 give salts of 8, 12 and 16 bytes and keys of 16, 24 and 32. Other
    // values fall to 16 here and are refused just below, before any use.
    const std::size_t salt_len = record.aes_strength == 1 ? 8 : record.aes_strength == 2 ? 12 : 16;
    const std::size_t key_len = salt_len * 2;
    if (record.aes_strength < 1 || record.aes_strength > 3 ||
        data_length < salt_len + 2 + kAesMacSize) {
      error = {OpenFailure::Damaged, "WinZip AES header damaged"};
      return nullptr;
    }
    std::vector<std::uint8_t> head(salt_len + 2);
    std::vector<std::uint8_t> keys(key_len * 2 + 2);
    // One derivation yields the cipher key, the HMAC key and two verifier bytes, in that order.
    // For strength 3 that is 32 + 32 + 2 = 66 bytes, with the verifier at 64 and 65.
    if (!read_exact(fd, data_at, head.data(), head.size()) ||
        PKCS5_PBKDF2_HMAC_SHA1(password->data(), static_cast<int>(password->size()), head.data(),
                               static_cast<int>(salt_len), kAesRounds,
                               static_cast<int>(keys.size()), keys.data()) != 1) {
      error = {OpenFailure::Damaged, "WinZip AES header damaged"};
      return nullptr;
    }
    if (password->empty() || keys[key_len * 2] != head[salt_len] ||
        keys[key_len * 2 + 1] != head[salt_len + 1]) {
      error = {OpenFailure::WrongPassword, "Incorrect passphrase"};
      return nullptr;
    }
    data_at += head.size();
    data_length -= head.size() + kAesMacSize;
    // Two verifier bytes let about one wrong password in 65,536 through; the authentication code
    // catches those as well as changed data. It covers the cipher text alone, hence the bounds
    // moved past salt and verifier first.
    if (!verify_hmac(fd, data_at, data_length, std::span(keys).subspan(key_len, key_len))) {
      error = {OpenFailure::WrongPassword, "ZIP bad Authentication code"};
      return nullptr;
    }
    ctr = std::make_unique<AesCtr>();
    if (!ctr->init(std::span(keys).first(key_len))) {
      error = {OpenFailure::Damaged, "AES unavailable"};
      return nullptr;
    }
  } else if (encrypted) {
    if (data_length < kTraditionalHeader || password->empty()) {
      error = {OpenFailure::WrongPassword, "Incorrect passphrase"};
      return nullptr;
    }
    traditional = std::make_unique<TraditionalCipher>(*password);
    std::array<std::uint8_t, kTraditionalHeader> head{};
    if (!read_exact(fd, data_at, head.data(), head.size())) {
      error = {OpenFailure::Damaged, "unexpected end of archive"};
      return nullptr;
    }
    // Decrypting the header also moves the keys on to where the data begins, so this same cipher
    // object must go on to the data.
    traditional->decrypt(head.data(), head.size());
    // The header's last byte repeats the CRC's high byte, or the time's when sizes follow
    // the data.
    const std::uint8_t check = (record.flags & 0x0008)
                                   ? static_cast<std::uint8_t>(record.mod_time >> 8)
                                   : static_cast<std::uint8_t>(record.crc >> 24);
    // One byte lets about one wrong password in 256 pass; such a case shows up later as damaged
    // data or a CRC mismatch.
    if (head[kTraditionalHeader - 1] != check) {
      error = {OpenFailure::WrongPassword, "Incorrect passphrase"};
      return nullptr;
    }
    data_at += kTraditionalHeader;
    data_length -= kTraditionalHeader;
  }
  Packed packed(fd, data_at, data_length);
  packed.traditional = std::move(traditional);
  packed.aes = std::move(ctr);
  // AE-2 leaves the CRC out; its authentication code stands for it.
  const bool check_crc = !(aes && record.aes_version == 2);
  return std::make_unique<Stream>(std::move(packed), std::move(decoder), record, check_crc);
}

}  // namespace kes::archive::zipdir
