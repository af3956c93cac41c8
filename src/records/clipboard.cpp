#include "records/clipboard.h"

#include "records/row.h"
#include "util/base64.h"

namespace kes::records {

Result<ClipItem> clip_item_from_row(const db::Statement& row) {
  ClipItem item;
  std::optional<db::Blob> png;
  Result<void> status;
  auto column = [&](int index, auto& out) {
    if (status) status = read_column(row, index, out);
  };
  column(0, item.id);
  column(1, item.category);
  column(2, item.name);
  column(3, item.text_content);
  column(4, png);
  column(5, item.image_width);
  column(6, item.image_height);
  column(7, item.binary_size);
  column(8, item.created_at);
  if (!status) return fail(std::move(status).error());
  if (png) item.image_png_base64 = base64::encode(*png);
  return item;
}

}  // namespace kes::records
