/*
 * Turns the packed bytes of one 7z folder into its unpacked bytes, pulled on demand through a
 * chain of stages. open_folder_of works out the order of the coders from the bind pairs and wraps
 * one stage around the last, from the packed side outwards; a folder with BCJ2 and no encryption
 * goes to open_bcj2_folder instead, where four such chains meet in one stage. A read on the
 * resulting FolderStream asks the outermost stage, which asks the one below it, down to PackStage,
 * which reads the Source. Pieces may be shorter than asked for, 0 means the end, and a decoding
 * stage counts down the size the header declares for it, so that a stream ending early is an error
 * and not a short file.
 */
#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstring>
#include <functional>

#include "archive/sevenz_internal.h"

namespace kes::archive::sevenz {

// Reads the packed form of the AES coder's settings. The low six bits of the first byte are the
// power; its top two bits each add one to the salt and IV sizes, whose remainders sit in the two
// halves of the second byte. For 0x53 0x07 the power is 19, the salt has 0 + 0 bytes and the IV 1
// + 7 = 8, so exactly 10 bytes of properties must be there.
SResult<AesProps> parse_aes_props(const Bytes& props) {
  if (props.empty()) return fail_with(other("AES coder without properties"));
  AesProps out;
  const unsigned b0 = props[0];
  out.power = b0 & 0x3F;
  // With neither top bit set there is no second byte, hence no salt and no IV, and a longer
  // property block is refused.
  if ((b0 & 0xC0) == 0) {
    if (props.size() != 1) return fail_with(other("bad AES coder properties"));
  } else {
    if (props.size() < 2) return fail_with(other("bad AES coder properties"));
    const unsigned b1 = props[1];
    // Both sizes reach at most 1 + 15 = 16, which is what lets the copy below go into the fixed IV
    // array without a check of its own. The exact comparison of the total size must stay ahead of
    // both copies, since they take their ranges from these sizes.
    const unsigned salt_size = ((b0 >> 7) & 1) + (b1 >> 4);
    const unsigned iv_size = ((b0 >> 6) & 1) + (b1 & 0x0F);
    if (props.size() != 2 + salt_size + iv_size)
      return fail_with(other("bad AES coder properties"));
    out.salt.assign(props.begin() + 2, props.begin() + 2 + salt_size);
    std::copy(props.begin() + 2 + salt_size, props.end(), out.iv.begin());
  }
  // Each step of the power doubles the hashing in derive_key, so the limit is checked here, before
  // a key is asked for, and keeps an archive from demanding endless work.
  if (out.power > kMaxAesPower)
    return fail_with(other("AES key-stretching power " + std::to_string(out.power) +
                           " exceeds the limit " + std::to_string(kMaxAesPower)));
  return out;
}

// Feeds salt, password and a round counter into one running SHA-256, 2^power times over, and takes
// the digest once at the end: power 19 means 524288 rounds. The password's bytes are hashed as
// they come, so the caller must already have them in the encoding 7z expects. The power must be
// below 64 for the shift to be defined.
Key derive_key(unsigned power, const Bytes& salt, const std::string& password) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::array<std::uint8_t, 8> counter{};
  const std::uint64_t rounds = 1ull << power;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    EVP_DigestUpdate(sha.get(), salt.data(), salt.size());
    EVP_DigestUpdate(sha.get(), password.data(), password.size());
    EVP_DigestUpdate(sha.get(), counter.data(), counter.size());
    // Adds one to the counter as a little-endian number: a byte that wraps to 0 carries into the
    // next, any other ends the loop. After round 255 the bytes go from FF 00 to 00 01. Keeping it
    // as bytes makes the hash independent of the machine's byte order.
    for (auto& b : counter)
      if (++b != 0) break;
  }
  Key key{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), key.data(), &length);
  return key;
}

namespace {

// One step of the decoding chain. read may give fewer bytes than asked for, and 0 stands for the
// end of the output, so a caller that needs a certain amount has to loop and must not pass an
// empty buffer, whose 0 would look like the end.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual SResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// The bottom of a chain: a window of the archive from offset to offset + size. The Source is held
// by reference and must outlive the stage. Since the position is kept here and passed with each
// read, several of these can share one Source, as the four BCJ2 inputs do.
class PackStage final : public Stage {
 public:
  PackStage(Source& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), offset_(offset), left_(size) {}
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (n == 0) return std::size_t{0};
    KES_S_ASSIGN(got, source_.read_at(offset_, out.first(n)));
    // Nothing read while bytes are still owed means the archive is cut short; passing the 0 on
    // would look like a regular end to the stage above.
    if (got == 0) return fail_with(other("unexpected end of archive data"));
    offset_ += got;
    left_ -= got;
    return got;
  }

 private:
  Source& source_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// Hands out at most `limit` bytes of the stage below and fails when it ends sooner.
class Limited {
 public:
  explicit Limited(std::uint64_t limit) : left_(limit) {}
  std::uint64_t left() const { return left_; }
  std::size_t cap(std::size_t n) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  }
  // n must not exceed what cap allowed: left_ is unsigned and would wrap round to a huge
  // remainder.
  void took(std::size_t n) { left_ -= n; }

 private:
  std::uint64_t left_;
};

// Passes bytes through unchanged up to the coder's declared size. Bytes the stage below has beyond
// that are left unread.
class CopyStage final : public Stage {
 public:
  CopyStage(std::unique_ptr<Stage> up, std::uint64_t size) : up_(std::move(up)), out_(size) {}
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    KES_S_ASSIGN(n, up_->read(out.first(want)));
    if (n == 0) return fail_with(other("unexpected end of data"));
    out_.took(n);
    return n;
  }

 private:
  std::unique_ptr<Stage> up_;
  Limited out_;
};

