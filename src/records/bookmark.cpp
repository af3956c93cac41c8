#include "records/bookmark.h"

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
  Result<void> status;
  auto column = [&](int index, auto& out) {
    if (status) status = read_column(row, index, out);
  };
  column(0, bm.id);
  column(1, bm.guid);
  column(2, bm.parent_id);
  column(3, bm.title);
  column(4, bm.url);
  column(5, bm.keyword);
  column(6, bm.icon_id);
  column(7, bm.icon_uri);
  column(8, bm.order_pos);
  column(9, bm.created_at);
  column(10, bm.updated_at);
  column(11, bm.note);
  column(12, tags);
  if (!status) return fail(std::move(status).error());
  bm.tags = tags_from_column(tags);
  return bm;
}

std::vector<std::string> tags_from_column(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return {};
  auto tags = json::read_text<std::vector<std::string>>(text);
  return tags ? std::move(*tags) : std::vector<std::string>{};
}

}  // namespace kes::records
