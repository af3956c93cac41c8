/*
 * Writes a 7z archive front to back on one descriptor. Writer::create reserves the start block,
 * add_file feeds file bytes through one shared LZMA2 encoder and, with a password, AES, and
 * finish() appends the compressed header plus a small block describing it, then fills in the start
 * block. A password and the expected total must be given before the first file data, because the
 * encoder reads them once when it starts. packed_size_ follows the bytes written after the start
 * block, and the offsets in the headers come from it. one_coder_archive builds just the two header
 * pieces for a single ready-made stream.
 */
#include <fcntl.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "archive/sevenz_internal.h"

namespace kes::archive::sevenz {

// ---- writing ----

namespace {

// Appends header fields to a growing buffer. Nested blocks whose length must come first are built
// in a second HeaderWriter and then copied in.
class HeaderWriter {
 public:
  void byte(std::uint8_t b) { out.push_back(b); }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  // Variable-length integer: the leading one bits of the first byte tell how many bytes follow,
  // its remaining bits hold the highest part of the value, and the rest follows lowest byte first.
  // 0x1234 does not fit in 7 bits but does in 14, so one byte follows: first is 0x80 | 0x12, and
  // the output is 92 34. A value of 2^56 or more gets 0xFF and eight full bytes.
  void number(std::uint64_t value) {
    std::uint8_t first = 0;
    std::uint8_t mask = 0x80;
    int i = 0;
    for (; i < 8; ++i) {
      if (value < (1ull << (7 * (i + 1)))) {
        first |= static_cast<std::uint8_t>(value >> (8 * i));
        break;
      }
      first |= mask;
      mask >>= 1;
    }
    byte(first);
    for (; i > 0; --i) {
      byte(static_cast<std::uint8_t>(value));
      value >>= 8;
    }
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Packs flags with the first one in the highest bit and pads the last byte with zeros: true,
  // false, true becomes 0xA0. An empty vector writes nothing.
  void bits(const std::vector<bool>& v) {
    std::uint8_t current = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i]) current |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      if (i % 8 == 7) {
        byte(current);
        current = 0;
      }
    }
    if (v.size() % 8 != 0) byte(current);
  }
  Bytes out;
};

struct CoderSpec {
  Bytes id;
  Bytes props;
};

// One folder written as a linear chain, packed side first; sizes are each coder's output.
void write_folder(HeaderWriter& h, const std::vector<CoderSpec>& chain) {
  h.number(chain.size());
  for (const auto& coder : chain) {
    // The low bits hold the length of the id, and 0x20 says that properties follow. No other flag
    // is set, so each coder has one input and one output.
    h.byte(static_cast<std::uint8_t>(coder.id.size() | (coder.props.empty() ? 0 : 0x20)));
    h.bytes(coder.id);
    if (!coder.props.empty()) {
      h.number(coder.props.size());
      h.bytes(coder.props);
    }
  }
  // Coder k takes coder k-1's output.
  for (std::size_t k = 1; k < chain.size(); ++k) {
    h.number(k);
    h.number(k - 1);
  }
}

// Describes one packed stream decoded by one folder. sizes needs one value per coder in chain
// order, since no count is written for a reader to check. The enclosing block is left open: the
// caller adds whatever follows and its closing kEnd.
void write_streams(HeaderWriter& h, std::uint64_t pack_pos, std::uint64_t pack_size,
                   const std::vector<CoderSpec>& chain, const std::vector<std::uint64_t>& sizes,
                   std::optional<std::uint32_t> folder_crc) {
  h.byte(kPackInfo);
  h.number(pack_pos);
  h.number(1);
  h.byte(kSize);
  h.number(pack_size);
  h.byte(kEnd);
  h.byte(kUnPackInfo);
  h.byte(kFolder);
  h.number(1);
  // Zero says the folder definition follows inline rather than in an external stream.
  h.byte(0);
  write_folder(h, chain);
  h.byte(kCodersUnPackSize);
  for (auto s : sizes) h.number(s);
  if (folder_crc) {
    h.byte(kCRC);
    // One means the checksum is defined for all folders, so no bit vector follows.
    h.byte(1);
    h.u32(*folder_crc);
  }
  h.byte(kEnd);
}

