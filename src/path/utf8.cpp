/*
 * Walks bytes one UTF-8 sequence at a time. A shared scanner gives a positive length for a valid
 * sequence and a negative one for a broken start; the check stops at the first negative, while the
 * repair writes one U+FFFD and steps over that many bytes.
 */
#include "path/utf8.h"

#include <cstdint>

namespace kes::path {
namespace {

// Length of the valid UTF-8 sequence at bytes[i], or the length of the maximal invalid prefix
// there as a negative number.
int sequence_at(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t b = byte(i);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // Narrowed below for four lead bytes: E0 and F0 would otherwise admit overlong forms, ED
  // surrogates, and F4 code points above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= bytes.size()) return -len;
    const std::uint8_t c = byte(i + len);
    // The offending byte is not counted: E2 82 41 gives -2, so lossy_utf8 writes one U+FFFD and
    // keeps the 'A'.
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return -len;
    ++len;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace kes::path
