#include "settings/files.h"

#include <system_error>

#include "json/json.h"
#include "util/atomic_file.h"

namespace kes::settings {
namespace fs = std::filesystem;

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

Result<std::string> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return text;
  if (!is_utf8(*text)) return fail(path.string() + ": not UTF-8 text");
  return text;
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

Result<void> write_user_file(const fs::path& data_dir, std::string_view name,
                             std::string_view text) {
  const fs::path user = data_dir / "user";
  std::error_code error;
  fs::create_directories(user, error);
  if (error) return fail(user.string() + ": " + error.message());
  return write_file_atomic(user / std::string(name), text);
}

}  // namespace kes::settings