// Decrypts AES-256-CBC in whole 16-byte blocks. Ciphertext short of a block waits in pending_ for
// the next refill, and decrypted bytes not yet asked for wait in plain_ from plain_pos_ on. The
// declared size in out_ cuts off the filler that brings the last block up to 16 bytes.
class AesStage final : public Stage {
 public:
  AesStage(std::unique_ptr<Stage> up, const Key& key, const std::array<std::uint8_t, 16>& iv,
           std::uint64_t size)
      : up_(std::move(up)), out_(size), ctx_(EVP_CIPHER_CTX_new()) {
    EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // 7z does not use the padding OpenSSL expects by default. With it on, OpenSSL would also hold
    // back the last decrypted block until a final call, which this stage does not make.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesStage() override { EVP_CIPHER_CTX_free(ctx_); }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t given = 0;
    while (given < out.size() && out_.left() > 0) {
      if (plain_pos_ < plain_.size()) {
        const std::size_t n = out_.cap(std::min(out.size() - given, plain_.size() - plain_pos_));
        std::memcpy(out.data() + given, plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        given += n;
        out_.took(n);
        continue;
      }
      // Once something has been given, a short read is returned and no refill started, so an error
      // further down comes up on a later read and does not swallow bytes already decrypted.
      if (given > 0) break;
      KES_S_TRY(refill());
    }
    return given;
  }

 private:
  // Called when plain_ is used up; on success it leaves at least one decrypted block there, which
  // keeps the loop in read moving. With 5 bytes pending and 30 more read, have is 35: 32 are
  // decrypted and 3 go back to pending_.
  SResult<void> refill() {
    std::array<std::uint8_t, 16 * 1024> cipher{};
    std::size_t have = pending_.size();
    // An empty vector may hold no buffer at all, and memcpy from a null pointer is undefined.
    if (have > 0) std::memcpy(cipher.data(), pending_.data(), have);
    pending_.clear();
    // The stage below may give pieces of any size, so it is asked until one block is complete. If
    // it ends first, the ciphertext was shorter than the declared size calls for.
    while (have < 16) {
      KES_S_ASSIGN(n, up_->read(std::span(cipher).subspan(have)));
      if (n == 0) return fail_with(other("unexpected end of encrypted data"));
      have += n;
    }
    const std::size_t whole = have - have % 16;
    pending_.assign(cipher.begin() + static_cast<std::ptrdiff_t>(whole),
                    cipher.begin() + static_cast<std::ptrdiff_t>(have));
    plain_.resize(whole);
    int written = 0;
    if (EVP_DecryptUpdate(ctx_, plain_.data(), &written, cipher.data(), static_cast<int>(whole)) !=
        1)
      return fail_with(other("AES decryption failed"));
    plain_.resize(static_cast<std::size_t>(written));
    plain_pos_ = 0;
    return {};
  }

  std::unique_ptr<Stage> up_;
  Limited out_;
  EVP_CIPHER_CTX* ctx_;
  Bytes pending_;
  Bytes plain_;
  std::size_t plain_pos_ = 0;
};

// A decoder that pulls compressed bytes from the stage below into an input buffer.
class BufferedStage : public Stage {
 protected:
  BufferedStage(std::unique_ptr<Stage> up, std::uint64_t size) : up_(std::move(up)), out_(size) {}
  // Refills the input when it is empty; false at the end of the stage below.
  SResult<bool> fill() {
    // Input left from an earlier call is used up before the stage below is asked again. The
    // decoders move in_pos_ on by what they consumed, so nothing is lost between two reads.
    if (in_pos_ < in_len_) return true;
    KES_S_ASSIGN(n, up_->read(in_));
    in_pos_ = 0;
    in_len_ = n;
    return n > 0;
  }
  std::unique_ptr<Stage> up_;
  Limited out_;
  std::array<std::uint8_t, 64 * 1024> in_{};
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
};

// Runs liblzma's raw decoder, which has no container header to learn from: the filters and the
// output size come from the 7z header. The filter list is expected in liblzma's order, the filter
// nearest the unpacked data first and the LZMA or LZMA2 coder last.
class XzStage final : public BufferedStage {
 public:
  static SResult<std::unique_ptr<Stage>> make(std::unique_ptr<Stage> up,
                                              std::vector<lzma_filter> filters,
                                              std::uint64_t size) {
    auto stage = std::unique_ptr<XzStage>(new XzStage(std::move(up), size));
    // liblzma reads the array up to this end mark. The memory estimate is compared next, ahead of
    // the set-up, because the dictionary size comes from the archive and may be far larger than
    // the data needs.
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    if (lzma_raw_decoder_memusage(filters.data()) > kMaxDecoderMemory)
      return fail_with(other("LZMA dictionary too large"));
    if (lzma_raw_decoder(&stage->strm_, filters.data()) != LZMA_OK)
      return fail_with(other("unsupported LZMA settings"));
    return std::unique_ptr<Stage>(std::move(stage));
  }
  ~XzStage() override { lzma_end(&strm_); }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    strm_.next_out = out.data();
    strm_.avail_out = want;
    // Goes on until at least one byte has come out, since 0 would tell the caller that the data
    // ended. Headers and buffered input can take several turns without any output.
    while (strm_.avail_out == want) {
      KES_S_ASSIGN(more, fill());
      strm_.next_in = in_.data() + in_pos_;
      strm_.avail_in = in_len_ - in_pos_;
      // When the stage below has run dry the decoder may still hold output, so it is called once
      // more with LZMA_FINISH and no input and not treated as truncated at once.
      const lzma_ret ret = lzma_code(&strm_, more ? LZMA_RUN : LZMA_FINISH);
      in_pos_ = in_len_ - strm_.avail_in;
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK)
        return fail_with(
            other(ret == LZMA_DATA_ERROR ? "LZMA data error" : "LZMA decoding failed"));
      // Ends the loop for a truncated stream: with no input left and nothing put out, a further
      // turn would change nothing. liblzma itself answers LZMA_OK to the first call without
      // progress.
      if (!more && strm_.avail_out == want) return fail_with(other("unexpected end of LZMA data"));
    }
    const std::size_t n = want - strm_.avail_out;
    // Reached with n at 0 when the decoder met its end mark while the declared size still had
    // bytes to go.
    if (n == 0) return fail_with(other("unexpected end of LZMA data"));
    out_.took(n);
    return n;
  }

 private:
  XzStage(std::unique_ptr<Stage> up, std::uint64_t size) : BufferedStage(std::move(up), size) {}
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

