/*
 * Turns the raw bytes of clipboard targets into a list of texts, PNG pictures and byte counts, and
 * that list into records. Each target is classified by name first, and the kind picks the
 * conversion: text is repaired to UTF-8, file lists become paths, and a BMP loses its file header
 * before its bitmap is re-encoded as PNG. A picture that cannot be converted falls back to a
 * binary entry with a size, so one bad target does not spoil the rest. No state is shared between
 * calls.
 */
#include "mod_clipboard/formats.h"

#include <array>
#include <cstring>

#include "url/url.h"
#include "util/base64.h"
#include "util/png.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace kes::mod_clipboard::formats {
namespace {

// Changes ASCII letters only, whatever the locale, so bytes of multi-byte characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Assembled byte by byte, so neither alignment nor the machine's byte order matters. The cast to
// an unsigned byte stops values from 0x80 up from spreading sign bits. The caller must make sure
// that four bytes exist at `at`.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | (std::uint32_t(std::uint8_t(b[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 3])) << 24);
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8));
}

// A Latin-1 byte equals its code point, so 0xE9 becomes the two bytes C3 A9. The reserved size is
// therefore only a lower bound.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, std::uint8_t(c));
  return out;
}

std::string file_entry(std::string_view line) {
  constexpr std::string_view kScheme = "file://";
  if (line.substr(0, kScheme.size()) != kScheme) return std::string(line);
  std::string_view rest = line.substr(kScheme.size());
  if (rest.substr(0, 10) == "localhost/") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::string(line);  // another host: no path
  return url::percent_decode(rest);
}

RawFormat text_format(const std::string& name, std::string text) {
  RawFormat f;
  f.name = name;
  f.kind = RawFormat::Kind::Text;
  f.text = std::move(text);
  return f;
}

RawFormat binary_format(const std::string& name, std::int64_t size) {
  RawFormat f;
  f.name = name;
  f.kind = RawFormat::Kind::Binary;
  f.size = size;
  return f;
}

RawFormat image_format(const std::string& name, std::string png) {
  RawFormat f;
  f.name = name;
  f.kind = RawFormat::Kind::Image;
  f.png = std::move(png);
  return f;
}

}  // namespace

