// Buffers of many megabytes that are filled once (a picture, an attachment, their Base64 or JSON
// text): reserved at their final size and backed by huge pages where the kernel offers them, so
// filling 40 MB costs a few dozen page faults instead of ten thousand.
#pragma once

#include <cstddef>

namespace kes {

// Asks for huge pages under [data, data + size); a hint only, ignored for small ranges.
void advise_huge_pages(void* data, std::size_t size);

// Reserves room for `size` elements in a std::string or std::vector and gives the hint for it.
template <class Buffer>
void reserve_large(Buffer& buffer, std::size_t size) {
  buffer.reserve(size);
  advise_huge_pages(buffer.data(), buffer.capacity() * sizeof(*buffer.data()));
}

}  // namespace kes