// Decodes one BZip2 stream after another until the declared size is reached. ok_ tells whether
// strm_ holds a live decoder, which both read and the destructor depend on; ended_ notes that the
// current stream is finished and a new one must be set up before more is decoded.
class Bzip2Stage final : public BufferedStage {
 public:
  Bzip2Stage(std::unique_ptr<Stage> up, std::uint64_t size) : BufferedStage(std::move(up), size) {
    ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
  }
  ~Bzip2Stage() override {
    if (ok_) BZ2_bzDecompressEnd(&strm_);
  }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return fail_with(other("BZip2 decoder unavailable"));
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    strm_.next_out = reinterpret_cast<char*>(out.data());
    strm_.avail_out = static_cast<unsigned>(want);
    while (strm_.avail_out == want) {
      // The restart waits until more output is wanted, so bytes after the last stream are not
      // taken for another one. An empty stream puts nothing out, so the loop comes back here and
      // goes on to the next. Input not yet consumed stays in in_, as the new stream begins in the
      // middle of it.
      if (ended_) {
        // 7-Zip may store several BZip2 streams back to back.
        BZ2_bzDecompressEnd(&strm_);
        ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
        ended_ = false;
        strm_.next_out = reinterpret_cast<char*>(out.data());
        strm_.avail_out = static_cast<unsigned>(want);
      }
      KES_S_ASSIGN(more, fill());
      if (!more) return fail_with(other("unexpected end of BZip2 data"));
      strm_.next_in = reinterpret_cast<char*>(in_.data() + in_pos_);
      strm_.avail_in = static_cast<unsigned>(in_len_ - in_pos_);
      const int ret = BZ2_bzDecompress(&strm_);
      in_pos_ = in_len_ - strm_.avail_in;
      if (ret == BZ_STREAM_END)
        ended_ = true;
      else if (ret != BZ_OK)
        return fail_with(other("BZip2 data error"));
    }
    const std::size_t n = want - strm_.avail_out;
    out_.took(n);
    return n;
  }

 private:
  bz_stream strm_{};
  bool ok_ = false;
  bool ended_ = false;
};

class InflateStage final : public BufferedStage {
 public:
  InflateStage(std::unique_ptr<Stage> up, std::uint64_t size) : BufferedStage(std::move(up), size) {
    // The negative window size selects raw Deflate, without zlib's header and checksum, with a
    // window of 2^15 = 32 KiB. 7z stores its Deflate streams that way.
    ok_ = inflateInit2(&strm_, -15) == Z_OK;
  }
  ~InflateStage() override {
    if (ok_) inflateEnd(&strm_);
  }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return fail_with(other("Deflate decoder unavailable"));
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    strm_.next_out = out.data();
    strm_.avail_out = static_cast<uInt>(want);
    while (strm_.avail_out == want) {
      KES_S_ASSIGN(more, fill());
      if (!more) return fail_with(other("unexpected end of Deflate data"));
      strm_.next_in = in_.data() + in_pos_;
      strm_.avail_in = static_cast<uInt>(in_len_ - in_pos_);
      const int ret = inflate(&strm_, Z_NO_FLUSH);
      in_pos_ = in_len_ - strm_.avail_in;
      // The end of the stream is final here, unlike in Bzip2Stage: what was put out before it is
      // returned, and if that is nothing, the declared size was not reached and the read fails.
      if (ret == Z_STREAM_END) break;
      if (ret != Z_OK) return fail_with(other("Deflate data error"));
    }
    const std::size_t n = want - strm_.avail_out;
    if (n == 0) return fail_with(other("unexpected end of Deflate data"));
    out_.took(n);
    return n;
  }

 private:
  z_stream strm_{};
  bool ok_ = false;
};

class ZstdStage final : public BufferedStage {
 public:
  ZstdStage(std::unique_ptr<Stage> up, std::uint64_t size)
      : BufferedStage(std::move(up), size), strm_(ZSTD_createDStream()) {
    // The window a hostile stream may ask for is bounded like the LZMA dictionary.
    if (strm_) ZSTD_DCtx_setParameter(strm_, ZSTD_d_windowLogMax, 30);
  }
  ~ZstdStage() override { ZSTD_freeDStream(strm_); }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!strm_) return fail_with(other("Zstandard decoder unavailable"));
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    ZSTD_outBuffer output{out.data(), want, 0};
    // A call may only take in a header or part of a block, so this repeats until there is output.
    // The result of the call is tested for an error alone; the end of a frame needs no step, as
    // the next call starts on the frame that follows.
    while (output.pos == 0) {
      KES_S_ASSIGN(more, fill());
      if (!more) return fail_with(other("unexpected end of Zstandard data"));
      ZSTD_inBuffer input{in_.data() + in_pos_, in_len_ - in_pos_, 0};
      const std::size_t ret = ZSTD_decompressStream(strm_, &output, &input);
      in_pos_ += input.pos;
      if (ZSTD_isError(ret)) return fail_with(other("Zstandard data error"));
    }
    out_.took(output.pos);
    return output.pos;
  }

 private:
  ZSTD_DStream* strm_;
};

// PPMd, decoded by libarchive from the stage below.
class PpmdStage final : public Stage {
 public:
  static SResult<std::unique_ptr<Stage>> make(std::unique_ptr<Stage> up, const Bytes& props,
                                              std::uint64_t packed_size, std::uint64_t size) {
    // The stage takes ownership of the one below before the reader is opened, because opening may
    // already pull packed bytes through the callback. The callback holds the plain pointer to the
    // stage below, which stays valid when the PpmdStage is handed on.
    auto stage = std::unique_ptr<PpmdStage>(new PpmdStage(std::move(up)));
    Stage* below = stage->up_.get();
    KES_S_ASSIGN(reader,
                 open_ppmd([below](std::span<std::uint8_t> out) { return below->read(out); }, props,
                           packed_size, size));
    stage->reader_ = std::move(reader);
    return std::unique_ptr<Stage>(std::move(stage));
  }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override { return reader_->read(out); }

 private:
  explicit PpmdStage(std::unique_ptr<Stage> up) : up_(std::move(up)) {}
  std::unique_ptr<Stage> up_;
  std::unique_ptr<FolderReader> reader_;  // reads up_, so it goes first
};

