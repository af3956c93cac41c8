/*
 * Converts between PNG bytes and 8-bit pixel buffers through two libpng interfaces. Whole-picture
 * decoding uses the simplified png_image calls, which report failure by return value. Encoding and
 * previews use the row-by-row calls, where an error callback stores the message in a state struct
 * owned by the running function and jumps back to its setjmp; there the libpng structs are
 * destroyed and the message becomes the Result's error. A preview feeds decoded rows to Shrinker,
 * which sums them and divides at the end. The signature and size checks read the bytes directly,
 * without libpng.
 */
#include "util/png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>

namespace kes::png {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Built by shifts, so neither the machine's byte order nor the pointer's alignment matters: 00 00
// 07 80 gives 1920.
std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

struct WriteState {
  std::string out;
  std::string error;
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  state->out.append(reinterpret_cast<const char*>(data), length);
}

void on_flush(png_structp) {}

// libpng requires that an error callback does not return. The message is stored before the jump,
// because encode_rows reads it once its setjmp returns 1.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  static_cast<WriteState*>(png_get_error_ptr(png))->error = message ? message : "png error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

Result<RgbaImage> decode_rgba(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string(image.message));
  // Set after the header is read, because that call fills in the file's own format. PNG_IMAGE_SIZE
  // below depends on this value.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A stride of 0 means tightly packed rows from the top; no background colour is needed because
  // alpha is kept.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string error = image.message;
    png_image_free(&image);
    return fail(std::move(error));
  }
  return out;
}

Result<ImageSize> decode_bgra_bottom_up(std::string_view bytes,
                                        const std::function<std::uint8_t*(ImageSize)>& place) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string(image.message));
  image.format = PNG_FORMAT_BGRA;
  const ImageSize size{image.width, image.height};
  std::uint8_t* out = place(size);
  // The pixels have not been decoded yet, so image still holds libpng's read state and must
  // release it on this early exit.
  if (!out) {
    png_image_free(&image);
    return fail("no room for the picture");
  }
  // The macro yields an unsigned value, so it is made signed before being negated: width 3 gives
  // 12, then -12. With a negative stride libpng puts the top row last in memory, while out still
  // points at the start of the buffer.
  const auto stride = static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(image));
  if (!png_image_finish_read(&image, nullptr, out, -stride, nullptr)) {
    std::string error = image.message;
    png_image_free(&image);
    return fail(std::move(error));
  }
  return size;
}

Result<std::string> encode_rgba(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint8_t>& rgba) {
  // Widened before multiplying, so the product is not computed in 32 bits; 2 x 3 pixels need 24
  // bytes. A zero side with an empty buffer passes here and is refused by encode_rows.
  if (rgba.size() != std::size_t(width) * height * 4) return fail("RGBA buffer size mismatch");
  const std::size_t stride = std::size_t(width) * 4;
  return encode_rows(width, height,
                     [&](std::uint32_t y, std::uint8_t*) { return rgba.data() + y * stride; });
}

Result<std::string> encode_rows(std::uint32_t width, std::uint32_t height, const RowSource& row) {
  if (width == 0 || height == 0) return fail("Image width or height is zero in IHDR");
  WriteState state;
  // Before the jump point: a longjmp must not pass over its destructor.
  std::vector<std::uint8_t> scratch(std::size_t(width) * 4);
  // The state is the error pointer here and the I/O pointer in png_set_write_fn below, so both
  // kinds of callback reach the same object.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (!png) return fail("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png_create_info_struct failed");
  }
  // The first pass through setjmp yields 0; a libpng error in the calls below returns here with 1,
  // and this branch does the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(state.error.empty() ? std::string("png error") : state.error);
  }
  png_set_write_fn(png, &state, on_write, on_flush);
  // One pass, and a light zlib level: a 4K screen capture is written in a fraction of the
  // default's time, and screens are flat enough that the files stay small.
  png_set_compression_level(png, 3);
  png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One scratch row is enough, because png_write_row no longer needs the pointer once it returns.
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row(y, scratch.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // A member of a local is not moved implicitly, so without std::move the encoded bytes would be
  // copied.
  return std::move(state.out);
}

bool is_png(std::string_view bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

Result<ImageSize> read_size(std::string_view png) {
  // Signature, then the IHDR chunk: length (4), type (4), width (4), height (4).
  if (png.size() < 24 || !is_png(png)) return fail("not a PNG file");
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  // The chunk type sits at 8 + 4 = 12, which puts width at 16 and height at 20; the 24-byte
  // minimum covers these reads.
  if (std::memcmp(p + 12, "IHDR", 4) != 0) return fail("PNG without IHDR");
  ImageSize size{big_endian32(p + 16), big_endian32(p + 20)};
  if (size.width == 0 || size.height == 0) return fail("PNG of zero size");
  return size;
}

}  // namespace kes::png

