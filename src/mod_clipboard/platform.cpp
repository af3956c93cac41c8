/*
 * Connects the clipboard commands to the shell's clipboard. Reading fetches the targets one by one
 * in the owner's order and leaves their conversion to raw_formats. Writing a picture checks its
 * header and pixel count, then hands over the PNG together with a function that makes the BMP form
 * on demand, so the cost of decoding is not paid at the time of copying.
 */
#include "mod_clipboard/platform.h"

#include "logger/logger.h"
#include "platform/shell.h"
#include "util/png.h"

namespace kes::mod_clipboard::platform {
namespace {

// Overwrites bytes in place, low byte first; the buffer must already reach past `at + 3`.
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kV5Header = 124;

}  // namespace

Result<std::vector<formats::RawFormat>> read_all_formats() {
  auto& shell = kes::platform::shell();
  auto targets = shell.clipboard_targets();
  if (!targets) return fail(std::move(targets).error());
  std::vector<formats::TargetData> delivered;
  delivered.reserve(targets->size());
  for (const auto& target : *targets) {
    formats::TargetData data{target, std::nullopt};
    // Protocol targets are not requested from the owner; they go on without bytes and raw_formats
    // leaves them out.
    if (formats::classify(target) != formats::TargetKind::Dropped) {
      // A target that fails to arrive counts as not delivered in time.
      auto read = shell.clipboard_read(target);
      // An unfinished transfer passes on its size alone, and what did arrive is not used. A failed
      // or empty read sets neither field.
      if (read && *read && (*read)->unfinished_size) {
        data.unfinished_size = (*read)->unfinished_size;
        logger::error("剪贴板读取 " + target + " 未完成：传送停滞或超时，已收到 " +
                      std::to_string(*data.unfinished_size) + " 字节后放弃");
      } else if (read && *read) {
        data.bytes = std::move((*read)->bytes);
      }
    }
    delivered.push_back(std::move(data));
  }
  return formats::raw_formats(std::move(delivered));
}

Result<void> clear() {
  return kes::platform::shell().clipboard_clear();
}

Result<void> write_text(std::string_view text, kes::platform::Sensitive sensitive) {
  auto written = kes::platform::shell().clipboard_write_text(text, sensitive);
  if (!written) return fail("剪贴板写入失败: " + written.error());
  return {};
}

std::string bmp_v5_of_png(std::string_view png) {
  std::string out;
  // The decoder calls this with the picture's size and writes the pixels to the address it
  // returns, so no second pixel buffer is needed.
  auto decoded = png::decode_bgra_bottom_up(png, [&](png::ImageSize size) -> std::uint8_t* {
    const std::size_t pixels = std::size_t(size.width) * size.height * 4;
    // The file's total size must fit its 32-bit field, so the headers' 138 bytes are taken off the
    // limit.
    if (pixels > 0xFFFFFFFFu - kFileHeader - kV5Header) return nullptr;
    // Filling with zeros also settles each header field not set below, such as the resolution and
    // the colour counts.
    out.assign(kFileHeader + kV5Header + pixels, '\0');
    out[0] = 'B';
    out[1] = 'M';
    // For a 10×10 picture this is 138 + 400 = 538, and the pixels start at 138.
    put32(out, 2, static_cast<std::uint32_t>(out.size()));
    put32(out, 10, static_cast<std::uint32_t>(kFileHeader + kV5Header));
    const std::size_t h = kFileHeader;
    put32(out, h + 0, kV5Header);
    put32(out, h + 4, size.width);
    put32(out, h + 8, size.height);  // positive: rows run bottom-up
    put16(out, h + 12, 1);
    put16(out, h + 14, 32);
    put32(out, h + 16, 3);  // BI_BITFIELDS
    // Red, green, blue and alpha masks; read as little-endian numbers, they describe pixels stored
    // as blue, green, red, alpha.
    put32(out, h + 40, 0x00FF0000);
    put32(out, h + 44, 0x0000FF00);
    put32(out, h + 48, 0x000000FF);
    put32(out, h + 52, 0xFF000000);
    put32(out, h + 56, 0x73524742);  // LCS_sRGB
    put32(out, h + 108, 4);          // LCS_GM_IMAGES
    return reinterpret_cast<std::uint8_t*>(out.data() + kFileHeader + kV5Header);
  });
  // The buffer may already hold headers and some rows by now, so it is dropped rather than
  // returned.
  if (!decoded) return {};
  return out;
}

// None means "not too large" as well as "not readable", so a caller that needs a valid PNG must
// check that separately. 10000×5000 is exactly at the limit and passes; 10001×5000 is refused.
std::optional<std::string> picture_too_large(std::string_view png) {
  auto size = png::read_size(png);
  if (!size) return std::nullopt;
  if (std::uint64_t{size->width} * size->height <= kMaxPicturePixels) return std::nullopt;
  return formats::too_many_pixels_text(size->width, size->height);
}

Result<void> write_png_to_clipboard(std::string png) {
  // Has to come first, because picture_too_large lets unreadable bytes through. Both checks read
  // only the size, so nothing is decoded here.
  if (auto size = png::read_size(png); !size) return fail("解码剪贴板图片失败: " + size.error());
  if (auto refused = picture_too_large(png)) return fail(std::move(*refused));
  auto written = kes::platform::shell().clipboard_write_image(std::move(png), bmp_v5_of_png);
  if (!written) return fail("剪贴板写入失败: " + written.error());
  return {};
}

}  // namespace kes::mod_clipboard::platform
