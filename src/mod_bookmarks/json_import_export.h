// Chromium's bookmark JSON: three root folders ("书签栏", "其他书签", "移动设备书签") with the tree
// under the second, dates as microseconds since 1601 in decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "json/json.h"
#include "util/result.h"

namespace kes::mod_bookmarks::json_import_export {

inline constexpr std::string_view kNotChromeJsonText = "不是 Chrome 书签 JSON";

// Unix seconds as the file's date text, computed wider than 64 bits.
std::string to_file_date(std::int64_t unix_secs);
// The integer rule: a JSON integer within 64 signed bits, or a string "[+-]digits" without
// overflow; anything else is absent.
std::optional<std::int64_t> value_as_i64(const json::Value* value);

// The file text: keys in byte order, two-space indent, no final line break, no checksum.
Result<std::string> export_chromium_json(db::Connection& conn);
// The number of nodes created; folders at an existing path are reused, duplicates skipped.
Result<std::uint64_t> import_chromium_json(db::Connection& conn, std::string_view text);

}  // namespace kes::mod_bookmarks::json_import_export
