/*
 * Puts a PNG picture on the clipboard in two forms, the original bytes and a BMP file built from
 * its decoded pixels. The PNG is decoded first, then the whole BMP is built in memory, and only
 * then is the shell asked to write, so a picture that fails to decode leaves the clipboard as it
 * was.
 */
#include "mod_clipboard/image_copy.h"

#include "platform/shell.h"
#include "util/png.h"

namespace kes::mod_clipboard {
namespace {

// Low byte first, as BMP files require: 0x1234 is appended as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kV5HeaderSize = 124;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kLcsSrgb = 0x73524742;  // 'sRGB'
constexpr std::uint32_t kLcsGmImages = 4;

}  // namespace

// Fields are appended one after another, so the order of the calls is the file layout; adding or
// dropping one shifts all that follow. `rgba` must hold width × height × 4 bytes, which is not
// checked here. A 2×1 picture gives 138 + 8 = 146 bytes.
std::string bmp_of_rgba(std::uint32_t width, std::uint32_t height,
                        const std::vector<std::uint8_t>& rgba) {
  // Widened first, so the product is not cut to 32 bits.
  const std::uint64_t pixel_bytes = std::uint64_t(width) * height * 4;
  const std::uint32_t offset = kFileHeaderSize + kV5HeaderSize;
  std::string out;
  out.reserve(offset + pixel_bytes);
  out += "BM";
  put32(out, static_cast<std::uint32_t>(offset + pixel_bytes));
  put32(out, 0);  // reserved
  put32(out, offset);
  put32(out, kV5HeaderSize);
  put32(out, width);
  put32(out, height);  // positive: bottom-up rows
  put16(out, 1);       // planes
  put16(out, 32);      // bits a pixel
  put32(out, kBiBitfields);
  put32(out, static_cast<std::uint32_t>(pixel_bytes));
  put32(out, 0);  // x pixels a metre
  put32(out, 0);  // y pixels a metre
  put32(out, 0);  // colours used
  put32(out, 0);  // important colours
  // The masks apply to a pixel read as a little-endian number, so red at 0x00FF0000 is its third
  // byte, matching the order written below.
  put32(out, 0x00FF0000);
  put32(out, 0x0000FF00);
  put32(out, 0x000000FF);
  put32(out, 0xFF000000);
  put32(out, kLcsSrgb);
  for (int i = 0; i < 9 + 3; ++i) put32(out, 0);  // endpoints and gamma
  put32(out, kLcsGmImages);
  for (int i = 0; i < 3; ++i) put32(out, 0);  // profile data, size, reserved
  const std::size_t stride = std::size_t(width) * 4;
  // Tests before decrementing, so the unsigned counter runs from height - 1 to 0 and a height of 0
  // writes no row. Rows of four-byte pixels need no padding.
  for (std::uint32_t row = height; row-- > 0;) {
    const std::uint8_t* px = rgba.data() + row * stride;
    for (std::uint32_t x = 0; x < width; ++x, px += 4) {
      out.push_back(static_cast<char>(px[2]));
      out.push_back(static_cast<char>(px[1]));
      out.push_back(static_cast<char>(px[0]));
      out.push_back(static_cast<char>(px[3]));
    }
  }
  return out;
}

Result<void> write_png_to_clipboard(std::string_view png) {
  auto pixels = png::decode_rgba(png);
  if (!pixels) return fail("解码剪贴板图片失败: " + pixels.error());
  const std::string bmp = bmp_of_rgba(pixels->width, pixels->height, pixels->rgba);
  auto written = platform::shell().clipboard_write_image(png, bmp);
  if (!written) return fail("剪贴板写入失败: " + written.error());
  return {};
}

}  // namespace kes::mod_clipboard
