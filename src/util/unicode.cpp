/*
 * Checks, repairs, trims and lower-cases UTF-8 text. Validation, fault finding, repair and
 * trimming share one scanner, sequence_at, whose signed result says both whether a sequence is
 * valid and how far to advance, so they agree on where a fault begins and ends. Lower-casing
 * handles ASCII by itself and sends other text through ICU as UTF-16, after repairing it if
 * needed.
 */
#include "util/unicode.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kes {
namespace {

// Length of the valid UTF-8 sequence at bytes[i], or minus the length of the maximal invalid
// sequence there.
int sequence_at(std::string_view bytes, std::size_t i, bool* incomplete = nullptr) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t b = byte(i);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // Only the second byte has a range that depends on the first. The limits below shut out overlong
  // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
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
    // Running out of bytes is told apart from a wrong byte: E2 82 at the end gives -2 and sets
    // incomplete.
    if (i + len >= bytes.size()) {
      if (incomplete) *incomplete = true;
      return -len;
    }
    const std::uint8_t c = byte(i + len);
    // The offending byte is not counted, so it is examined again as a possible start: E2 82 41
    // gives -2, and 41 is then read as a letter.
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return -len;
    ++len;
  }
  return len;
}

// Needs a length that sequence_at reported as valid, as nothing is checked here. The mask strips
// the length bits of the first byte, then each further byte adds six bits: E2 82 AC gives 2, 0x82,
// then 0x20AC.
char32_t decode(std::string_view bytes, std::size_t i, int len) {
  const auto b = static_cast<std::uint8_t>(bytes[i]);
  if (len == 1) return b;
  char32_t c = b & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
  return c;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of most texts, are passed over eight bytes at a time.
    std::uint64_t eight;
    // The size test comes first so that memcpy stays inside the text. Copying avoids an unaligned
    // read, and byte order is irrelevant because the mask is the same in each byte.
    if (i + 8 <= bytes.size() &&
        (std::memcpy(&eight, bytes.data() + i, 8), eight & kHighBits) == 0) {
      i += 8;
      continue;
    }
    const int n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    bool incomplete = false;
    const int n = sequence_at(bytes, i, &incomplete);
    if (n < 0) return Utf8Fault{i, static_cast<std::size_t>(-n), incomplete};
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const int n = sequence_at(text, 0);
    if (n < 0 || !is_white_space(decode(text, 0, n))) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  while (!text.empty()) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to a possible first byte. For a text ending in E3 80 80
    // (U+3000), start stops at E3 and the three bytes go together.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const int n = sequence_at(text, start);
    // The sequence must reach exactly to the end. In 61 A0 the step back lands on 61, whose length
    // 1 leaves the stray A0 uncovered, so trimming stops.
    if (n < 0 || start + static_cast<std::size_t>(n) != text.size() ||
        !is_white_space(decode(text, start, n))) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    // The root locale lowers ASCII letters and nothing else in this range.
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return out;
  }
  // ICU's conversion reports an error on malformed UTF-8, so faults are replaced first. The later
  // failure exits return this repaired text with its case unchanged.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 text never needs more UTF-16 units than it has bytes.
  std::vector<UChar> utf16(valid.size());
  int32_t utf16_length = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;

  std::vector<UChar> lower(static_cast<std::size_t>(utf16_length) + 16);
  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                      utf16.data(), utf16_length, "", &status);
  // Lower-casing can lengthen the text beyond the 16 spare units. ICU then reports the length it
  // needs, so one retry with that size is enough.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_length));
    status = U_ZERO_ERROR;
    lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                utf16_length, "", &status);
  }
  // A result that fills the buffer exactly only gives a missing-terminator warning, which
  // U_FAILURE does not count; the explicit lengths make a terminator unnecessary.
  if (U_FAILURE(status)) return valid;

  // Each UTF-16 unit becomes at most three UTF-8 bytes.
  std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace kes