namespace kes::png {
namespace {

struct ReadState {
  std::string_view data;
  std::size_t at = 0;
  std::string error;
};

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  // `at` never passes the end, so the subtraction cannot wrap, whereas at + length might. With 10
  // bytes, at = 8 and length = 4, only 2 remain and png_error jumps out before the copy.
  if (state->data.size() - state->at < length) png_error(png, "PNG data ends early");
  std::memcpy(out, state->data.data() + state->at, length);
  state->at += length;
}

[[noreturn]] void on_read_error(png_structp png, png_const_charp message) {
  static_cast<ReadState*>(png_get_error_ptr(png))->error = message ? message : "png error";
  png_longjmp(png, 1);
}

void on_read_warning(png_structp, png_const_charp) {}

// Sums of the source pixels that fall on each preview pixel.
struct Shrinker {
  Shrinker(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t max_side) {
    const std::uint32_t longer = std::max(source_width, source_height);
    // A 4000 x 2000 source with max_side 256 gets scale 0.064 and becomes 256 x 128. The floor of
    // 1 matters for thin pictures: at 4000 x 1 the height would round to 0.
    const double scale = longer > max_side ? double(max_side) / longer : 1.0;
    width = std::max<std::uint32_t>(1, std::uint32_t(source_width * scale + 0.5));
    height = std::max<std::uint32_t>(1, std::uint32_t(source_height * scale + 0.5));
    this->source_height = source_height;
    column.resize(source_width);
    // The column mapping is the same for each row, so it is worked out once. The 64-bit product
    // avoids overflow, and x < source_width keeps the result below width: 3999 * 256 / 4000 is
    // 255.
    for (std::uint32_t x = 0; x < source_width; ++x)
      column[x] = std::uint32_t(std::uint64_t(x) * width / source_width);
    sums.assign(std::size_t(width) * height * 4, 0);
    counts.assign(std::size_t(width) * height, 0);
  }
  // Adds one source row to the preview row it falls on, for example y = 1000 of 2000 to row 64 of
  // 128. Each source row must be added exactly once for the averages to be right.
  void add_row(std::uint32_t y, const std::uint8_t* rgba) {
    const std::uint32_t oy = std::uint32_t(std::uint64_t(y) * height / source_height);
    std::uint64_t* line = sums.data() + std::size_t(oy) * width * 4;
    std::uint32_t* count = counts.data() + std::size_t(oy) * width;
    for (std::size_t x = 0; x < column.size(); ++x) {
      const std::uint32_t ox = column[x];
      const std::uint8_t* p = rgba + x * 4;
      std::uint64_t* s = line + std::size_t(ox) * 4;
      s[0] += p[0];
      s[1] += p[1];
      s[2] += p[2];
      s[3] += p[3];
      ++count[ox];
    }
  }
  RgbaImage finish() const {
    RgbaImage out;
    out.width = width;
    out.height = height;
    out.rgba.resize(sums.size());
    // Integer division drops the fraction, so 255 and 254 average to 254. The zero test prevents a
    // division by zero for a pixel that received nothing.
    for (std::size_t i = 0; i < counts.size(); ++i)
      for (std::size_t c = 0; c < 4; ++c)
        out.rgba[i * 4 + c] = counts[i] ? std::uint8_t(sums[i * 4 + c] / counts[i]) : 0;
    return out;
  }

  std::uint32_t width = 0, height = 0, source_height = 0;
  std::vector<std::uint32_t> column;
  // 64 bits wide because a 32-bit sum of 255s overflows beyond 16,843,009 source pixels.
  std::vector<std::uint64_t> sums;
  std::vector<std::uint32_t> counts;
};

}  // namespace

Result<RgbaImage> decode_preview(std::string_view bytes, std::uint32_t max_side,
                                 std::uint64_t interlaced_pixel_limit) {
  if (!is_png(bytes)) return fail("not a PNG file");
  if (max_side == 0) return fail("no room for a preview");
  ReadState state{bytes};
  // Made before the jump point and changed only through the pointer, so a longjmp leaves it
  // whole for its destructor.
  struct Work {
    std::vector<std::uint8_t> rows;
    std::optional<Shrinker> shrinker;
  };
  const auto work = std::make_unique<Work>();
  std::vector<std::uint8_t>& rows = work->rows;
  std::optional<Shrinker>& shrinker = work->shrinker;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_read_error, on_read_warning);
  if (!png) return fail("png_create_read_struct failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail("png_create_info_struct failed");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(state.error.empty() ? std::string("png error") : state.error);
  }
  png_set_read_fn(png, &state, on_read);
  png_read_info(png, info);
  const std::uint32_t width = png_get_image_width(png, info);
  const std::uint32_t height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  // These transforms bring the colour types to four 8-bit channels: palettes, low bit depths and
  // tRNS transparency are expanded, 16-bit samples are cut to 8, and grey becomes RGB. Opaque
  // alpha is added only where neither an alpha channel nor tRNS supplies one.
  png_set_expand(png);
  png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  // Must precede png_read_update_info, which fixes the row layout checked below. It yields 1 pass
  // for a plain picture and 7 for an interlaced one.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t stride = std::size_t(width) * 4;
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");
  // Tested before the whole-picture buffer is allocated; png_error leaves through the setjmp
  // branch, which frees the structs.
  if (passes > 1 && std::uint64_t(width) * height > interlaced_pixel_limit)
    png_error(png, "interlaced picture too large to preview");
  shrinker.emplace(width, height, max_side);
  if (passes > 1) {
    rows.resize(stride * height);
    // Each pass fills in more pixels of rows kept from the earlier passes, so rows are summed only
    // after the last one.
    for (int pass = 0; pass < passes; ++pass)
      for (std::uint32_t y = 0; y < height; ++y)
        png_read_row(png, rows.data() + y * stride, nullptr);
    for (std::uint32_t y = 0; y < height; ++y) shrinker->add_row(y, rows.data() + y * stride);
  } else {
    rows.resize(stride);
    for (std::uint32_t y = 0; y < height; ++y) {
      png_read_row(png, rows.data(), nullptr);
      shrinker->add_row(y, rows.data());
    }
  }
  // Reads on through the closing chunks, so data cut off after the last pixel row still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return shrinker->finish();
}

}  // namespace kes::png
