// The room's keys and the sealing of everything that travels: the admission key from the room
// password (Argon2id), the join proof and the per-admission wrap key (HMAC-SHA256), and AES-256-GCM
// seals of 12-byte nonce, ciphertext and 16-byte tag. Stateless; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kes::mod_huddle {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace crypto {

// The 16 bytes appended to a challenge when the wrap key is derived; hub and peer share them.
inline constexpr std::string_view kWrapKeyLabel = "huddle-wrap-key1";

Key random_key();
// `size` bytes from the secure generator (salts, challenges).
Bytes random_bytes(std::size_t size);
// Argon2id v0x13, 32768 KiB, 2 passes, 1 lane, 32 bytes. "准入钥派生失败: {}" on failure.
Result<Key> derive_admission_key(std::string_view password, ByteView salt);
Key hmac_sha256(const Key& key, ByteView message);
// Constant-time; a proof of any length but 32 is false.
bool verify_proof(const Key& key, ByteView message, ByteView proof);
Key derive_wrap_key(const Key& admission_key, ByteView challenge);
// What a seal adds to the plaintext: the 12-byte nonce before it and the 16-byte tag after it.
inline constexpr std::size_t kSealOverhead = 12 + 16;
// Nonce, ciphertext, tag. "加密失败: {}" on failure.
Result<Bytes> encrypt(const Key& key, ByteView plain);
// The same seal written into `out`, which holds exactly plain.size() + kSealOverhead bytes.
Result<void> seal_into(const Key& key, ByteView plain, std::span<std::uint8_t> out);
// "密文载荷过短" or "解密失败（密钥不符或载荷被篡改）".
Result<Bytes> decrypt(const Key& key, ByteView sealed);
// The same opening into `out` (resized to the plaintext; its storage is reused).
Result<void> open_into(const Key& key, ByteView sealed, Bytes& out);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView bytes);

// SHA-256 of bytes that arrive piece by piece (file transfers digest as they go).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(ByteView bytes);
  // 64 lower-case hexadecimal digits of everything given; the stream starts afresh.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace crypto

// A byte string as a key when it has exactly 32 bytes.
std::optional<Key> key_from(ByteView bytes);

}  // namespace kes::mod_huddle
