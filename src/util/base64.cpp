/*
 * Converts between bytes and Base64 text, three bytes to four symbols, with both directions
 * sharing one alphabet. Encoding sizes its output up front and fills it in place, padding a short
 * last group. Decoding checks symbols, length and padding before it allocates, so its main loop
 * can look symbols up without tests; the leftover bits of a short last group are checked at the
 * end.
 */
#include "util/base64.h"

#include <array>

#include "util/large_buffer.h"

namespace kes::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time. Bytes outside it, "=" included, map to -1.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

template <class Byte>
std::string encode_bytes(const Byte* data, std::size_t size) {
  std::string out;
  // Comes before resize(), which writes to the memory: the huge page advice should be in place
  // before the pages are first touched.
  reserve_large(out, (size + 2) / 3 * 4);
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3, o += 4) {
    // Going through uint8_t stops a signed char such as 0xFF from being sign-extended over the
    // neighbouring bytes.
    std::uint32_t n = (std::uint32_t(std::uint8_t(data[i])) << 16) |
                      (std::uint32_t(std::uint8_t(data[i + 1])) << 8) | std::uint8_t(data[i + 2]);
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
  }
  // One or two bytes remain, with the missing low bits left zero. The single byte 0x41 becomes
  // 0x410000, whose top two 6-bit groups are both 16, giving "QQ==".
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_bytes(bytes.data(), bytes.size());
}
std::string encode(std::string_view bytes) {
  return encode_bytes(bytes.data(), bytes.size());
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Padding may only end the text: the first "=" followed by a symbol is itself the bad symbol.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  // Padding without symbols is counted too: "====" has 4 pads and is refused by the limit of two,
  // while empty text passes and decodes to no bytes.
  const std::size_t pads = text.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] < 0)
      return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) +
                  ", offset " + std::to_string(i) + ".");
  }
  // A lone last symbol carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return fail("Invalid input length: " + std::to_string(text.size()));
  // Canonical padding only: exactly what fills the last group of four, none when it is full.
  if (text.size() % 4 != 0 || pads > 2) return fail(std::string("Invalid padding"));
  std::vector<std::uint8_t> out;
  const std::size_t whole = symbols / 4;
  const std::size_t left = symbols % 4;  // 0, 2 or 3 here
  reserve_large(out, whole * 3 + (left > 0 ? left - 1 : 0));
  out.resize(whole * 3);
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    const std::uint32_t n = (std::uint32_t(kTable[in[0]]) << 18) |
                            (std::uint32_t(kTable[in[1]]) << 12) |
                            (std::uint32_t(kTable[in[2]]) << 6) | std::uint32_t(kTable[in[3]]);
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
  }
  // Collects the last 2 or 3 symbols, 12 or 18 bits, of which 4 or 2 are spare. "QQ==" gives 16 *
  // 64 + 16 = 1040: the low four bits are zero and 1040 >> 4 is 65. "QR==" gives 1041 and is
  // refused.
  std::uint32_t n = 0;
  int held = 0;
  for (std::size_t i = whole * 4; i < symbols; ++i, ++held)
    n = (n << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
  if (held > 0) {
    // The bits the last symbol leaves over must be zero: only the canonical form is accepted.
    const std::uint32_t spare_mask = held == 2 ? 0x0F : 0x03;
    if ((n & spare_mask) != 0)
      return fail("Invalid last symbol " +
                  std::to_string(static_cast<unsigned char>(text[symbols - 1])) + ", offset " +
                  std::to_string(symbols - 1) + ".");
    if (held == 2) {
      out.push_back(static_cast<std::uint8_t>(n >> 4));
    } else {
      out.push_back(static_cast<std::uint8_t>(n >> 10));
      out.push_back(static_cast<std::uint8_t>(n >> 2));
    }
  }
  return out;
}

}  // namespace kes::base64
