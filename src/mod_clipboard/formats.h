// What the clipboard's targets turn into, without touching a display: the target's kind, device
// independent bitmaps to PNG, BMP files to their DIB, file lists to text, and the records the
// pages receive. Pure functions, safe on any bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/clipboard.h"
#include "util/result.h"

namespace kes::mod_clipboard::formats {

enum class TargetKind {
  Dropped,     // the selection protocol's own targets (TARGETS, TIMESTAMP, ...)
  Utf8Text,    // UTF-8, invalid sequences as U+FFFD
  Latin1Text,  // STRING
  RawText,     // names holding "html" or "rtf": all bytes as UTF-8 with U+FFFD
  Png,
  Bmp,
  FileList,  // text/uri-list, x-special/gnome-copied-files
  Binary,
};

TargetKind classify(std::string_view target);

// One target as the reader got it: none when its owner did not deliver it in time.
struct TargetData {
  std::string target;
  std::optional<std::string> bytes;
  // A transfer the reader gave up part way: the size known by then (bytes is none).
  std::optional<std::uint64_t> unfinished_size = std::nullopt;
};

// One listed format: exactly one of text, PNG bytes or a byte count.
struct RawFormat {
  enum class Kind { Text, Image, Binary };
  std::string name;
  Kind kind = Kind::Binary;
  std::string text;       // Text
  std::string png;        // Image
  std::int64_t size = 0;  // Binary
};

// The targets in owner order to the listed formats: dropped targets and undelivered text and
// picture targets are left out; a transfer given up part way is listed by its size, whatever its
// kind. A PNG's bytes move into its entry.
std::vector<RawFormat> raw_formats(std::vector<TargetData> targets);

// The largest picture the history keeps, gives back or converts. An 8K screen holds 33 million
// pixels; 50 million leave room for a capture across several screens or a tall page, and decoding
// one still takes no more than 200 MB.
inline constexpr std::uint64_t kMaxPicturePixels = 50'000'000;
// "图片过大（{w}×{h} 像素，超过 5000 万像素的上限）".
std::string too_many_pixels_text(std::uint64_t width, std::uint64_t height);

// DIB (BITMAPINFOHEADER or later, uncompressed 24 or 32 bits a pixel) to an 8-bit RGBA PNG; a
// picture beyond kMaxPicturePixels fails with too_many_pixels_text.
Result<std::string> dib_to_png(std::string_view dib);
// A BMP file's DIB: the 14-byte file header, which must begin with "BM", stripped.
Result<std::string> bmp_file_to_dib(std::string_view bmp);
// A uri-list or a copied-files list: one entry a line, "#" lines and a leading "copy"/"cut"
// dropped, file URIs as their percent-decoded paths, joined with "\n".
std::string file_list_text(std::string_view list);
// PNG dimensions come from the PNG itself; a PNG they cannot be read from fails the whole list
// with "剪贴板图片解码失败: {}".
Result<records::ClipboardFormats> to_clip_formats(const std::vector<RawFormat>& formats);

}  // namespace kes::mod_clipboard::formats
