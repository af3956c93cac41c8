// The program's one PNG codec (libpng): 8-bit RGBA pictures in and out, and the size of a PNG read
// from its signature and IHDR chunk alone.
#pragma once

#include <cstdint>
#include <functional>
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
// One row of an RGBA picture being encoded, top to bottom: a pointer to width x 4 bytes, either
// the caller's own (no copy) or `scratch` (width x 4 bytes) filled in.
using RowSource = std::function<const std::uint8_t*(std::uint32_t y, std::uint8_t* scratch)>;
// The same PNG as encode_rgba, rows asked for one at a time, so no whole-picture copy is made.
Result<std::string> encode_rows(std::uint32_t width, std::uint32_t height, const RowSource& row);
// Decodes into memory the caller lays out once the size is known: `place` answers where the
// width x height x 4 bytes go (null stops with a failure); they arrive as BGRA rows bottom to
// top, as a BMP file holds them.
Result<ImageSize> decode_bgra_bottom_up(std::string_view png,
                                        const std::function<std::uint8_t*(ImageSize)>& place);
// The eight signature bytes a PNG file begins with.
bool is_png(std::string_view bytes);
// Width and height from the IHDR chunk that must follow the signature; nothing else is read.
Result<ImageSize> read_size(std::string_view png);

}  // namespace kes::png

namespace kes::png {

// The picture scaled down (by averaging) to at most `max_side` pixels on its longer side, never
// up, as 8-bit RGBA. A picture that is not interlaced is read one row at a time, so the memory
// used is one source row and the preview whatever its size; an interlaced one is decoded whole,
// and refused beyond `interlaced_pixel_limit` pixels. Fails with libpng's description for bytes
// that are not a whole PNG.
Result<RgbaImage> decode_preview(std::string_view png, std::uint32_t max_side,
                                 std::uint64_t interlaced_pixel_limit);

}  // namespace kes::png
