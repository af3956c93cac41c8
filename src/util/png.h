// The program's one PNG codec (libpng): 8-bit RGBA pictures in and out, and the size of a PNG read
// from its signature and IHDR chunk alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kes::png {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Fails with libpng's description ("PNG signature" faults included).
Result<RgbaImage> decode_rgba(std::string_view png);
// `rgba` holds width x height x 4 bytes; the library's default compression and filters.
Result<std::string> encode_rgba(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint8_t>& rgba);
// Width and height from the IHDR chunk that must follow the signature; nothing else is read.
Result<ImageSize> read_size(std::string_view png);

}  // namespace kes::png
