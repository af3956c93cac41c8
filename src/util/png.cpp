#include "util/png.h"

#include <png.h>

#include <cstring>

namespace kes::png {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

}  // namespace

Result<RgbaImage> decode_rgba(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string(image.message));
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string error = image.message;
    png_image_free(&image);
    return fail(std::move(error));
  }
  return out;
}

Result<std::string> encode_rgba(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint8_t>& rgba) {
  if (rgba.size() != std::size_t(width) * height * 4) return fail("RGBA buffer size mismatch");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call only measures.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    return fail(std::string(image.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    return fail(std::string(image.message));
  out.resize(size);
  return out;
}

Result<ImageSize> read_size(std::string_view png) {
  // Signature, then the IHDR chunk: length (4), type (4), width (4), height (4).
  if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0) return fail("not a PNG file");
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  if (std::memcmp(p + 12, "IHDR", 4) != 0) return fail("PNG without IHDR");
  ImageSize size{big_endian32(p + 16), big_endian32(p + 20)};
  if (size.width == 0 || size.height == 0) return fail("PNG of zero size");
  return size;
}

}  // namespace kes::png