// Hands the stage below on as a raw LZMA2 stream of stored chunks, so that liblzma runs its
// branch and delta filters over data that was not compressed with LZMA.
class StoredLzma2Stage final : public Stage {
 public:
  explicit StoredLzma2Stage(std::unique_ptr<Stage> up) : up_(std::move(up)) {}
  // Fills the whole buffer unless the stream ends. The empty chunk_ of a new stage equals pos_ at
  // 0, so the first read builds the first chunk.
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t given = 0;
    while (given < out.size()) {
      if (pos_ == chunk_.size()) {
        if (ended_) break;
        KES_S_TRY(next_chunk());
      }
      const std::size_t n = std::min(out.size() - given, chunk_.size() - pos_);
      std::memcpy(out.data() + given, chunk_.data() + pos_, n);
      pos_ += n;
      given += n;
    }
    return given;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;  // the most one stored chunk holds
  SResult<void> next_chunk() {
    // Room for the three header bytes is left in front and the data read straight in behind them,
    // as its length is known only afterwards. The inner loop gathers short reads, so only the last
    // chunk is smaller than 64 KiB.
    chunk_.resize(3 + kChunk);
    std::size_t have = 0;
    while (have < kChunk) {
      KES_S_ASSIGN(n, up_->read(std::span(chunk_).subspan(3 + have, kChunk - have)));
      if (n == 0) break;
      have += n;
    }
    pos_ = 0;
    if (have == 0) {
      chunk_.assign(1, 0x00);  // end of the LZMA2 stream
      ended_ = true;
      return {};
    }
    chunk_[0] = first_ ? 0x01 : 0x02;  // stored, resetting the dictionary the first time
    // The length is stored less one, high byte first, which is how 65536 fits into two bytes: it
    // becomes FF FF, and 1000 becomes 03 E7. A length of 0 cannot be written this way and has been
    // dealt with above by the end mark.
    chunk_[1] = static_cast<std::uint8_t>((have - 1) >> 8);
    chunk_[2] = static_cast<std::uint8_t>(have - 1);
    chunk_.resize(3 + have);
    first_ = false;
    return {};
  }
  std::unique_ptr<Stage> up_;
  Bytes chunk_;
  std::size_t pos_ = 0;
  bool first_ = true;
  bool ended_ = false;
};

// Serves both as the mapping to liblzma's filter ids and as the test whether a coder is such a
// filter. Filters the installed liblzma headers do not know give nullopt, so those coders are then
// reported as unsupported.
std::optional<lzma_vli> branch_filter(const Bytes& id) {
  if (id == kIdX86) return LZMA_FILTER_X86;
  if (id == kIdPpc) return LZMA_FILTER_POWERPC;
  if (id == kIdIa64) return LZMA_FILTER_IA64;
  if (id == kIdArm) return LZMA_FILTER_ARM;
  if (id == kIdArmThumb) return LZMA_FILTER_ARMTHUMB;
  if (id == kIdSparc) return LZMA_FILTER_SPARC;
  if (id == kIdDelta) return LZMA_FILTER_DELTA;
#ifdef LZMA_FILTER_ARM64
  if (id == kIdArm64) return LZMA_FILTER_ARM64;
#endif
#ifdef LZMA_FILTER_RISCV
  if (id == kIdRiscv) return LZMA_FILTER_RISCV;
#endif
  return std::nullopt;
}

// The filter options liblzma decodes from a coder's properties, owned for the stage's set-up.
struct FilterOptions {
  std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
};

// Builds one entry of a liblzma filter chain from a coder's 7z properties. The options are
// allocated by liblzma with malloc, given to keep, and only pointed to by the returned filter, so
// keep must last until the decoder has been set up. lzma1_size matters for LZMA alone; LZMA2 marks
// its own end.
SResult<lzma_filter> lzma_filter_of(lzma_vli id, const Bytes& props, FilterOptions& keep,
                                    std::optional<std::uint64_t> lzma1_size) {
  lzma_filter filter{id, nullptr};
  if (lzma_properties_decode(&filter, nullptr, props.data(), props.size()) != LZMA_OK)
    return fail_with(other("bad coder properties"));
  keep.owned.emplace_back(filter.options, [](void* p) { free(p); });
#ifdef LZMA_FILTER_LZMA1EXT
  if (id == LZMA_FILTER_LZMA1 && lzma1_size) {
    // With the size known the decoder ends exactly there, with or without an end marker.
    auto* opt = static_cast<lzma_options_lzma*>(filter.options);
    filter.id = LZMA_FILTER_LZMA1EXT;
    opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The 64-bit size is passed in two halves: 5 GiB, 0x140000000, gives 0x40000000 low and 1
    // high.
    opt->ext_size_low = static_cast<std::uint32_t>(*lzma1_size);
    opt->ext_size_high = static_cast<std::uint32_t>(*lzma1_size >> 32);
  }
#else
  (void)lzma1_size;
#endif
  return filter;
}

// Byte-wise reading of a stage, for the BCJ2 decoder's four inputs.
class ByteSource {
 public:
  explicit ByteSource(std::unique_ptr<Stage> up) : up_(std::move(up)) {}
  // The next byte; none at the stage's end.
  SResult<std::optional<std::uint8_t>> next() {
    if (pos_ == len_) {
      KES_S_ASSIGN(n, up_->read(buffer_));
      pos_ = 0;
      len_ = n;
      if (n == 0) return std::optional<std::uint8_t>();
    }
    return std::optional<std::uint8_t>(buffer_[pos_++]);
  }
  // For the call, jump and range-coded streams, which owe a byte whenever one is asked for. The
  // main stream uses next, where an end is not yet an error.
  SResult<std::uint8_t> must() {
    KES_S_ASSIGN(b, next());
    if (!b) return fail_with(other("unexpected end of BCJ2 stream"));
    return *b;
  }

