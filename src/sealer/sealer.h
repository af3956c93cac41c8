// Per-user sealing of secrets kept at rest (huddle room keys and passwords): AES-256-GCM under a
// random key held in a 0600 file outside the data root, so a copied data folder does not carry the
// secrets readable. A missing or wrong key, or damaged data, is an error value: the caller reads
// it as corrupt data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kes::platform {

class Sealer {
 public:
  // $XDG_CONFIG_HOME/com.kesoft.kes/seal.key, else ~/.config/com.kesoft.kes/seal.key.
  static std::filesystem::path default_key_path();

  explicit Sealer(std::filesystem::path key_path = default_key_path());

  // Byte form (files such as a room's transport key): a marker, the nonce, the ciphertext and the
  // tag. Sealing creates the key file on first use.
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plain) const;
  Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> sealed) const;
  static bool is_sealed(std::span<const std::uint8_t> bytes);

  // Text form (values inside JSON files): kSealedTextPrefix followed by the sealed bytes, without
  // their marker, in standard Base64.
  Result<std::string> seal_text(std::string_view plain) const;
  Result<std::string> unseal_text(std::string_view text) const;
  static bool is_sealed_text(std::string_view text);

  const std::filesystem::path& key_path() const { return key_path_; }

 private:
  std::filesystem::path key_path_;
};

inline constexpr std::string_view kSealedTextPrefix = "sealed:v1:";

}  // namespace kes::platform
