// The system clipboard as the clipboard commands see it: every format it holds, emptying it, and
// the two ways the program writes to it. Reads and clears wait for the clipboard's owner, so they
// run on worker threads; writes run anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mod_clipboard/formats.h"
#include "platform/types.h"
#include "util/result.h"

namespace kes::mod_clipboard::platform {

// The owner's formats in its order (empty when nobody owns the clipboard), or
// "打开剪贴板失败（可能被其它进程占用）".
Result<std::vector<formats::RawFormat>> read_all_formats();
Result<void> clear();
// "剪贴板写入失败: {}" with the clipboard's description when it fails.
Result<void> write_text(std::string_view text, kes::platform::Sensitive sensitive);
inline constexpr std::uint64_t kMaxPicturePixels = formats::kMaxPicturePixels;
// "图片过大（{w}×{h} 像素，超过 5000 万像素的上限）" for a PNG whose header names more pixels than
// that; none for smaller pictures and for bytes that are not a PNG.
std::optional<std::string> picture_too_large(std::string_view png);

// The picture as image/png (the bytes unchanged) and as a 32-bit BITMAPV5 image/bmp file, made
// only when a program asks for it. "解码剪贴板图片失败: {}" when the bytes do not start as a PNG,
// picture_too_large's text beyond the limit, "剪贴板写入失败: {}" when writing fails.
Result<void> write_png_to_clipboard(std::string png);
// The BMP file of a PNG picture: BITMAPV5HEADER with bit fields, rows bottom-up, BGRA, decoded
// straight into place; empty when the PNG does not decode.
std::string bmp_v5_of_png(std::string_view png);

}  // namespace kes::mod_clipboard::platform
