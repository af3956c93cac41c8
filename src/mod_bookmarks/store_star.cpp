// The star popup's store side: find the page's bookmark or add it to the remembered folder.
#include <charconv>

#include "mod_bookmarks/store.h"
#include "settings/settings.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::store {

// Surrounding white space, one leading sign and decimal digits are accepted. Everything else gives
// 0: empty text, a lone sign, a stray character or a number too large for 64 bits. So " +42 "
// gives 42, while "12a" and "+-5" give 0.
std::int64_t parse_folder_id(std::string_view text) {
  text = trim_white_space(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a minus sign but not a plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

// An unset setting reads as "0", and settings access that yields no text also ends as 0, so the
// caller gets a folder id in every case and no error to handle.
std::int64_t remembered_folder(BookmarksState& state) {
  auto text = state.settings.with(
      [](json::Value& map) { return settings::get_string(map, "bookmarks.last_parent", "0"); });
  return text ? parse_folder_id(*text) : 0;
}

// The bool is true only when a bookmark was added. Lookup and insert share one with_store call and
// one connection. A bookmark that already exists comes back as stored, and the title and icon
// passed in are ignored.
Result<std::pair<Bookmark, bool>> star_find_or_create(
    BookmarksState& state, std::string_view title, std::string_view url,
    const std::optional<std::string>& favicon, const std::optional<std::string>& favicon_data) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::pair<Bookmark, bool>> {
    auto found = query_by_url(conn, url);
    if (!found) return fail(std::move(found).error());
    if (*found) return std::pair{std::move(**found), false};
    NewBookmark node;
    // Lock order: bookmarks_db, then settings.
    node.parent_id = remembered_folder(state);
    node.title = title.empty() ? std::string(url) : std::string(title);
    node.url = std::string(url);
    node.favicon = favicon;
    node.favicon_data = favicon_data;
    auto made = insert_bookmark(conn, node);
    if (!made) return fail(std::move(made).error());
    return std::pair{std::move(*made), true};
  });
}

}  // namespace kes::mod_bookmarks::store