 private:
  std::unique_ptr<Stage> up_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The x86 branch converter with separate streams: the main bytes, the CALL and JUMP targets
// (big-endian absolute addresses), and a range-coded bit per branch opcode that says whether it
// was converted.
class Bcj2Stage final : public Stage {
 public:
  Bcj2Stage(std::unique_ptr<Stage> main, std::unique_ptr<Stage> call, std::unique_ptr<Stage> jump,
            std::unique_ptr<Stage> rc, std::uint64_t size)
      : main_(std::move(main)),
        call_(std::move(call)),
        jump_(std::move(jump)),
        rc_(std::move(rc)),
        out_(size) {
    // Each probability starts at half, 1024 of 2048. There are 258: one for CALL after each of the
    // 256 possible previous bytes, one for JMP and one for the conditional jumps.
    probs_.fill(kBitModelTotal >> 1);
  }

  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    if (!started_) {
      // The range decoder starts from five bytes, the first of which is shifted out of the 32-bit
      // code_ again. It happens on the first read and not in the constructor, which could not
      // report a failure.
      for (int i = 0; i < 5; ++i) {
        KES_S_ASSIGN(b, rc_.must());
        code_ = (code_ << 8) | b;
      }
      started_ = true;
    }
    std::size_t n = 0;
    while (n < want) {
      // Converted target bytes go out before anything else is decoded. They are kept in the object
      // since the caller's buffer may end in the middle of the four; pending_len_ counts 4, 3, 2,
      // 1 while the index runs 0, 1, 2, 3.
      if (pending_len_ > 0) {
        out[n++] = pending_[4 - pending_len_--];
        continue;
      }
      KES_S_ASSIGN(next, main_.next());
      // The bytes gathered so far are still returned. If the output is not complete, the next read
      // finds nothing and fails.
      if (!next) break;
      const std::uint8_t b = *next;
      out[n++] = b;
      ++position_;
      // out_ is lowered only at the end of the read, so left() is still the remainder from its
      // start and equality means the very last byte of the whole output. Decoding a bit here would
      // ask the range-coded stream for one that was not written.
      if (n == out_.left()) break;  // the last byte: no bit follows it
      if (!is_branch(prev_, b)) {
        prev_ = b;
        continue;
      }
      // A reference, because decode_bit adapts the probability in place; a copy would put the
      // decoder out of step with the encoder from the second branch on.
      std::uint16_t& prob = b == 0xE8 ? probs_[prev_] : b == 0xE9 ? probs_[256] : probs_[257];
      KES_S_ASSIGN(converted, decode_bit(prob));
      if (!converted) {
        prev_ = b;
        continue;
      }
      ByteSource& targets = b == 0xE8 ? call_ : jump_;
      std::uint32_t absolute = 0;
      for (int i = 0; i < 4; ++i) {
        KES_S_ASSIGN(t, targets.must());
        absolute = (absolute << 8) | t;
      }
      // x86 targets count from the end of the instruction, four bytes past the opcode. For a CALL
      // opcode at 0x100, position_ is now 0x101; the absolute target 0x1000 gives 0x1000 - 0x105 =
      // 0xEFB, put out as FB 0E 00 00. Backward targets wrap round in 32 bits as the processor
      // expects.
      const std::uint32_t relative = absolute - static_cast<std::uint32_t>(position_ + 4);
      for (int i = 0; i < 4; ++i) pending_[i] = static_cast<std::uint8_t>(relative >> (8 * i));
      pending_len_ = 4;
      // position_ counts the four target bytes as soon as they are pending, and prev_ becomes the
      // last of them, the top byte. They are not looked at for branch opcodes themselves; only the
      // byte after them sees prev_.
      position_ += 4;
      prev_ = static_cast<std::uint8_t>(relative >> 24);
    }
    if (n == 0) return fail_with(other("unexpected end of BCJ2 data"));
    out_.took(n);
    return n;
  }

 private:
  static constexpr std::uint32_t kBitModelTotal = 1u << 11;
  static bool is_branch(std::uint8_t before, std::uint8_t b) {
    // Matches E8 and E9 through the mask, and the two-byte conditional jumps 0F 80 to 0F 8F,
    // recognised at their second byte.
    return (b & 0xFE) == 0xE8 || (before == 0x0F && (b & 0xF0) == 0x80);
  }
  // Splits the range in proportion to prob, the chance of a 0 out of 2048. At the start the bound
  // is 0x1FFFFF * 1024 = 0x7FFFFC00; a code below it is a 0 and raises prob from 1024 to 1056, any
  // other is a 1 and lowers it to 992. The steps round down, so prob stays between 31 and 2017 and
  // neither part of the range becomes empty.
  SResult<bool> decode_bit(std::uint16_t& prob) {
    const std::uint32_t bound = (range_ >> 11) * prob;
    bool bit;
    if (code_ < bound) {
      range_ = bound;
      prob = static_cast<std::uint16_t>(prob + ((kBitModelTotal - prob) >> 5));
      bit = false;
    } else {
      range_ -= bound;
      code_ -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> 5));
      bit = true;
    }
    // Keeps the range at 2^24 or more so the next split stays precise. One byte is enough: the
    // smaller part is at least 31 * 2^13 = 253952, and 256 times that is above 2^24.
    if (range_ < (1u << 24)) {
      range_ <<= 8;
      KES_S_ASSIGN(more, rc_.must());
      code_ = (code_ << 8) | more;
    }
    return bit;
  }

  ByteSource main_, call_, jump_, rc_;
  Limited out_;
  std::array<std::uint16_t, 258> probs_{};
  std::uint32_t range_ = 0xFFFFFFFF;
  std::uint32_t code_ = 0;
  bool started_ = false;
  std::uint8_t prev_ = 0;
  std::uint64_t position_ = 0;
  std::array<std::uint8_t, 4> pending_{};
  int pending_len_ = 0;
};

// The reader given to the caller. A wrong key still decrypts, only to noise, which the decoders
// above then report as bad data; for an encrypted folder such errors of kind Other are therefore
// turned into WrongPassword with the text kept. Real damage cannot be told from a wrong password
// here. Other kinds of error pass unchanged.
class FolderStream final : public FolderReader {
 public:
  FolderStream(std::unique_ptr<Stage> stage, FilterOptions options, bool encrypted)
      : stage_(std::move(stage)), options_(std::move(options)), encrypted_(encrypted) {}
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = stage_->read(out);
    if (!n && encrypted_ && n.error().kind == ErrorKind::Other)
      return fail_with(Error{ErrorKind::WrongPassword, n.error().text});
    return n;
  }

 private:
  std::unique_ptr<Stage> stage_;
  FilterOptions options_;
  bool encrypted_;
};

}  // namespace

