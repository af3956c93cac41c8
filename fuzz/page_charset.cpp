// The page-source decoding: the first line is taken as the Content-Type header, the rest as the
// page's bytes. Whatever the charset, the text that comes out is UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mod_view_source/decode.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view content_type = cut == std::string_view::npos ? "" : input.substr(0, cut);
  const std::string_view bytes = cut == std::string_view::npos ? input : input.substr(cut + 1);
  (void)kes::mod_view_source::charset_of_content_type(content_type);
  (void)kes::mod_view_source::charset_of_meta(bytes);
  const std::string text = kes::mod_view_source::decode_page_bytes(bytes, content_type);
  if (kes::first_utf8_fault(text).has_value()) std::abort();
  return 0;
}
