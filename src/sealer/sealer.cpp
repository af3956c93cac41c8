/*
 * Seals byte strings with AES-256-GCM under one key kept in a file, and opens them again. The text
 * calls wrap the byte calls: seal_text swaps the marker for a prefix and Base64, and unseal_text
 * reverses that before calling unseal. Sealer holds just the key path, so the key is read from
 * disk on each call, and a replaced key file takes effect at the next one. Sealing may create a
 * missing key file; unsealing needs an existing one. Failures travel back as error results, from
 * the file helpers through load_key to the public methods.
 */
#include "sealer/sealer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "util/base64.h"
#include "util/random.h"

namespace kes::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Marks the byte form; it is also bound into the tag so that a value cannot be moved between
// formats without detection.
constexpr std::array<std::uint8_t, 4> kMarker = {'K', 'S', 'L', '1'};

using Key = std::array<std::uint8_t, kKeySize>;

enum class KeyUse { CreateIfMissing, MustExist };

// Takes the code as an argument so that a caller can save errno before another system call
// overwrites it, as create_key does after link().
std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Sole owner of a descriptor, closed on every return path. Copying is disabled because two owners
// would close the same number twice. A negative value means nothing is owned, so a failed open()
// can be wrapped before it is checked.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands ownership to the caller and leaves -1 behind, so the destructor does not close the
  // descriptor a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Accepts a file of exactly 32 bytes. The loop gathers short reads until end of file or a full
// 33-byte buffer: a 31-byte file stops at 31 and a longer one at 33, and both are refused.
Result<Key> read_key(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail("seal key " + path.string() + ": " + errno_text(errno));
  }
  // One byte more than a key, so that an overlong file is told apart from a valid one.
  std::array<std::uint8_t, kKeySize + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("seal key " + path.string() + ": " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeySize) return fail("seal key " + path.string() + ": not a key file");
  Key key{};
  std::memcpy(key.data(), buffer.data(), kKeySize);
  return key;
}

// write() may take fewer bytes than asked, so the pointer and the remaining size advance by what
// was accepted. An interrupted call is repeated with nothing advanced.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> random_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) return fail("seal: no random bytes");
  return {};
}

// The key is written to a private temporary file and then linked into place: link() refuses an
// existing target like O_EXCL does, and a concurrent reader never sees a half-written key.
Result<Key> create_key(const fs::path& path) {
  const fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !fs::exists(folder, ec)) {
    // Errors from creating the parents are not examined here: if a parent is still absent, the
    // mkdir() below fails and reports it. Only the last folder gets mode 0700, and EEXIST is
    // accepted because another process may create it after the check.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("seal key folder " + folder.string() + ": " + errno_text(errno));
    }
  }
  Key key{};
  KES_TRY(random_bytes(key.data(), key.size()));
  // The temporary file sits beside the target because a hard link cannot cross file systems. The
  // random suffix keeps processes creating a key at the same time apart.
  const fs::path temp = fs::path(path).concat(".tmp-" + random_hex(8));
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail("seal key " + temp.string() + ": " + errno_text(errno));
  auto written = write_all(fd.get(), key.data(), key.size());
  // Flushed before the link is made, so the final name is not given to key bytes that are still
  // only in memory.
  if (written && ::fsync(fd.get()) != 0) written = fail(errno_text(errno));
  ::close(fd.release());
  if (!written) {
    ::unlink(temp.c_str());
    return fail("seal key " + temp.string() + ": " + written.error());
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, since the unlink() that follows may change errno.
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    // The key generated here is dropped in favour of the one already in place; returning it would
    // seal data that the stored key cannot open.
    if (link_error == EEXIST) return read_key(path);  // another process created it first
    return fail("seal key " + path.string() + ": " + errno_text(link_error));
  }
  return key;
}