// The first match wins, so the order counts: exact names of plain text come before the search for
// "html" and "rtf", which ignores case. The other names must match exactly, and an unknown name
// ends as Binary.
TargetKind classify(std::string_view target) {
  static constexpr std::array<std::string_view, 5> kDropped = {"TARGETS", "TIMESTAMP", "MULTIPLE",
                                                               "SAVE_TARGETS", "DELETE"};
  static constexpr std::array<std::string_view, 5> kUtf8 = {
      "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "COMPOUND_TEXT"};
  for (auto d : kDropped)
    if (target == d) return TargetKind::Dropped;
  if (target.substr(0, 7) == "INSERT_") return TargetKind::Dropped;
  for (auto t : kUtf8)
    if (target == t) return TargetKind::Utf8Text;
  if (target == "STRING") return TargetKind::Latin1Text;
  const std::string lower = ascii_lower(target);
  if (lower.find("html") != std::string::npos || lower.find("rtf") != std::string::npos)
    return TargetKind::RawText;
  if (target == "image/png") return TargetKind::Png;
  if (target == "image/bmp" || target == "image/x-bmp" || target == "image/x-MS-bmp")
    return TargetKind::Bmp;
  if (target == "text/uri-list" || target == "x-special/gnome-copied-files")
    return TargetKind::FileList;
  return TargetKind::Binary;
}

// The limit is shown in units of ten thousand: 50,000,000 / 10,000 prints as 5000.
std::string too_many_pixels_text(std::uint64_t width, std::uint64_t height) {
  return "图片过大（" + std::to_string(width) + "×" + std::to_string(height) + " 像素，超过 " +
         std::to_string(kMaxPicturePixels / 10'000) + " 万像素的上限）";
}

// Reads the fields it needs at fixed offsets: header size at 0, width at 4, height at 8, bits a
// pixel at 14, compression at 16. All size checks come before the pixel buffer is allocated,
// because the header's numbers come from another program.
Result<std::string> dib_to_png(std::string_view b) {
  const std::size_t n = b.size();
  if (n < 40) return fail("DIB 数据过短");
  const std::uint32_t header = le32(b, 0);
  // The header states its own length, and the pixels are taken to start right after it.
  if (n < header) return fail("DIB 头越界");
  if (le32(b, 16) != 0) return fail("仅支持未压缩（BI_RGB）的 DIB");
  const std::uint16_t bit_count = le16(b, 14);
  const std::uint32_t bpp = bit_count / 8;
  if (bpp != 3 && bpp != 4) return fail("不支持的位深: " + std::to_string(bit_count));
  const auto width = static_cast<std::int32_t>(le32(b, 4));
  const auto height = static_cast<std::int32_t>(le32(b, 8));
  // Widened before negating: the lowest 32-bit value has no positive counterpart in 32 bits.
  const std::uint64_t w = width < 0 ? -std::int64_t(width) : width;
  const std::uint64_t h = height < 0 ? -std::int64_t(height) : height;
  // An empty picture has no PNG form, and a header of zero width but a huge height would
  // otherwise walk billions of empty rows before the encoder refuses it.
  if (w == 0 || h == 0) return fail("DIB 尺寸无效");
  // Rows are padded to a multiple of four bytes: five pixels of 24 bits take 15 bytes, so the next
  // row starts 16 bytes on.
  const std::uint64_t stride = (bpp * w + 3) & ~std::uint64_t(3);
  const std::string_view pixels = b.substr(header);
  const std::uint64_t m = pixels.size();
  // Every row but the last complete, and the last one's pixels: a header that claims more rows
  // than the data holds would otherwise ask for a picture far larger than what was delivered.
  const unsigned __int128 needed =
      static_cast<unsigned __int128>(h - 1) * stride + static_cast<unsigned __int128>(w) * bpp;
  // A 5×2 picture of 24 bits needs 16 + 15 = 31 bytes; the last row's padding may be absent. The
  // sum is made in 128 bits because extreme header values can bring it to 2^64, which would wrap
  // to a small number and pass.
  if (needed > m) return fail("DIB 像素数据不足");
  // A program may offer a picture far beyond what the history keeps; converting it would hold
  // four bytes a pixel at once.
  if (w * h > kMaxPicturePixels) return fail(too_many_pixels_text(w, h));
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h * 4), 0);
  for (std::uint64_t y = 0; y < h; ++y) {
    // A positive height means the rows are stored bottom first: with three rows, output row 0
    // reads stored row 2. A negative height means they already run top to bottom.
    const std::uint64_t r = height > 0 ? h - 1 - y : y;
    const std::uint64_t s = r * stride;
    std::uint8_t* out = rgba.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w && s + (x + 1) * bpp <= m; ++x) {
      const auto* c = reinterpret_cast<const std::uint8_t*>(pixels.data() + s + x * bpp);
      // Stored order is blue, green, red; the encoder takes red first. Pixels of 24 bits have no
      // alpha byte and become opaque.
      out[x * 4 + 0] = c[2];
      out[x * 4 + 1] = c[1];
      out[x * 4 + 2] = c[0];
      out[x * 4 + 3] = bpp == 4 ? c[3] : 255;
    }
  }
  auto png = png::encode_rgba(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), rgba);
  if (!png) return fail("图片编码失败: " + png.error());
  return png;
}

// The pixel offset in the file header is dropped with it; dib_to_png finds the pixels from the
// bitmap header's length instead.
Result<std::string> bmp_file_to_dib(std::string_view bmp) {
  if (bmp.size() < 14 || bmp.substr(0, 2) != "BM") return fail("不是 BMP 文件");
  return std::string(bmp.substr(14));
}

