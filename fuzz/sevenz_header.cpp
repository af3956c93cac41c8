// The 7z signature and header reader, encoded (and encrypted) headers included: any bytes give
// an archive or a failure, never a crash, a hang or a runaway allocation.
#include <cstdint>
#include <span>

#include "archive/sevenz_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::archive::sevenz;
  auto source = memory_source(std::span(data, size));
  // A password makes the reader try the AES path of an encrypted header too.
  for (const char* password : {"", "p\0w\0"}) {
    auto archive = read_archive(*source, std::string(password, password[0] ? 4 : 0));
    if (!archive) continue;
    for (std::size_t f = 0; f < archive->folders.size() && f < 4; ++f) {
      auto reader = open_folder(*source, *archive, f, "p\0w\0");
      if (!reader) continue;
      std::uint8_t buffer[4096];
      for (int i = 0; i < 64; ++i) {
        auto n = (*reader)->read(buffer);
        if (!n || *n == 0) break;
      }
    }
  }
  return 0;
}
