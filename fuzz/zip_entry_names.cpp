// Zip entry names: the name decoding always gives UTF-8, and every accepted entry path is made
// of plain components that keep a joined path inside the destination.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/safety.h"
#include "archive/zip.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string name = kes::archive::decode_zip_name(raw);
  if (!kes::is_valid_utf8(name)) std::abort();
  auto parts = kes::archive::check_entry_path(name);
  if (!parts) return 0;
  if (parts->empty()) std::abort();
  for (const auto& part : *parts) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\\') != std::string::npos || (part.size() >= 2 && part[1] == ':'))
      std::abort();
  }
  return 0;
}
