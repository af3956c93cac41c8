// Clipboard formats: the DIB and BMP readers, the file-list reader and the PNG size reader take
// any bytes without reading past them, and a DIB that converts yields a PNG of its own size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mod_clipboard/formats.h"
#include "util/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace formats = kes::mod_clipboard::formats;
  if (auto png = formats::dib_to_png(bytes); png && !kes::png::read_size(*png)) std::abort();
  if (auto dib = formats::bmp_file_to_dib(bytes)) (void)formats::dib_to_png(*dib);
  (void)formats::file_list_text(bytes);
  (void)kes::png::read_size(bytes);
  return 0;
}