// Gives a coder a name for messages. The table also holds methods that are not decoded here, such
// as Brotli or LZ4, so a refusal can say what the archive uses; an id not in it is shown in hex.
std::string method_name(const Bytes& id) {
  static const std::map<Bytes, std::string> names = {
      {kIdCopy, "Copy"},
      {kIdDelta, "Delta"},
      {kIdX86, "BCJ"},
      {kIdPpc, "PPC"},
      {kIdIa64, "IA64"},
      {kIdArm, "ARM"},
      {kIdArmThumb, "ARMT"},
      {kIdSparc, "SPARC"},
      {kIdArm64, "ARM64"},
      {kIdRiscv, "RISCV"},
      {kIdLzma, "LZMA"},
      {kIdLzma2, "LZMA2"},
      {kIdBzip2, "BZip2"},
      {kIdDeflate, "Deflate"},
      {kIdDeflate64, "Deflate64"},
      {kIdPpmd, "PPMd"},
      {kIdBcj2, "BCJ2"},
      {kIdAes, "7zAES"},
      {kIdZstd, "Zstandard"},
      {{0x04, 0xF7, 0x11, 0x02}, "Brotli"},
      {{0x04, 0xF7, 0x11, 0x04}, "LZ4"},
      {{0x04, 0xF7, 0x11, 0x05}, "LZ5"},
      {{0x04, 0xF7, 0x11, 0x06}, "Lizard"},
      {{0x04, 0x01, 0x06}, "Implode"},
      {{0x02, 0x03, 0x02}, "Swap2"},
      {{0x02, 0x03, 0x04}, "Swap4"},
      {{0x06, 0xF1, 0x01, 0x01}, "Zip encryption"},
      {{0x06, 0xF1, 0x03, 0x01}, "RAR encryption"},
  };
  if (auto it = names.find(id); it != names.end()) return it->second;
  return "coder " + hex_id(id);
}

// Names the first coder found that cannot be decoded, judging by ids and stream counts alone,
// without reading any packed data. How the coders are bound together is checked only when the
// folder is opened. BCJ2 together with AES ends up named here, as the separate rule for BCJ2
// applies without encryption only.
std::optional<std::string> unsupported_method(const Folder& folder) {
  const bool bcj2 = std::any_of(folder.coders.begin(), folder.coders.end(),
                                [](const Coder& c) { return c.id == kIdBcj2; });
  for (const auto& coder : folder.coders) {
    // BCJ2 over stored, LZMA, LZMA2, BZip2, Deflate or Zstandard streams, without encryption.
    if (bcj2 && !folder.uses_aes() && (coder.id == kIdBcj2 || coder.num_in == 1)) {
      if (coder.id == kIdBcj2 || coder.id == kIdLzma || coder.id == kIdLzma2 ||
          coder.id == kIdBzip2 || coder.id == kIdDeflate || coder.id == kIdCopy ||
          coder.id == kIdZstd || coder.id == kIdPpmd)
        continue;
    }
    const bool known = coder.id == kIdAes || coder.id == kIdLzma || coder.id == kIdLzma2 ||
                       coder.id == kIdBzip2 || coder.id == kIdDeflate || coder.id == kIdCopy ||
                       coder.id == kIdZstd || coder.id == kIdPpmd ||
                       branch_filter(coder.id).has_value();
    if (!known || coder.num_in != 1 || coder.num_out != 1) return method_name(coder.id);
  }
  return std::nullopt;
}

