/*
 * Builds a clipboard item from one database row, read by column position, with its image carried
 * as base64 text because JSON has no binary type.
 */
#include "records/clipboard.h"

#include "records/row.h"
#include "util/base64.h"

namespace kes::records {

Result<ClipItem> clip_item_from_row(const db::Statement& row) {
  ClipItem item;
  std::optional<db::Blob> png;
  KES_TRY(read_columns(row, item.id, item.category, item.name, item.text_content, png,
                       item.image_width, item.image_height, item.binary_size, item.created_at));
  // A null image column skips the encoding and leaves the field at its default.
  if (png) item.image_png_base64 = base64::encode(*png);
  return item;
}

}  // namespace kes::records