// Creates a key only when the path is reported as nonexistent. Any other access failure, such as a
// folder that may not be searched, goes to read_key and comes back as an error instead of leading
// to a new key.
Result<Key> load_key(const fs::path& path, KeyUse use) {
  if (use == KeyUse::CreateIfMissing && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return create_key(path);
  }
  return read_key(path);
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Lays out marker, nonce, ciphertext and tag in one buffer. GCM ciphertext is as long as its
// plaintext, so 5 bytes give 4 + 12 + 5 + 16 = 37, with the nonce at offset 4, the ciphertext at
// 16 and the tag at 21.
Result<std::vector<std::uint8_t>> encrypt(const Key& key, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(kMarker.size() + kNonceSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kMarker.data(), kMarker.size());
  std::uint8_t* nonce = out.data() + kMarker.size();
  std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t* tag = cipher + plain.size();
  // Drawn anew for each value: repeating a nonce under the same key breaks GCM's secrecy and its
  // tag.
  KES_TRY(random_bytes(nonce, kNonceSize));

  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: key and nonce, then the marker as authenticated data (a null output means
  // nothing is encrypted), then the plaintext, and the tag only after the final call. The nonce
  // length is not set because 12 bytes is the GCM default.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMarker.data(), kMarker.size()) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return fail("seal: encryption failed");
  }
  return out;
}

Result<std::vector<std::uint8_t>> decrypt(const Key& key, std::span<const std::uint8_t> sealed) {
  // Also guards the subtraction below: with fewer than 32 bytes the unsigned ciphertext size would
  // wrap round.
  if (!Sealer::is_sealed(sealed)) return fail("sealed value is damaged");
  const std::uint8_t* nonce = sealed.data() + kMarker.size();
  const std::uint8_t* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = sealed.size() - kMarker.size() - kNonceSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipher_size, kTagSize);

  std::vector<std::uint8_t> plain(cipher_size);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The final call compares the tag, so the tag must be set before it. Until it succeeds the bytes
  // in plain are unverified, which is why every failure returns an error and none of them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMarker.data(), kMarker.size()) != 1 ||
      (cipher_size > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher,
                                            static_cast<int>(cipher_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &len) != 1) {
    return fail("sealed value is damaged or was sealed under another key");
  }
  return plain;
}

}  // namespace

// An empty HOME counts as unset; the user database is asked next, and the current folder is the
// last resort.
fs::path Sealer::default_key_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* entry = ::getpwuid(::getuid());
      home = entry ? entry->pw_dir : nullptr;
    }
    base = fs::path(home ? home : ".") / ".config";
  }
  return base / "com.kesoft.kes" / "seal.key";
}

Sealer::Sealer(fs::path key_path) : key_path_(std::move(key_path)) {}

// Tests the form only, not the key or the tag. The length is checked first so that memcmp stays
// within the data; sealing an empty value gives the minimum, 32 bytes.
bool Sealer::is_sealed(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMarker.size() + kNonceSize + kTagSize &&
         std::memcmp(bytes.data(), kMarker.data(), kMarker.size()) == 0;
}

Result<std::vector<std::uint8_t>> Sealer::seal(std::span<const std::uint8_t> plain) const {
  auto key = load_key(key_path_, KeyUse::CreateIfMissing);
  if (!key) return fail(std::move(key).error());
  return encrypt(*key, plain);
}

Result<std::vector<std::uint8_t>> Sealer::unseal(std::span<const std::uint8_t> sealed) const {
  if (!is_sealed(sealed)) return fail("sealed value is damaged");
  // Unsealing never makes a key: without the original key the data cannot be read anyway.
  auto key = load_key(key_path_, KeyUse::MustExist);
  if (!key) return fail(std::move(key).error());
  return decrypt(*key, sealed);
}

bool Sealer::is_sealed_text(std::string_view text) {
  return text.starts_with(kSealedTextPrefix);
}

Result<std::string> Sealer::seal_text(std::string_view plain) const {
  auto sealed = seal(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  if (!sealed) return fail(std::move(sealed).error());
  // The marker is left out because the text prefix takes over its role; unseal_text must put the
  // same four bytes back.
  return std::string(kSealedTextPrefix) +
         base64::encode(std::span<const std::uint8_t>(*sealed).subspan(kMarker.size()));
}

Result<std::string> Sealer::unseal_text(std::string_view text) const {
  if (!is_sealed_text(text)) return fail("not a sealed value");
  auto body = base64::decode(text.substr(kSealedTextPrefix.size()));
  if (!body) return fail("sealed value is damaged");
  // Restores the byte form that unseal expects. A body that is too short is then caught by its
  // length check.
  std::vector<std::uint8_t> sealed(kMarker.begin(), kMarker.end());
  sealed.insert(sealed.end(), body->begin(), body->end());
  auto plain = unseal(sealed);
  if (!plain) return fail(std::move(plain).error());
  return std::string(plain->begin(), plain->end());
}

}  // namespace kes::platform
