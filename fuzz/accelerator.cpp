// The accelerator parser of the shortcut texts.
#include <cstdint>
#include <string_view>

#include "settings/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kes::accel::parse(text);
  if (parsed && *parsed) (void)(*parsed)->toolkit_text();
  return 0;
}
