// The whole zip extraction over arbitrary bytes: a failure or a tree inside the destination,
// never a crash, a write outside it or a link.
#include "archive/zip.h"
#include "archive_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kes::fuzz::extract_in_scratch(data, size, ".zip", kes::archive::extract_zip);
}
