// The database viewer's claim on local files.
#pragma once

#include <string>
#include <string_view>

namespace kes::handler_sqlite {

// True when the path, ASCII lower-cased, is longer than 2 characters and ends with ".db".
bool is_db_path(std::string_view path);
// "internal:sqlite" followed by the path.
std::string internal_url(std::string_view path);

}  // namespace kes::handler_sqlite
