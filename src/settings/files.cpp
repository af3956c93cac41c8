/*
 * Small file helpers that report failures as values, plus a copy of a guarded JSON map taken while
 * access is held.
 */
#include "settings/files.h"

#include <system_error>

#include "json/json.h"
#include "util/atomic_file.h"
#include "util/unicode.h"

namespace kes::settings {
namespace fs = std::filesystem;

Result<std::string> read_text_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return text;
  if (!kes::is_valid_utf8(*text)) return fail(path.string() + ": not UTF-8 text");
  return text;
}

// Follows symbolic links and accepts folders too. A status error gives false rather than an
// exception, so false does not prove that the path is free.
bool file_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

Result<void> write_user_file(const fs::path& data_dir, std::string_view name,
                             std::string_view text) {
  const fs::path user = data_dir / "user";
  KES_TRY(create_private_dirs(user));
  return write_file_atomic(user / std::string(name), text);
}

Result<json::Value> copy_map(Guarded<json::Value>& map) {
  return map.with([](const json::Value& held) {
    return held.is_object() ? held : json::Value(json::Object{});
  });
}

}  // namespace kes::settings
