/*
 * Converts between raw RGBA pixels and WebP bytes through libwebp, handing failures back as error
 * results. Encoding checks the dimensions and buffer length before the library sees the pointer.
 * Decoding checks the RIFF header, reads the features and then splits: a still picture is decoded
 * straight into the result's buffer, an animated one goes through the animation decoder for a
 * single frame.
 */
#include "util/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <algorithm>
#include <memory>

namespace kes::webp {

Result<std::string> encode_rgba(std::uint32_t width, std::uint32_t height,
                                const std::vector<std::uint8_t>& rgba, float quality) {
  constexpr std::string_view kRefused = "无法编码为 WebP 图片";
  // Both sides are bounded before the product is taken, so it cannot overflow. A 2 x 3 picture
  // needs exactly 24 bytes; with a shorter buffer the encoder would read past its end.
  if (width == 0 || height == 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION ||
      rgba.size() != std::size_t(width) * height * 4)
    return fail(std::string(kRefused));
  std::uint8_t* out = nullptr;
  // The stride is width x 4 because rows carry no padding. libwebp takes quality from 0 to 100, so
  // 0.5 becomes 50 and 1.5 is clamped to 100.
  const std::size_t size = WebPEncodeRGBA(rgba.data(), int(width), int(height), int(width) * 4,
                                          std::clamp(quality, 0.0f, 1.0f) * 100.0f, &out);
  if (size == 0 || !out) {
    WebPFree(out);
    return fail(std::string(kRefused));
  }
  // The buffer was allocated by libwebp, so its bytes are copied before WebPFree releases it.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

namespace {

// An animated file (gif2webp writes one for a GIF, even of a single frame): its first frame on
// the canvas, as a still picture shows it.
Result<RgbaImage> decode_first_frame(std::string_view bytes) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return fail("WebP decoder unavailable");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
      WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return fail("not a WebP file");
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas)
    return fail("animated WebP of " + std::to_string(info.canvas_width) + " x " +
                std::to_string(info.canvas_height) + " does not decode");
  RgbaImage out;
  out.width = info.canvas_width;
  out.height = info.canvas_height;
  // The canvas belongs to the decoder, which is destroyed on return, so the pixels have to be
  // copied out here.
  out.rgba.assign(canvas, canvas + std::size_t(out.width) * out.height * 4);
  return out;
}

}  // namespace

Result<RgbaImage> decode_rgba(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (!is_webp(bytes) || WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return fail("not a WebP file");
  // WebPDecodeRGBAInto handles still pictures only, so animated files must branch off before it.
  if (features.has_animation) return decode_first_frame(bytes);
  const int width = features.width, height = features.height;
  RgbaImage out;
  out.width = std::uint32_t(width);
  out.height = std::uint32_t(height);
  out.rgba.resize(std::size_t(width) * height * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), out.rgba.data(), out.rgba.size(), width * 4))
    return fail("WebP of " + std::to_string(width) + " x " + std::to_string(height) +
                " does not decode");
  return out;
}

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

}  // namespace kes::webp
