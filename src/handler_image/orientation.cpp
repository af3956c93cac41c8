/*
 * Reads the EXIF orientation, 1 to 8, from JPEG, WebP or PNG bytes and turns RGBA pixels upright
 * by it. exif_orientation picks the container by its signature, a walker for that container finds
 * the EXIF block, and orientation_in_tiff reads the tag. Missing or malformed data gives 1, the
 * upright case, so callers need no error path. apply_orientation is separate and works on pixels
 * already decoded.
 */
#include "handler_image/orientation.h"

#include <cstring>

namespace kes::handler_image {
namespace {

// Each byte is widened before its shift, as 0xFF << 24 would not fit a signed int. The caller
// makes sure that four bytes are there.
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// The Orientation tag (0x0112) of IFD0 in a TIFF-structured EXIF block.
int orientation_in_tiff(std::string_view tiff) {
  const auto* p = reinterpret_cast<const unsigned char*>(tiff.data());
  if (tiff.size() < 8) return 1;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') {
    little = true;
  } else if (p[0] == 'M' && p[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  // Neither reader checks its range; the size tests around the calls do.
  auto u16 = [&](std::size_t at) {
    return little ? std::uint32_t(p[at] | p[at + 1] << 8) : std::uint32_t(p[at] << 8 | p[at + 1]);
  };
  auto u32 = [&](std::size_t at) { return little ? le32(p + at) : be32(p + at); };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  // The first test keeps the subtraction from wrapping below zero; the second leaves room for the
  // entry count.
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with the directory at 8, entry 1 starts at 8 +
    // 2 + 12 = 22.
    const std::size_t at = std::size_t(ifd) + 2 + std::size_t(i) * 12;
    if (at + 12 > tiff.size()) return 1;
    if (u16(at) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (u16(at + 2) != 3) return 1;
    // The value field begins 8 bytes into the entry, and a SHORT fills its first two bytes in
    // either byte order.
    const std::uint32_t value = u16(at + 8);
    return value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

// Some writers put the JPEG APP1 marker's "Exif\0\0" in front of the TIFF block.
int orientation_in_exif(std::string_view block) {
  if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block.remove_prefix(6);
  return orientation_in_tiff(block);
}

int from_jpeg(std::string_view f) {
  const auto* p = reinterpret_cast<const unsigned char*>(f.data());
  std::size_t at = 2;
  while (at + 4 <= f.size() && p[at] == 0xFF) {
    const unsigned char marker = p[at + 1];
    // These markers stand alone, with no length field to skip by.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // image data: no more headers
    // The length counts its own two bytes but not the marker, so less than 2 is malformed.
    const std::size_t length = std::size_t(p[at + 2]) << 8 | p[at + 3];
    if (length < 2 || at + 2 + length > f.size()) break;
    // Other data may use APP1 too, so a segment without the Exif prefix is skipped. The block
    // starts after marker (2), length (2) and prefix (6), and holds length - 2 - 6 bytes.
    if (marker == 0xE1 && length >= 8 && std::memcmp(p + at + 4, "Exif\0\0", 6) == 0)
      return orientation_in_tiff(f.substr(at + 10, length - 8));
    at += 2 + length;
  }
  return 1;
}

int from_webp(std::string_view f) {
  const auto* p = reinterpret_cast<const unsigned char*>(f.data());
  for (std::size_t at = 12; at + 8 <= f.size();) {
    const std::uint32_t size = le32(p + at + 4);
    // Subtracting from the file size avoids overflow; the loop condition keeps the result from
    // going negative.
    if (size > f.size() - at - 8) break;
    if (std::memcmp(p + at, "EXIF", 4) == 0) return orientation_in_exif(f.substr(at + 8, size));
    // Chunks are padded to even length: size 5 moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return 1;
}

int from_png(std::string_view f) {
  const auto* p = reinterpret_cast<const unsigned char*>(f.data());
  for (std::size_t at = 8; at + 12 <= f.size();) {
    const std::uint32_t size = be32(p + at);
    // The 12 bytes are length, type and the checksum after the data.
    if (size > f.size() - at - 12) break;
    if (std::memcmp(p + at + 4, "eXIf", 4) == 0) return orientation_in_exif(f.substr(at + 8, size));
    if (std::memcmp(p + at + 4, "IDAT", 4) == 0 || std::memcmp(p + at + 4, "IEND", 4) == 0)
      break;  // eXIf must come before the image data to count
    at += 12 + size;
  }
  return 1;
}

}  // namespace

int exif_orientation(std::string_view f) {
  if (f.size() >= 3 && std::memcmp(f.data(), "\xFF\xD8\xFF", 3) == 0) return from_jpeg(f);
  if (f.size() >= 12 && std::memcmp(f.data(), "RIFF", 4) == 0 &&
      std::memcmp(f.data() + 8, "WEBP", 4) == 0)
    return from_webp(f);
  if (f.size() >= 8 && std::memcmp(f.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return from_png(f);
  return 1;
}

// `rgba` must hold width * height * 4 bytes. Orientation 1 and values out of range leave
// everything untouched.
void apply_orientation(int orientation, std::uint32_t& width, std::uint32_t& height,
                       std::string& rgba) {
  if (orientation < 2 || orientation > 8) return;
  const std::uint32_t w = width, h = height;
  // 5 to 8 include a quarter turn, so width and height change places.
  const bool swap = orientation >= 5;
  const std::uint32_t out_w = swap ? h : w;
  const std::uint32_t out_h = swap ? w : h;
  // A second buffer is needed because writing in place would overwrite pixels not yet read.
  std::string out(rgba.size(), '\0');
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Where the stored pixel (x, y) lands in the upright picture.
      std::uint32_t nx = x, ny = y;
      // With a 3 by 2 picture and orientation 6 the result is 2 by 3: (0, 0) lands at (1, 0) and
      // (2, 1) at (0, 2).
      switch (orientation) {
        case 2:
          nx = w - 1 - x;
          break;
        case 3:
          nx = w - 1 - x;
          ny = h - 1 - y;
          break;
        case 4:
          ny = h - 1 - y;
          break;
        case 5:
          nx = y;
          ny = x;
          break;
        case 6:
          nx = h - 1 - y;
          ny = x;
          break;
        case 7:
          nx = h - 1 - y;
          ny = w - 1 - x;
          break;
        case 8:
          nx = y;
          ny = w - 1 - x;
          break;
        default:
          break;
      }
      std::memcpy(&out[(std::size_t(ny) * out_w + nx) * 4], &rgba[(std::size_t(y) * w + x) * 4], 4);
    }
  }
  rgba = std::move(out);
  width = out_w;
  height = out_h;
}

}  // namespace kes::handler_image
