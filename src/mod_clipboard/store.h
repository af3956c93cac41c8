// The clipboard history: user/clipboard.db with its one table, kept open in
// ClipboardState.clipboard_db. Every operation holds that lock for its whole run (a list's count
// and page included) and answers the poisoned-lock text or "剪贴板数据库未初始化" when there is
// nothing to work on. Each statement commits on its own; nothing is checked or capped. The commands
// run on the main thread; database failures come back as SQLite's own texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "records/clipboard.h"
#include "util/result.h"

namespace kes::mod_clipboard {
struct ClipboardState;
}

namespace kes::mod_clipboard::store {

inline constexpr std::string_view kNotOpenText = "剪贴板数据库未初始化";
inline constexpr std::uint32_t kPageSize = 20;

struct NewItem {
  std::string category;
  std::string name;
  std::optional<std::string> text_content;
  std::optional<db::Blob> image_png;
  std::optional<std::int64_t> image_width;
  std::optional<std::int64_t> image_height;
  std::optional<std::int64_t> binary_size;
};

struct ItemContent {
  std::string category;
  std::optional<std::string> text_content;
  std::optional<db::Blob> image_png;
};

Result<db::Connection> open(ClipboardState& state);
Result<db::Connection> open_file(const std::filesystem::path& file);
// Init's step: opens the store and puts the connection in ClipboardState.clipboard_db.
Result<void> init_store(ClipboardState& state);

// Page 0 is served as page 1; newest first.
Result<records::ClipItemPage> list_page(ClipboardState& state, std::uint32_t page);
Result<std::int64_t> insert_item(ClipboardState& state, const NewItem& item);
// Deleting an unknown id succeeds.
Result<void> delete_item(ClipboardState& state, std::int64_t id);
// None when no item has the id.
Result<std::optional<ItemContent>> get_item_content(ClipboardState& state, std::int64_t id);

}  // namespace kes::mod_clipboard::store
