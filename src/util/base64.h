// Strict Base64 (RFC 4648 alphabet, "=" padding required, no white space, non-zero trailing bits
// refused): binary data crosses the page boundary in this form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kes::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace kes::base64
