// The packed front end that kes_asset_pack generates at build time (internal to kes_context): all
// stored Brotli streams back to back in one blob, and each file's key with its slice of the blob.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kes::context::asset_data {

struct PackedFile {
  std::string_view key;
  std::size_t offset;
  std::size_t size;
};

std::string_view blob();
std::span<const PackedFile> files();  // ascending key order

}  // namespace kes::context::asset_data