namespace {

// A block whose main coder is BCJ2: each of its four inputs is a packed stream or the output of
// a one-in, one-out coder over one (LZMA for the main and branch streams, as 7-Zip writes it).
SResult<std::unique_ptr<FolderReader>> open_bcj2_folder(
    Source& source, std::uint64_t pack_pos, const std::vector<std::uint64_t>& pack_sizes,
    const Folder& folder) {
  // 7z numbers in and out streams across the coders in order, so each coder needs its first index.
  // For BCJ2 with four inputs followed by three LZMA coders, first_in is 0, 4, 5, 6 and first_out
  // is 0, 1, 2, 3.
  std::vector<std::uint64_t> first_in(folder.coders.size()), first_out(folder.coders.size());
  std::uint64_t in = 0, out = 0;
  for (std::size_t i = 0; i < folder.coders.size(); ++i) {
    first_in[i] = in;
    first_out[i] = out;
    in += folder.coders[i].num_in;
    out += folder.coders[i].num_out;
  }
  std::optional<std::size_t> main;
  for (std::size_t i = 0; i < folder.coders.size(); ++i)
    if (folder.coders[i].id == kIdBcj2) main = i;
  if (!main || folder.coders[*main].num_in != 4 || folder.coders[*main].num_out != 1)
    return fail_with(other("unsupported form of BCJ2 streams"));
  // The BCJ2 output has to be the folder's final output; a bind pair that feeds it to another
  // coder would need a stage on top, which this function does not build.
  for (const auto& [bin, bout] : folder.bind_pairs)
    if (bout == first_out[*main]) return fail_with(other("unsupported form of BCJ2 streams"));

  // The bytes that reach an in stream: a packed stream's, or the out stream bound to it.
  auto input_size = [&](std::uint64_t in_index) -> std::uint64_t {
    for (std::size_t j = 0; j < folder.packed_streams.size(); ++j)
      if (folder.packed_streams[j] == in_index && folder.first_pack_stream + j < pack_sizes.size())
        return pack_sizes[folder.first_pack_stream + j];
    for (const auto& [bin, bout] : folder.bind_pairs)
      if (bin == in_index && bout < folder.unpack_sizes.size()) return folder.unpack_sizes[bout];
    // An index that is neither packed nor bound gives 0. It has no effect, as stage_for refuses
    // such an index before the size is asked for.
    return 0;
  };
  FilterOptions options;
  // Held in a std::function because the lambda calls itself. It walks from an in stream down to
  // the packed data and builds the stages on the way back, so a coder's stage is made only once
  // its input exists.
  std::function<SResult<std::unique_ptr<Stage>>(std::uint64_t, int)> stage_for;
  stage_for = [&](std::uint64_t in_index, int depth) -> SResult<std::unique_ptr<Stage>> {
    // Stops bind pairs that lead round in a circle. Depth 0 is an input of BCJ2 itself, so up to
    // four coders may lie between it and a packed stream.
    if (depth > 4) return fail_with(corrupt("coder chain"));
    for (std::size_t j = 0; j < folder.packed_streams.size(); ++j) {
      if (folder.packed_streams[j] != in_index) continue;
      const std::uint64_t index = folder.first_pack_stream + j;
      if (index >= pack_sizes.size()) return fail_with(corrupt("pack streams"));
      std::uint64_t offset = kSignatureHeaderSize + pack_pos;
      for (std::uint64_t i = 0; i < index; ++i) offset += pack_sizes[i];
      // The size is compared with what is left after offset, and only once offset is known to lie
      // inside the source, so the subtraction cannot wrap. With a source of 1000 bytes and an
      // offset of 900, a size of 200 fails against 100.
      if (offset > source.size() || pack_sizes[index] > source.size() - offset)
        return fail_with(other("unexpected end of archive data"));
      return std::unique_ptr<Stage>(std::make_unique<PackStage>(source, offset, pack_sizes[index]));
    }
    for (const auto& [bin, bout] : folder.bind_pairs) {
      if (bin != in_index) continue;
      for (std::size_t c = 0; c < folder.coders.size(); ++c) {
        if (first_out[c] != bout) continue;
        const Coder& coder = folder.coders[c];
        if (coder.num_in != 1 || coder.num_out != 1 || bout >= folder.unpack_sizes.size())
          return fail_with(other("unsupported form of BCJ2 streams"));
        const std::uint64_t size = folder.unpack_sizes[bout];
        KES_S_ASSIGN(up, stage_for(first_in[c], depth + 1));
        if (coder.id == kIdCopy)
          return std::unique_ptr<Stage>(std::make_unique<CopyStage>(std::move(up), size));
        if (coder.id == kIdBzip2)
          return std::unique_ptr<Stage>(std::make_unique<Bzip2Stage>(std::move(up), size));
        if (coder.id == kIdDeflate)
          return std::unique_ptr<Stage>(std::make_unique<InflateStage>(std::move(up), size));
        if (coder.id == kIdZstd)
          return std::unique_ptr<Stage>(std::make_unique<ZstdStage>(std::move(up), size));
        if (coder.id == kIdPpmd)
          return PpmdStage::make(std::move(up), coder.props, input_size(first_in[c]), size);
        if (coder.id == kIdLzma || coder.id == kIdLzma2) {
          KES_S_ASSIGN(filter,
                       lzma_filter_of(coder.id == kIdLzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1,
                                      coder.props, options, size));
          return XzStage::make(std::move(up), {filter}, size);
        }
        return fail_with(other("不支持的压缩方法 " + method_name(coder.id)));
      }
    }
    return fail_with(corrupt("coder chain"));
  };
  std::array<std::unique_ptr<Stage>, 4> inputs;
  // BCJ2's inputs are consecutive in streams in a fixed order, main, call, jump and range coder,
  // which is the order the Bcj2Stage constructor takes them in.
  for (std::uint64_t k = 0; k < 4; ++k) {
    KES_S_ASSIGN(stage, stage_for(first_in[*main] + k, 0));
    inputs[k] = std::move(stage);
  }
  std::unique_ptr<Stage> stage =
      std::make_unique<Bcj2Stage>(std::move(inputs[0]), std::move(inputs[1]), std::move(inputs[2]),
                                  std::move(inputs[3]), folder.unpack_sizes[first_out[*main]]);
  return std::unique_ptr<FolderReader>(
      std::make_unique<FolderStream>(std::move(stage), std::move(options), false));
}

}  // namespace

