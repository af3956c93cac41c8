// Base64: decoding never fails badly, and what decodes encodes back to a decodable text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = kes::base64::decode(text);
  if (bytes) {
    auto again = kes::base64::decode(kes::base64::encode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  (void)kes::base64::encode(text);
  return 0;
}
