/*
 * Draws bytes from OpenSSL's generator and formats them as hexadecimal text, with secure_random as
 * the single source for both text functions.
 */
#include "util/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kes {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint8_t byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace

void secure_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; larger requests go in pieces.
  constexpr std::size_t kChunk = 1 << 20;
  // A request of 2.5 MiB takes three calls, the last for 512 KiB; an empty span makes none.
  for (std::size_t done = 0; done < out.size(); done += kChunk) {
    const std::size_t n = std::min(kChunk, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      std::fputs("secure_random: the random generator failed\n", stderr);
      std::abort();
    }
  }
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  secure_random(b);
  // The version and variant bits overwrite random ones, leaving 122 random bits: 0x3C becomes 0x4C
  // here, and 0xFF becomes 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    append_hex(out, b[i]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  secure_random(b);
  std::string out;
  out.reserve(bytes * 2);
  for (auto byte : b) append_hex(out, byte);
  // Wipes the raw bytes in a way the compiler will not drop as a dead store.
  OPENSSL_cleanse(b.data(), b.size());
  return out;
}

}  // namespace kes
