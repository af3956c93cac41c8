#include "handler_sqlite/handler_sqlite.h"

namespace kes::handler_sqlite {

bool is_db_path(std::string_view path) {
  if (path.size() <= 2) return false;
  const std::string_view tail = path.substr(path.size() - 3);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return tail[0] == '.' && lower(tail[1]) == 'd' && lower(tail[2]) == 'b';
}

std::string internal_url(std::string_view path) {
  return "internal:sqlite" + std::string(path);
}

}  // namespace kes::handler_sqlite
