// Clipboard records: the formats found on the system clipboard and the clipboard history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "json/json.h"

namespace kes::records {

struct ClipboardContent {
  std::string name;
  std::string category;  // "text", "image" or "binary"
  std::optional<std::string> text;
  std::optional<std::string> image_png_base64;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::int64_t size = 0;
  // What the page shows of a picture: a small PNG made from it (none when there is no picture
  // or it is too large to preview).
  std::optional<std::string> preview_png_base64;

  static constexpr std::string_view json_name = "ClipboardContent";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("name", &ClipboardContent::name),
                      field("category", &ClipboardContent::category),
                      field("text", &ClipboardContent::text),
                      field("image_png_base64", &ClipboardContent::image_png_base64),
                      field("image_width", &ClipboardContent::image_width),
                      field("image_height", &ClipboardContent::image_height),
                      field("size", &ClipboardContent::size),
                      field("preview_png_base64", &ClipboardContent::preview_png_base64)};
  }
};

struct ClipboardFormats {
  std::vector<ClipboardContent> formats;

  static constexpr std::string_view json_name = "ClipboardFormats";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("formats", &ClipboardFormats::formats)};
  }
};

struct ClipItem {
  std::int64_t id = 0;
  std::string category;
  std::string name;
  std::optional<std::string> text_content;
  std::optional<std::string> image_png_base64;
  std::optional<std::int64_t> image_width;
  std::optional<std::int64_t> image_height;
  std::optional<std::int64_t> binary_size;
  std::int64_t created_at = 0;
  // As ClipboardContent's: filled by the list command, not stored.
  std::optional<std::string> preview_png_base64;

  static constexpr std::string_view json_name = "ClipItem";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &ClipItem::id),
                      field("category", &ClipItem::category),
                      field("name", &ClipItem::name),
                      field("text_content", &ClipItem::text_content),
                      field("image_png_base64", &ClipItem::image_png_base64),
                      field("image_width", &ClipItem::image_width),
                      field("image_height", &ClipItem::image_height),
                      field("binary_size", &ClipItem::binary_size),
                      field("created_at", &ClipItem::created_at),
                      field("preview_png_base64", &ClipItem::preview_png_base64)};
  }
};

struct ClipItemPage {
  std::vector<ClipItem> items;
  std::int64_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t page_size = 20;

  static constexpr std::string_view json_name = "ClipItemPage";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("items", &ClipItemPage::items), field("total", &ClipItemPage::total),
                      field("page", &ClipItemPage::page),
                      field("page_size", &ClipItemPage::page_size)};
  }
};

// A clip_items row selected as "id, category, name, text_content, image_png, image_width,
// image_height, binary_size, created_at"; the image_png blob becomes image_png_base64.
Result<ClipItem> clip_item_from_row(const db::Statement& row);

}  // namespace kes::records
