// Small Windows pictures for the clipboard's tests: DIBs with the fields a test wants, a 2 x 2
// picture's rows and a BMP file around a DIB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kes::test {

inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A BITMAPINFOHEADER DIB with the given fields followed by `pixels`.
inline std::string dib(std::int32_t width, std::int32_t height, std::uint16_t bits,
                       std::string_view pixels, std::uint32_t compression = 0,
                       std::uint32_t header = 40) {
  std::string b(header, '\0');
  put32(b, 0, header);
  put32(b, 4, static_cast<std::uint32_t>(width));
  put32(b, 8, static_cast<std::uint32_t>(height));
  b[12] = 1;
  b[14] = static_cast<char>(bits & 0xFF);
  b[15] = static_cast<char>(bits >> 8);
  put32(b, 16, compression);
  return b + std::string(pixels);
}

// 2 x 2, 24 bits: stored rows (BGR, padded to 8 bytes): red, green / blue, white.
inline const std::string kRows24 = std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8) +
                                   std::string("\xff\x00\x00\xff\xff\xff\x00\x00", 8);

inline std::string bmp_file(const std::string& dib_bytes) {
  std::string header(14, '\0');
  header[0] = 'B';
  header[1] = 'M';
  put32(header, 2, static_cast<std::uint32_t>(14 + dib_bytes.size()));
  put32(header, 10, 14 + 40);
  return header + dib_bytes;
}

}  // namespace kes::test
