/*
 * Turns call arguments and database rows into bookmark records. A row is read by column position,
 * with its tags taken first as raw text and then parsed into a list.
 */
#include "records/bookmark.h"

#include "util/unicode.h"

#include "records/row.h"

namespace kes::records {

Result<DupOptions> read_dup_options_arg(const json::CallArgs& args, std::string_view command) {
  return json::arg<DupOptions>(args, command, "options");
}

Result<LinkCheckOptions> read_link_check_options_arg(const json::CallArgs& args,
                                                     std::string_view command) {
  return json::arg<LinkCheckOptions>(args, command, "options");
}

Result<Bookmark> bookmark_from_row(const db::Statement& row) {
  Bookmark bm;
  std::string tags;
  // The targets must follow the order of kBookmarkColumns, not that of the struct: note and tags
  // come last here, and icon_uri stands between icon_id and order_pos.
  KES_TRY(read_columns(row, bm.id, bm.guid, bm.parent_id, bm.title, bm.url, bm.keyword, bm.icon_id,
                       bm.icon_uri, bm.order_pos, bm.created_at, bm.updated_at, bm.note, tags));
  bm.tags = tags_from_column(tags);
  return bm;
}

std::vector<std::string> tags_from_column(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return {};
  auto tags = json::read_text<std::vector<std::string>>(text);
  return tags ? std::move(*tags) : std::vector<std::string>{};
}

}  // namespace kes::records