// Opens one folder for reading from its start. The Source is kept by reference and must outlive
// the reader; the folder's description and the pack sizes are used only while the chain is built.
// keys may be null when there is no password, which matters only if the chain has an AES coder.
SResult<std::unique_ptr<FolderReader>> open_folder_of(Source& source, std::uint64_t pack_pos,
                                                      const std::vector<std::uint64_t>& pack_sizes,
                                                      const Folder& folder, KeyCache* keys) {
  if (!folder.uses_aes() && std::any_of(folder.coders.begin(), folder.coders.end(),
                                        [](const Coder& c) { return c.id == kIdBcj2; }))
    return open_bcj2_folder(source, pack_pos, pack_sizes, folder);
  // The linear chain from the main out stream back to the packed stream.
  std::vector<std::uint64_t> first_in(folder.coders.size());
  std::vector<std::uint64_t> first_out(folder.coders.size());
  std::uint64_t in = 0, out = 0;
  for (std::size_t i = 0; i < folder.coders.size(); ++i) {
    if (folder.coders[i].num_in != 1 || folder.coders[i].num_out != 1)
      return fail_with(other("unsupported 7z coder " + hex_id(folder.coders[i].id)));
    // With one in and one out stream per coder, a stream's index is also its coder's index. The
    // walk below relies on that when it takes the out index of a bind pair as the next coder.
    first_in[i] = in++;
    first_out[i] = out++;
  }
  if (folder.packed_streams.size() != 1) return fail_with(other("unsupported 7z coder layout"));
  std::optional<std::size_t> current;
  // The main coder is the one whose output no bind pair passes on. Should there be two, the last
  // is taken and the other is missing from the chain, which the comparison of sizes after the walk
  // refuses.
  for (std::size_t i = 0; i < folder.coders.size(); ++i) {
    const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                   [&](const auto& p) { return p.second == first_out[i]; });
    if (!bound) current = i;
  }
  if (!current) return fail_with(corrupt("no main stream"));
  std::vector<std::size_t> chain;  // main coder first
  while (current) {
    // Bind pairs that form a loop would keep the walk going for ever; a chain longer than the
    // number of coders proves one.
    if (chain.size() > folder.coders.size()) return fail_with(corrupt("coder loop"));
    chain.push_back(*current);
    const std::uint64_t in_index = first_in[*current];
    current.reset();
    for (const auto& [bin, bout] : folder.bind_pairs)
      if (bin == in_index) current = static_cast<std::size_t>(bout);
    if (!current && in_index != folder.packed_streams[0]) return fail_with(corrupt("coder chain"));
  }
  if (chain.size() != folder.coders.size()) return fail_with(corrupt("coder chain"));
  // The walk ran from the unpacked side, the stages are built from the packed side. For AES, LZMA
  // and BCJ it found BCJ, LZMA, AES, and wrapping in that order would decode backwards.
  std::reverse(chain.begin(), chain.end());  // packed side first

  if (folder.first_pack_stream >= pack_sizes.size()) return fail_with(corrupt("pack streams"));
  std::uint64_t offset = kSignatureHeaderSize + pack_pos;
  for (std::uint64_t i = 0; i < folder.first_pack_stream; ++i) offset += pack_sizes[i];
  if (offset > source.size() || pack_sizes[folder.first_pack_stream] > source.size() - offset)
    return fail_with(other("unexpected end of archive data"));
  std::unique_ptr<Stage> stage =
      std::make_unique<PackStage>(source, offset, pack_sizes[folder.first_pack_stream]);

  FilterOptions options;
  bool encrypted = false;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const Coder& coder = folder.coders[chain[k]];
    const std::uint64_t size = folder.unpack_sizes[first_out[chain[k]]];
    if (coder.id == kIdAes) {
      // The error has its own kind, so a caller can tell a missing password from a wrong one,
      // which FolderStream reports.
      if (!keys) return fail_with(Error{ErrorKind::NeedPassword, "password required"});
      KES_S_ASSIGN(props, parse_aes_props(coder.props));
      stage = std::make_unique<AesStage>(std::move(stage), keys->get(props), props.iv, size);
      encrypted = true;
    } else if (coder.id == kIdLzma || coder.id == kIdLzma2) {
      const bool lzma2 = coder.id == kIdLzma2;
      // Branch and delta filters right after LZMA run inside the same liblzma decoder.
      std::vector<lzma_filter> filters;
      std::size_t last = k;
      while (last + 1 < chain.size() && branch_filter(folder.coders[chain[last + 1]].id)) ++last;
      // liblzma lists filters in encoding order, the compressor last, so the run is added
      // backwards: LZMA, BCJ, Delta in the chain becomes Delta, BCJ, LZMA. The stage's size is
      // that of the last filter in the run, since the outputs in between never leave liblzma.
      for (std::size_t j = last; j > k; --j) {
        const Coder& branch = folder.coders[chain[j]];
        KES_S_ASSIGN(
            f, lzma_filter_of(*branch_filter(branch.id), branch.props, options, std::nullopt));
        filters.push_back(f);
      }
      KES_S_ASSIGN(main, lzma_filter_of(lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, coder.props,
                                        options, size));
      filters.push_back(main);
      KES_S_ASSIGN(xz, XzStage::make(std::move(stage), std::move(filters),
                                     folder.unpack_sizes[first_out[chain[last]]]));
      stage = std::move(xz);
      // The coders up to last are already inside this stage; the loop's own step then moves on to
      // the first one after them.
      k = last;
    } else if (branch_filter(coder.id)) {
      // Filters over stored, BZip2 or Deflate data (or a second filter run).
      std::vector<lzma_filter> filters;
      std::size_t last = k;
      while (last + 1 < chain.size() && branch_filter(folder.coders[chain[last + 1]].id)) ++last;
      // Unlike the LZMA case this run includes k, which is a filter itself. The decrement inside
      // the condition makes j go from last down to k: for k = 1 and last = 2 it takes 2, then 1.
      for (std::size_t j = last + 1; j-- > k;) {
        const Coder& branch = folder.coders[chain[j]];
        KES_S_ASSIGN(
            f, lzma_filter_of(*branch_filter(branch.id), branch.props, options, std::nullopt));
        filters.push_back(f);
      }
      // liblzma does not accept a chain that ends in a branch or delta filter, so an LZMA2 coder
      // is put last to read what StoredLzma2Stage writes. Property byte 0 means a 4 KiB
      // dictionary, the smallest, and it suffices because stored chunks never refer back to
      // earlier data.
      const Bytes smallest_dictionary = {0};
      KES_S_ASSIGN(lzma2,
                   lzma_filter_of(LZMA_FILTER_LZMA2, smallest_dictionary, options, std::nullopt));
      filters.push_back(lzma2);
      KES_S_ASSIGN(xz,
                   XzStage::make(std::make_unique<StoredLzma2Stage>(std::move(stage)),
                                 std::move(filters), folder.unpack_sizes[first_out[chain[last]]]));
      stage = std::move(xz);
      k = last;
    } else if (coder.id == kIdPpmd) {
      // Its input: the packed stream, or what the coder before it puts out.
      const std::uint64_t packed = k == 0 ? pack_sizes[folder.first_pack_stream]
                                          : folder.unpack_sizes[first_out[chain[k - 1]]];
      // The packed size must be the exact length of the input, because the archive built for
      // libarchive places its header right behind that many bytes.
      KES_S_ASSIGN(ppmd, PpmdStage::make(std::move(stage), coder.props, packed, size));
      stage = std::move(ppmd);
    } else if (coder.id == kIdZstd) {
      stage = std::make_unique<ZstdStage>(std::move(stage), size);
    } else if (coder.id == kIdBzip2) {
      stage = std::make_unique<Bzip2Stage>(std::move(stage), size);
    } else if (coder.id == kIdDeflate) {
      stage = std::make_unique<InflateStage>(std::move(stage), size);
    } else if (coder.id == kIdCopy) {
      stage = std::make_unique<CopyStage>(std::move(stage), size);
    } else {
      return fail_with(other("unsupported 7z coder " + hex_id(coder.id)));
    }
  }
  // The options move into the reader along with the stages, and the encrypted flag decides how it
  // reports the errors that come up from them.
  return std::unique_ptr<FolderReader>(
      std::make_unique<FolderStream>(std::move(stage), std::move(options), encrypted));
}

}  // namespace kes::archive::sevenz