// next_offset counts from the end of this block, not from the start of the file. The first
// checksum covers the 20 bytes of offset, size and header checksum, so these are built in tail
// before they can be summed. An empty next gives a size and checksum of zero, the form of an
// archive without entries.
Bytes signature_header(std::uint64_t next_offset, const Bytes& next) {
  HeaderWriter start;
  start.bytes(kSignature);
  start.byte(0);
  start.byte(4);
  HeaderWriter tail;
  tail.u64(next_offset);
  tail.u64(next.size());
  tail.u32(next.empty() ? 0 : crc32_of(next));
  start.u32(crc32_of(tail.out));
  start.bytes(tail.out);
  return start.out;
}

// write() may take only part of the data, so the loop moves on by what was accepted and repeats a
// call broken off by a signal. A size of zero succeeds without a call.
SResult<void> write_fd(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(
          Error{ErrorKind::Io, std::error_code(errno, std::generic_category()).message()});
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// AES-256 in CBC mode over data that arrives in pieces of any length. Between calls pending_ holds
// fewer than 16 bytes. The context is owned here, hence no copying.
class AesEncryptor {
 public:
  AesEncryptor(const Key& key, const std::array<std::uint8_t, 16>& iv)
      : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // OpenSSL's own padding would add bytes that the format does not use; finish() fills the last
    // block with zeros instead.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesEncryptor() { EVP_CIPHER_CTX_free(ctx_); }
  AesEncryptor(const AesEncryptor&) = delete;
  AesEncryptor& operator=(const AesEncryptor&) = delete;
  // Encrypts whole blocks; the rest waits for more or for the zero padding of finish().
  Bytes update(std::span<const std::uint8_t> plain) {
    pending_.insert(pending_.end(), plain.begin(), plain.end());
    // With 20 bytes waiting, 16 are encrypted now and 4 stay for the next call.
    const std::size_t whole = pending_.size() - pending_.size() % 16;
    Bytes out(whole);
    int n = 0;
    if (whole > 0)
      EVP_EncryptUpdate(ctx_, out.data(), &n, pending_.data(), static_cast<int>(whole));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Pads only when a partial block is left, so data that is a multiple of 16 long gains nothing.
  // The reader drops the zeros because the header stores the AES coder's output size without them.
  Bytes finish() {
    if (pending_.empty()) return {};
    pending_.resize(16, 0);
    return update({});
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  Bytes pending_;
};

struct Secret {
  std::string password;  // UTF-16LE
  unsigned power = kWriteAesPower;
  Bytes salt;
  Key key{};
};

// Coder properties a reader needs to derive the key again. The low six bits of the first byte are
// the power and the top two say that salt and IV are present: power 19 gives 0xD3. The second byte
// holds both lengths less one, so 16 and 16 give 0xFF. The salt must therefore have 1 to 16 bytes.
Bytes aes_props(const Secret& secret, const std::array<std::uint8_t, 16>& iv) {
  Bytes props;
  props.push_back(static_cast<std::uint8_t>(secret.power | 0xC0));
  props.push_back(static_cast<std::uint8_t>(((secret.salt.size() - 1) << 4) | (iv.size() - 1)));
  props.insert(props.end(), secret.salt.begin(), secret.salt.end());
  props.insert(props.end(), iv.begin(), iv.end());
  return props;
}

// Data and header are encrypted under the same key, so each takes its own IV; in CBC a shared one
// would turn equal first blocks into equal output.
SResult<std::array<std::uint8_t, 16>> fresh_iv() {
  std::array<std::uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
    return fail_with(other("no secure random bytes"));
  return iv;
}

struct WrittenEntry {
  std::string name;
  bool is_dir = false;
  // False for folders and for files of zero length: neither has a size or checksum in the stream
  // list, only a mark in the empty-stream bits.
  bool has_stream = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  Times times;
  std::uint32_t attributes = 0;
};

class WriterImpl final : public Writer {
 public:
  explicit WriterImpl(int fd) : fd_(fd) {}
  ~WriterImpl() override {
    if (encoder_started_) lzma_end(&strm_);
  }

  // Has to run before the first file data, because start_encoder() looks at secret_ once to decide
  // on encryption while the headers look at it again later. secret_ is replaced only after salt
  // and key are ready, so a failure leaves the earlier state.
  SResult<void> set_password(std::string_view password, unsigned aes_power) override {
    Secret secret;
    secret.password = utf16le_of(password);
    secret.power = aes_power;
    secret.salt.resize(16);
    if (RAND_bytes(secret.salt.data(), 16) != 1) return fail_with(other("no secure random bytes"));
    secret.key = derive_key(secret.power, secret.salt, secret.password);
    secret_ = std::move(secret);
    return {};
  }

  SResult<void> add_dir(const std::string& name) override {
    WrittenEntry entry;
    entry.name = name;
    entry.is_dir = true;
    // 0x10 is the directory attribute, and 0x8000 says that the upper 16 bits carry a Unix mode.
    // Here that gives 0x41ED8010.
    entry.attributes = 0x10 | 0x8000 | (static_cast<std::uint32_t>(S_IFDIR | 0755) << 16);
    entries_.push_back(std::move(entry));
    return {};
  }

  // Appends the file's bytes to the one stream shared by all files, so the order of entries_ must
  // remain the order of the data. Reading starts at the descriptor's current position, and the
  // descriptor is not closed here.
  SResult<void> add_file(const std::string& name, int fd, const Times& times) override {
    WrittenEntry entry;
    entry.name = name;
    entry.times = times;
    entry.attributes = 0x20 | 0x8000 | (static_cast<std::uint32_t>(S_IFREG | 0644) << 16);
    std::array<std::uint8_t, 64 * 1024> buffer{};
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail_with(
            Error{ErrorKind::Io, std::error_code(errno, std::generic_category()).message()});
      if (n == 0) break;
      crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
      KES_S_TRY(compress(std::span(buffer).first(static_cast<std::size_t>(n)), LZMA_RUN));
      entry.size += static_cast<std::uint64_t>(n);
    }
    // An empty file never reaches compress(), so an archive holding only such files and folders
    // never starts the encoder.
    entry.has_stream = entry.size > 0;
    entry.crc = static_cast<std::uint32_t>(crc);
    total_unpacked_ += entry.size;
    entries_.push_back(std::move(entry));
    return {};
  }

  SResult<void> finish() override {
    // Room for the signature header, written last.
    if (encoder_started_) {
      KES_S_TRY(compress({}, LZMA_FINISH));
      // Must follow LZMA_FINISH, which can still hand bytes to aes_; padding earlier would put
      // zeros in the middle of the stream.
      if (aes_) KES_S_TRY(emit_packed(aes_->finish()));
    }
    Bytes header = build_header();
    std::uint64_t next_offset = 0;
    Bytes next;
    if (!entries_.empty()) {
      KES_S_ASSIGN(encoded, encode_header(header));
      // Read after encode_header(), which has added the packed header to packed_size_. The
      // describing block comes right behind it.
      next_offset = packed_size_;
      next = std::move(encoded);
      KES_S_TRY(write_fd(fd_, next.data(), next.size()));
    }
    const Bytes start = signature_header(next_offset, next);
    // Writes at offset 0 whatever the current position, so the descriptor must be seekable and the
    // archive must begin at the start of the file.
    if (::pwrite(fd_, start.data(), start.size(), 0) != static_cast<ssize_t>(start.size()))
      return fail_with(
          Error{ErrorKind::Io, std::error_code(errno, std::generic_category()).message()});
    return {};
  }

  // Moves the write position past the start block, so the packed data begins where the header
  // offsets count from.
  SResult<void> reserve_start() {
    const std::array<std::uint8_t, kSignatureHeaderSize> zeros{};
    return write_fd(fd_, zeros.data(), zeros.size());
  }

 private:
  std::uint64_t expected_bytes_ = 0;
  // Only useful before the encoder starts, since the dictionary size is chosen then.
  void expect_bytes(std::uint64_t total) override { expected_bytes_ = total; }

  SResult<void> start_encoder() {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    // Level 6's match finder with 7-Zip's dictionary for that level, never larger than the data.
    constexpr std::uint32_t kLargest = 64u << 20;
    // Doubles from the preset's 8 MiB until the expected total is covered or 64 MiB is reached: 20
    // MiB of input gives 32 MiB. With no total announced it stays at the preset's size.
    std::uint32_t dict = opt.dict_size;
    while (dict < kLargest && dict < expected_bytes_) dict *= 2;
    opt.dict_size = dict;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_encoder(&strm_, filters) != LZMA_OK)
      return fail_with(other("LZMA2 encoder failed to start"));
    std::uint8_t prop = 0;
    // A raw encoder puts no settings into its output, so the one property byte is kept for the
    // folder description.
    lzma_properties_encode(&filters[0], &prop);
    lzma2_prop_ = prop;
    // From here on the destructor has to release strm_.
    encoder_started_ = true;
    if (secret_) {
      KES_S_ASSIGN(iv, fresh_iv());
      data_iv_ = iv;
      aes_ = std::make_unique<AesEncryptor>(secret_->key, iv);
    }
    return {};
  }

  SResult<void> emit_packed(const Bytes& bytes) {
    KES_S_TRY(write_fd(fd_, bytes.data(), bytes.size()));
    packed_size_ += bytes.size();
    return {};
  }

  // Pushes the input through the encoder, which starts on the first call, and writes what comes
  // out. LZMA_RUN may leave data buffered inside the encoder; LZMA_FINISH drains it.
  SResult<void> compress(std::span<const std::uint8_t> in, lzma_action action) {
    if (!encoder_started_) KES_S_TRY(start_encoder());
    std::array<std::uint8_t, 64 * 1024> out{};
    strm_.next_in = in.data();
    strm_.avail_in = in.size();
    for (;;) {
      strm_.next_out = out.data();
      strm_.avail_out = out.size();
      const lzma_ret ret = lzma_code(&strm_, action);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END)
        return fail_with(other("LZMA2 encoding failed"));
      const std::size_t produced = out.size() - strm_.avail_out;
      // Counted before encryption: this is the AES coder's output size in the header, while
      // packed_size_ includes the padding.
      lzma2_size_ += produced;
      if (produced > 0) {
        if (aes_) {
          KES_S_TRY(emit_packed(aes_->update(std::span(out).first(produced))));
        } else {
          KES_S_TRY(
              emit_packed(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced))));
        }
      }
      if (ret == LZMA_STREAM_END) return {};
      // Room left in the output buffer means the encoder has nothing more to give for now. A full
      // buffer may hide further output, so the loop goes round again.
      if (action == LZMA_RUN && strm_.avail_in == 0 && strm_.avail_out != 0) return {};
    }
  }

  std::vector<CoderSpec> data_chain() const {
    std::vector<CoderSpec> chain;
    // AES goes first because a reader must decrypt before it can decompress.
    if (secret_) chain.push_back({kIdAes, aes_props(*secret_, data_iv_)});
    chain.push_back({kIdLzma2, {lzma2_prop_}});
    return chain;
  }

  // Needs final totals, so it runs after the encoder and the cipher are finished. The stream
  // section is left out when no entry has data.
  Bytes build_header() const {
    HeaderWriter h;
    h.byte(kHeader);
    std::vector<const WrittenEntry*> streams;
    for (const auto& e : entries_)
      if (e.has_stream) streams.push_back(&e);
    if (!streams.empty()) {
      h.byte(kMainStreamsInfo);
      std::vector<std::uint64_t> sizes;
      if (secret_) sizes.push_back(lzma2_size_);
      sizes.push_back(total_unpacked_);
      write_streams(h, 0, packed_size_, data_chain(), sizes, std::nullopt);
      h.byte(kSubStreamsInfo);
      h.byte(kNumUnPackStream);
      h.number(streams.size());
      if (streams.size() > 1) {
        h.byte(kSize);
        // The last size is omitted because a reader gets it from the total: for 10, 20 and 30
        // bytes only 10 and 20 are written, and 60 - 30 gives the rest.
        for (std::size_t i = 0; i + 1 < streams.size(); ++i) h.number(streams[i]->size);
      }
      h.byte(kCRC);
      h.byte(1);
      for (const auto* e : streams) h.u32(e->crc);
      h.byte(kEnd);
      h.byte(kEnd);
    }
    h.byte(kFilesInfo);
    h.number(entries_.size());
    std::vector<bool> empty_stream;
    std::vector<bool> empty_file;
    for (const auto& e : entries_) {
      empty_stream.push_back(!e.has_stream);
      // This vector covers only the entries without a stream and tells empty files from folders. A
      // folder, a file with data and an empty file give empty_stream 1,0,1 and empty_file 0,1.
      if (!e.has_stream) empty_file.push_back(!e.is_dir);
    }
    auto property = [&](std::uint8_t id, const Bytes& data) {
      h.byte(id);
      h.number(data.size());
      h.bytes(data);
    };
    if (std::find(empty_stream.begin(), empty_stream.end(), true) != empty_stream.end()) {
      HeaderWriter p;
      p.bits(empty_stream);
      property(kEmptyStream, p.out);
      if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
        HeaderWriter f;
        f.bits(empty_file);
        property(kEmptyFile, f.out);
      }
    }
    {
      HeaderWriter p;
      p.byte(0);
      for (const auto& e : entries_) {
        const std::string utf16 = utf16le_of(e.name);
        p.bytes(std::span(reinterpret_cast<const std::uint8_t*>(utf16.data()), utf16.size()));
        // Two zero bytes end each UTF-16 name; names carry no length of their own.
        p.byte(0);
        p.byte(0);
      }
      property(kName, p.out);
    }
    // A time of zero counts as not set. If no entry has the time, the property is left out; if
    // only some have it, a bit vector says which ones, and only their values follow in entry
    // order.
    auto times = [&](std::uint8_t id, std::uint64_t Times::*field) {
      std::vector<bool> defined;
      bool any = false;
      for (const auto& e : entries_) {
        defined.push_back(e.times.*field != 0);
        any = any || e.times.*field != 0;
      }
      if (!any) return;
      HeaderWriter p;
      if (std::find(defined.begin(), defined.end(), false) == defined.end()) {
        p.byte(1);
      } else {
        p.byte(0);
        p.bits(defined);
      }
      p.byte(0);
      for (const auto& e : entries_)
        if (e.times.*field != 0) p.u64(e.times.*field);
      property(id, p.out);
    };
    times(kCTime, &Times::ctime);
    times(kATime, &Times::atime);
    times(kMTime, &Times::mtime);
    {
      HeaderWriter p;
      p.byte(1);
      p.byte(0);
      for (const auto& e : entries_) p.u32(e.attributes);
      property(kAttributes, p.out);
    }
    h.byte(kEnd);
    h.byte(kEnd);
    return h.out;
  }

  // The header compressed with LZMA (and encrypted with a password), written after the data;
  // returns the small block that describes it.
  SResult<Bytes> encode_header(const Bytes& header) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    // A dictionary beyond the header's length gains nothing, so its size is used, held between
    // liblzma's minimum and 16 MiB.
    opt.dict_size = std::max<std::uint32_t>(
        LZMA_DICT_SIZE_MIN,
        static_cast<std::uint32_t>(std::min<std::size_t>(header.size(), 1u << 24)));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes props(5);
    lzma_properties_encode(&filters[0], props.data());
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
      return fail_with(other("LZMA encoder failed to start"));
    // The header is encoded in a single call, so the buffer must take the whole output; the extra
    // half and 1024 bytes leave room for data that does not shrink.
    Bytes packed(header.size() + header.size() / 2 + 1024);
    strm.next_in = header.data();
    strm.avail_in = header.size();
    strm.next_out = packed.data();
    strm.avail_out = packed.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const std::size_t lzma_size = packed.size() - strm.avail_out;
    // Released before the result is checked, so the failure path frees the encoder too.
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) return fail_with(other("LZMA encoding of the header failed"));
    packed.resize(lzma_size);

    std::vector<CoderSpec> chain;
    std::vector<std::uint64_t> sizes;
    if (secret_) {
      KES_S_ASSIGN(iv, fresh_iv());
      AesEncryptor aes(secret_->key, iv);
      Bytes cipher = aes.update(packed);
      Bytes last = aes.finish();
      cipher.insert(cipher.end(), last.begin(), last.end());
      packed = std::move(cipher);
      chain.push_back({kIdAes, aes_props(*secret_, iv)});
      // The length before padding, so a reader knows where the LZMA data ends within the decrypted
      // blocks.
      sizes.push_back(lzma_size);
    }
    chain.push_back({kIdLzma, props});
    sizes.push_back(header.size());
    // Taken before emit_packed() moves packed_size_ past the header.
    const std::uint64_t header_pos = packed_size_;
    KES_S_TRY(emit_packed(packed));
    HeaderWriter h;
    h.byte(kEncodedHeader);
    // The checksum is over the plain header, so a reader can verify it after decrypting and
    // decompressing.
    write_streams(h, header_pos, packed.size(), chain, sizes, crc32_of(header));
    h.byte(kEnd);
    return h.out;
  }

  int fd_;
  std::optional<Secret> secret_;
  std::unique_ptr<AesEncryptor> aes_;
  std::array<std::uint8_t, 16> data_iv_{};
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool encoder_started_ = false;
  std::uint8_t lzma2_prop_ = 0;
  std::uint64_t lzma2_size_ = 0;
  std::uint64_t packed_size_ = 0;
  std::uint64_t total_unpacked_ = 0;
  std::vector<WrittenEntry> entries_;
};

}  // namespace

