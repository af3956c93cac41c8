// WebP pictures (libwebp): lossy encoding of 8-bit RGBA, decoding, and recognising the file by
// its header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/png.h"
#include "util/result.h"

namespace kes::webp {

// `rgba` holds width x height x 4 bytes, rows top to bottom; `quality` 0..1 as a canvas takes it.
// Fails with "无法编码为 WebP 图片" when the library refuses.
Result<std::string> encode_rgba(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint8_t>& rgba, float quality);
using RgbaImage = png::RgbaImage;
// An animated file gives its first frame on its canvas. Fails with "not a WebP file" or the size
// the header gives when it does not decode.
Result<RgbaImage> decode_rgba(std::string_view bytes);
// "RIFF", a size, "WEBP".
bool is_webp(std::string_view bytes);

}  // namespace kes::webp
