// The AES and LZMA decoding chain of a 7z block over arbitrary packed bytes: every read ends in
// data or a failure, with sizes taken from a hostile header.
#include <cstdint>
#include <span>

#include "archive/sevenz_container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::archive::sevenz;
  if (size < 2) return 0;
  const std::uint8_t shape = data[0];
  auto source = memory_source(std::span(data, size));
  Archive archive;
  archive.pack_pos = 0;  // from byte 32 of the input
  archive.pack_sizes = {size > 32 ? size - 32 : 0};
  Folder folder;
  // AES with a cheap key (power 0), salt-less, a 16-byte IV from the input's first bytes.
  Coder aes{{0x06, 0xF1, 0x07, 0x01}, {0x40, 0x0F}, 1, 1};
  for (std::size_t i = 0; i < 16; ++i) aes.props.push_back(i < size ? data[i] : 0);
  Coder lzma2{{0x21}, {static_cast<std::uint8_t>(shape % 41)}, 1, 1};
  Coder lzma{{0x03, 0x01, 0x01}, {0x5D, 0x00, 0x00, 0x01, 0x00}, 1, 1};
  Coder bcj{{0x03, 0x03, 0x01, 0x03}, {}, 1, 1};
  folder.coders = {aes, (shape & 0x80) ? lzma : lzma2};
  folder.bind_pairs = {{1, 0}};
  if (shape & 0x40) {
    folder.coders.push_back(bcj);
    folder.bind_pairs.push_back({2, 1});
  }
  folder.packed_streams = {0};
  const std::uint64_t plain = size * 4;
  folder.unpack_sizes = {size, plain};
  if (shape & 0x40) folder.unpack_sizes.push_back(plain);
  archive.folders.push_back(folder);
  auto reader = open_folder(*source, archive, 0, std::string("p\0w\0", 4));
  if (!reader) return 0;
  std::uint8_t buffer[8192];
  for (;;) {
    auto n = (*reader)->read(buffer);
    if (!n || *n == 0) break;
  }
  return 0;
}
