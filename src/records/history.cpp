/*
 * Turns history rows and download list text into records, and the download list back into text.
 */
#include "records/history.h"

#include "records/row.h"

namespace kes::records {

Result<HistoryEntry> history_entry_from_row(const db::Statement& row) {
  using H = HistoryEntry;
  // The members stand in the order of the selected columns, which pairs them by position.
  return Columns<&H::id, &H::url, &H::title, &H::kind, &H::created_at>::read(row);
}

std::string download_list_file_text(const std::vector<DownloadItem>& items) {
  json::Object file;
  file.set("items", json::to_value(items));
  return json::to_string(json::Value(std::move(file)), json::Layout::Pretty);
}

Result<std::vector<DownloadItem>> read_download_list_file(std::string_view text) {
  auto file = json::parse(text);
  if (!file) return fail(std::move(file).error());
  // `items` points into `file`, so `file` has to outlive the read below.
  const json::Value* items = file->find("items");
  if (!items) return fail("missing field `items`");
  return json::read<std::vector<DownloadItem>>(*items);
}

}  // namespace kes::records
