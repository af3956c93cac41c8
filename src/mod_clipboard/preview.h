// What the clipboard pages show of a picture: a preview of bounded size made here, off the pages'
// thread, so no picture on the clipboard or in the history is ever decoded whole by a page.
// - preview_png: at most kPreviewSide pixels on the longer side, as a PNG; none for pictures
//   beyond the history's pixel limit and for bytes that are not a whole PNG.
// - checked_picture: the width and height of bytes that decode as a PNG, or why they are refused.
// - PreviewCache: previews of stored items by id (items never change, ids are never reused).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/png.h"
#include "util/result.h"

namespace kes::mod_clipboard::preview {

inline constexpr std::uint32_t kPreviewSide = 480;

std::optional<std::string> preview_png(std::string_view png);

// "图片数据无效（不是 PNG）" for bytes without a PNG's header; "图片数据无效: {}" with the
// decoder's description for a PNG that does not decode whole; the too-large text beyond the limit.
Result<png::ImageSize> checked_picture(std::string_view png);

class PreviewCache {
 public:
  static constexpr std::size_t kCapacity = 200;
  // The item's preview, made and kept on first use.
  std::optional<std::string> get(std::int64_t id, std::string_view png);

 private:
  std::mutex mutex_;
  std::map<std::int64_t, std::optional<std::string>> kept_;
};

}  // namespace kes::mod_clipboard::preview
