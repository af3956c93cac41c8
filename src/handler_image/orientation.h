// A photo's EXIF orientation (1 upright .. 8), read from JPEG's APP1, WebP's EXIF chunk or PNG's
// eXIf chunk, and the turn that makes decoded pixels upright.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kes::handler_image {

// 1 when the picture carries no orientation (or one outside 1..8).
int exif_orientation(std::string_view file);

// Turns width x height RGBA pixels (rows top to bottom) upright for `orientation`; width and
// height swap for orientations 5 to 8.
void apply_orientation(int orientation, std::uint32_t& width, std::uint32_t& height,
                       std::string& rgba);

}  // namespace kes::handler_image
