// The text reader: whatever parses must write back to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kes::json::parse(text);
  if (!value) return 0;
  for (auto layout : {kes::json::Layout::Compact, kes::json::Layout::Pretty}) {
    auto again = kes::json::parse(kes::json::to_string(*value, layout));
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
