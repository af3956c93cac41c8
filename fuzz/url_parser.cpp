// The URL parser, alone and against a fixed base.
#include <cstdint>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kes::url::parse(text);
  static const auto base = kes::url::parse("https://user:pw@example.com:8080/a/b?q#f");
  if (base) (void)kes::url::parse(text, &*base);
  (void)kes::url::percent_decode(text);
  return 0;
}
