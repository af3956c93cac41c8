/*
 * Turns a room password into keys and proofs, and seals and opens data with AES-256-GCM, on top of
 * OpenSSL and the Argon2 library. Password and salt give the admission key, and an HMAC under that
 * key gives both the join proof and the wrap key. seal_into and open_into do the cipher work,
 * while encrypt and decrypt only add a buffer of their own. Both use a context that belongs to the
 * calling thread, so they need no lock, and each call sets key and nonce anew. Cipher failures
 * come back as text, but a failed random generator ends the process.
 */
#include "mod_huddle/crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace kes::mod_huddle {

// Input of another length is refused, never padded or cut to fit.
std::optional<Key> key_from(ByteView bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

namespace crypto {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kOpenFailed = "解密失败（密钥不符或载荷被篡改）";

// Takes the oldest error off this thread's OpenSSL queue; later ones stay queued.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown cipher error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// RAND_bytes takes an int, so the size must fit one.
void fill_random(std::uint8_t* out, std::size_t size) {
  // Keys and nonces from a generator that cannot be seeded would be unsafe to hand out at all.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) std::abort();
}

}  // namespace

Key random_key() {
  Key key{};
  fill_random(key.data(), key.size());
  return key;
}

Bytes random_bytes(std::size_t size) {
  Bytes out(size);
  // An empty vector may have a null data pointer, so the generator is not called for size 0.
  if (size > 0) fill_random(out.data(), size);
  return out;
}

// The cost numbers are part of the key: change one and the same password and salt no longer give
// the admission key already stored with a room. Argon2 itself refuses a salt shorter than 8 bytes,
// which comes back as a failure.
Result<Key> derive_admission_key(std::string_view password, ByteView salt) {
  Key key{};
  const int rc = argon2id_hash_raw(2, 32768, 1, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return fail(std::string("准入钥派生失败: ") + argon2_error_message(rc));
  return key;
}

// SHA-256 yields 32 bytes, exactly the size of a Key, so the returned length needs no check.
Key hmac_sha256(const Key& key, ByteView message) {
  Key out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       out.data(), &length);
  return out;
}

bool verify_proof(const Key& key, ByteView message, ByteView proof) {
  const Key expected = hmac_sha256(key, message);
  // Must come first, because the comparison reads 32 bytes from both sides. The comparison then
  // takes the same time wherever the bytes differ, so timing does not tell how much of a guess was
  // right.
  if (proof.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

// The label follows the challenge, so a 32-byte challenge gives a 48-byte message. It keeps the
// wrap key different from an HMAC over the challenge alone under the same key.
Key derive_wrap_key(const Key& admission_key, ByteView challenge) {
  Bytes message(challenge.begin(), challenge.end());
  message.insert(message.end(), kWrapKeyLabel.begin(), kWrapKeyLabel.end());
  return hmac_sha256(admission_key, message);
}

namespace {

// The cipher is looked up once (OpenSSL 3 would otherwise fetch it from its provider store on
// every seal) and each thread keeps one context, re-keyed per message: file chunks are sealed
// and opened by the thousand.
const EVP_CIPHER* aes_256_gcm() {
  // Initialised once even if several threads arrive together, and never freed. If the fetch yields
  // nothing, the built-in cipher serves instead.
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : const_cast<EVP_CIPHER*>(EVP_aes_256_gcm());
  }();
  return cipher;
}

// The context is freed when its thread ends. It is null if it could not be allocated, so callers
// check it.
EVP_CIPHER_CTX* thread_cipher() {
  thread_local Cipher ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

}  // namespace

// Five bytes of plaintext need an output of 33: nonce in bytes 0 to 11, ciphertext in 12 to 16,
// tag in 17 to 32. After a failure the output must not be used.
Result<void> seal_into(const Key& key, ByteView plain, std::span<std::uint8_t> out) {
  if (out.size() != plain.size() + kSealOverhead) return fail("加密失败: output size");
  EVP_CIPHER_CTX* ctx = thread_cipher();
  if (!ctx) return fail("加密失败: " + openssl_error_text());
  // Every seal needs a new nonce, since GCM loses its protection when one repeats under the same
  // key. It is written straight into the output, where the cipher reads it as its IV.
  fill_random(out.data(), kNonceSize);
  int length = 0;
  if (EVP_EncryptInit_ex(ctx, aes_256_gcm(), nullptr, key.data(), out.data()) != 1) {
    return fail("加密失败: " + openssl_error_text());
  }
  // EVP takes an int per update: long plaintexts go through in slices.
  std::size_t done = 0;
  // GCM writes as many bytes as it reads, so one offset serves input and output. A plaintext of
  // 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one skips the loop and yields just nonce
  // and tag.
  while (done < plain.size()) {
    const std::size_t slice = std::min<std::size_t>(plain.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx, out.data() + kNonceSize + done, &length, plain.data() + done,
                          static_cast<int>(slice)) != 1) {
      return fail("加密失败: " + openssl_error_text());
    }
    done += slice;
  }
  // The final call adds no ciphertext but completes the tag, which can be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + done, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plain.size()) != 1) {
    return fail("加密失败: " + openssl_error_text());
  }
  return {};
}

Result<Bytes> encrypt(const Key& key, ByteView plain) {
  Bytes out(plain.size() + kSealOverhead);
  auto sealed = seal_into(key, plain, out);
  if (!sealed) return fail(std::move(sealed).error());
  return out;
}

// Plaintext is written to the buffer before the tag is checked, so the caller may use it only
// after success.
Result<void> open_into(const Key& key, ByteView sealed, Bytes& out) {
  if (sealed.size() <= kNonceSize) return fail("密文载荷过短");
  // Up to 12 bytes count as too short, 13 to 27 as a failed opening. 28 bytes is the smallest
  // valid seal, that of an empty plaintext.
  if (sealed.size() < kNonceSize + kTagSize) return fail(std::string(kOpenFailed));
  const std::size_t cipher_size = sealed.size() - kNonceSize - kTagSize;
  EVP_CIPHER_CTX* ctx = thread_cipher();
  if (!ctx) return fail(std::string(kOpenFailed));
  out.resize(cipher_size);
  int length = 0;
  if (EVP_DecryptInit_ex(ctx, aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1) {
    return fail(std::string(kOpenFailed));
  }
  std::size_t done = 0;
  while (done < cipher_size) {
    const std::size_t slice = std::min<std::size_t>(cipher_size - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx, out.data() + done, &length, sealed.data() + kNonceSize + done,
                          static_cast<int>(slice)) != 1) {
      return fail(std::string(kOpenFailed));
    }
    done += slice;
  }
  Key tag_copy{};  // EVP wants a writable tag buffer
  std::copy_n(sealed.data() + kNonceSize + cipher_size, kTagSize, tag_copy.data());
  // The expected tag must be set before the final call, which makes the comparison and fails if
  // key, nonce, ciphertext or tag do not fit together.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + done, &length) != 1) {
    return fail(std::string(kOpenFailed));
  }
  return {};
}

// On failure the local buffer is dropped, so the caller never sees unverified bytes.
Result<Bytes> decrypt(const Key& key, ByteView sealed) {
  Bytes out;
  auto opened = open_into(key, sealed, out);
  if (!opened) return fail(std::move(opened).error());
  return out;
}

namespace {
// The high half of each byte comes first and leading zeros stay: 0x0a becomes "0a".
std::string hex_text(const std::uint8_t* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}
}  // namespace

std::string sha256_hex(ByteView bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return hex_text(digest, sizeof digest);
}

struct Sha256Stream::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  // Without a digest context nothing could be checked: as unsafe to go on as a failed generator.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}
// These are defined here because unique_ptr needs the complete State to destroy it. A stream that
// has been moved from has no state and may only be assigned to or destroyed.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(ByteView bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest, &length);
  // A finished context takes no more data; starting it again lets the same object digest the next
  // input.
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
  return hex_text(digest, length);
}

}  // namespace crypto
}  // namespace kes::mod_huddle
