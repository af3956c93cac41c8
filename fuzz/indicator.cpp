// The data-root indicator reader, fed any bytes: it must answer a path or none, never crash, and a
// path it answers is absolute and carries no white space at its ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto named = kes::data::read_indicator_text(text);
  if (named && (named->empty() || named->front() != '/')) std::abort();
  if (named && kes::data::read_indicator_text(*named) != named) std::abort();
  return 0;
}