std::string file_list_text(std::string_view list) {
  std::vector<std::string> entries;
  bool first = true;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // Without the end-of-text case, `end + 1` would wrap to 0 and the loop would never finish.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Cleared by the very first line, even a blank or "#" one, so a later entry that happens to be
    // called "copy" is kept.
    const bool leading = std::exchange(first, false);
    if (line.empty() || line.front() == '#') continue;
    if (leading && (line == "copy" || line == "cut")) continue;
    entries.push_back(file_entry(line));
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += entries[i];
  }
  // Percent-decoding can yield bytes that are not UTF-8, so the repair has to follow it.
  return lossy_utf8(out);
}

std::vector<RawFormat> raw_formats(std::vector<TargetData> targets) {
  std::vector<RawFormat> out;
  for (auto& t : targets) {
    const TargetKind kind = classify(t.target);
    if (kind == TargetKind::Dropped) continue;
    // Tested before the kind: a text or picture that arrived only in part is listed as binary,
    // never as a shortened text.
    if (t.unfinished_size) {
      out.push_back(binary_format(t.target, static_cast<std::int64_t>(*t.unfinished_size)));
      continue;
    }
    const bool delivered = t.bytes.has_value();
    // A view into the target's own bytes; it must not be used once they have been moved into an
    // entry.
    const std::string_view bytes = delivered ? std::string_view(*t.bytes) : std::string_view();
    switch (kind) {
      case TargetKind::Utf8Text:
      case TargetKind::RawText:
        if (delivered) out.push_back(text_format(t.target, lossy_utf8(bytes)));
        break;
      case TargetKind::Latin1Text:
        if (delivered) out.push_back(text_format(t.target, latin1_to_utf8(bytes)));
        break;
      case TargetKind::FileList:
        if (delivered) out.push_back(text_format(t.target, file_list_text(bytes)));
        break;
      case TargetKind::Png:
        if (!delivered) break;
        if (png::read_size(bytes))
          out.push_back(image_format(t.target, std::move(*t.bytes)));
        else
          out.push_back(binary_format(t.target, std::int64_t(bytes.size())));
        break;
      case TargetKind::Bmp: {
        if (!delivered) break;
        // The two fallbacks count differently: bytes that are no BMP file are listed at full size,
        // a failed conversion without the 14-byte file header, so a 1000-byte file shows as 986.
        auto dib = bmp_file_to_dib(bytes);
        if (!dib) {
          out.push_back(binary_format(t.target, std::int64_t(bytes.size())));
          break;
        }
        auto png = dib_to_png(*dib);
        if (png)
          out.push_back(image_format(t.target, std::move(*png)));
        else
          out.push_back(binary_format(t.target, std::int64_t(dib->size())));
        break;
      }
      case TargetKind::Binary:
        // Undelivered binary targets are still listed, with size 0, unlike undelivered text and
        // pictures.
        out.push_back(binary_format(t.target, std::int64_t(bytes.size())));
        break;
      case TargetKind::Dropped:
        break;
    }
  }
  return out;
}

Result<records::ClipboardFormats> to_clip_formats(const std::vector<RawFormat>& formats) {
  records::ClipboardFormats out;
  out.formats.reserve(formats.size());
  for (const auto& f : formats) {
    records::ClipboardContent entry;
    entry.name = f.name;
    switch (f.kind) {
      case RawFormat::Kind::Text:
        entry.category = "text";
        entry.text = f.text;
        break;
      case RawFormat::Kind::Image: {
        // Entries made by raw_formats have passed this same read already, so a failure here
        // concerns lists built another way.
        auto size = png::read_size(f.png);
        if (!size) return fail("剪贴板图片解码失败: " + size.error());
        entry.category = "image";
        entry.image_png_base64 = base64::encode(f.png);
        entry.image_width = size->width;
        entry.image_height = size->height;
        // Counts the PNG's own bytes, not the Base64 text, which is about a third longer.
        entry.size = static_cast<std::int64_t>(f.png.size());
        break;
      }
      case RawFormat::Kind::Binary:
        entry.category = "binary";
        entry.size = f.size;
        break;
    }
    out.formats.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kes::mod_clipboard::formats