// The writer is handed out only once the start block is reserved. The descriptor remains the
// caller's to close.
SResult<std::unique_ptr<Writer>> Writer::create(int fd) {
  auto writer = std::make_unique<WriterImpl>(fd);
  KES_S_TRY(writer->reserve_start());
  return std::unique_ptr<Writer>(std::move(writer));
}

// Returns the start block and an uncompressed header for one entry. The caller puts exactly
// pack_size bytes of coded data between them, which is why pack_size also serves as the header's
// offset.
OneCoderArchive one_coder_archive(const Bytes& id, const Bytes& props, std::uint64_t pack_size,
                                  std::uint64_t size) {
  HeaderWriter h;
  h.byte(kHeader);
  h.byte(kMainStreamsInfo);
  write_streams(h, 0, pack_size, {{id, props}}, {size}, std::nullopt);
  // libarchive calls a header without this (empty) part damaged.
  h.byte(kSubStreamsInfo);
  h.byte(kEnd);
  h.byte(kEnd);
  h.byte(kFilesInfo);
  h.number(1);
  h.byte(kName);
  h.number(5);  // not external, "p", the terminator
  h.bytes(std::array<std::uint8_t, 5>{0, 'p', 0, 0, 0});
  h.byte(kEnd);
  h.byte(kEnd);
  // Braced initializers are evaluated left to right, so the checksum is taken from h.out before it
  // is moved away.
  return {signature_header(pack_size, h.out), std::move(h.out)};
}

}  // namespace kes::archive::sevenz
