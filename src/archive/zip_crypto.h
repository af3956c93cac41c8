// WinZip AES as both directions of the zip code use it: the counter-mode stream (encrypting and
// decrypting are the same XOR).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kes::archive::zipdir {

// WinZip AES: AES in counter mode, the little-endian counter starting at 1.
class AesCtr {
 public:
  bool init(std::span<const std::uint8_t> key) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, key.data(), nullptr) != 1)
      return false;
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    return true;
  }
  void apply(std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used_ == 16) refill();
      data[i] ^= stream_[used_++];
    }
  }

 private:
  void refill() {
    std::array<std::uint8_t, 16> block{};
    ++counter_;
    for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    int written = 0;
    EVP_EncryptUpdate(ctx_.get(), stream_.data(), &written, block.data(), 16);
    used_ = 0;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_{EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free};
  std::array<std::uint8_t, 16> stream_{};
  std::size_t used_ = 16;
  std::uint64_t counter_ = 0;
};

}  // namespace kes::archive::zipdir
