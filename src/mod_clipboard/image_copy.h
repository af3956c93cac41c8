// A picture onto the system clipboard: its PNG bytes as they are, then the same pixels as a BMP
// file (BITMAPV5HEADER, 32 bits with alpha, rows bottom-up) for programs that paste bitmaps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kes::mod_clipboard {

// Replaces the clipboard's whole content. "解码剪贴板图片失败: {}" when the bytes are no PNG,
// "剪贴板写入失败: {}" with the shell's text when the clipboard refuses them.
Result<void> write_png_to_clipboard(std::string_view png);

// A BMP file of RGBA pixels (rows top to bottom): file header, a 124-byte BITMAPV5HEADER with
// BI_BITFIELDS masks (red 0x00FF0000, green 0x0000FF00, blue 0x000000FF, alpha 0xFF000000),
// sRGB, then the rows bottom first as blue, green, red, alpha.
std::string bmp_of_rgba(std::uint32_t width, std::uint32_t height,
                        const std::vector<std::uint8_t>& rgba);

}  // namespace kes::mod_clipboard
