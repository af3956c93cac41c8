// The system's text of an error number, as error texts quote it:
// "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>

namespace kes {

inline std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace kes
