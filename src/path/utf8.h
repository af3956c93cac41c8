// UTF-8 checks for path texts: file names are bytes, the texts the program writes are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kes::path {

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kes::path
