#include "mod_clipboard/preview.h"

#include "mod_clipboard/platform.h"

namespace kes::mod_clipboard::preview {
namespace {

// An interlaced picture is decoded whole: only small ones get a preview.
constexpr std::uint64_t kInterlacedPixelLimit = 4'000'000;

}  // namespace

std::optional<std::string> preview_png(std::string_view png) {
  auto size = png::read_size(png);
  if (!size || std::uint64_t{size->width} * size->height > platform::kMaxPicturePixels)
    return std::nullopt;
  auto small = png::decode_preview(png, kPreviewSide, kInterlacedPixelLimit);
  if (!small) return std::nullopt;
  auto encoded = png::encode_rgba(small->width, small->height, small->rgba);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

Result<png::ImageSize> checked_picture(std::string_view png) {
  auto size = png::read_size(png);
  if (!size) return fail("图片数据无效（不是 PNG）");
  if (auto refused = platform::picture_too_large(png)) return fail(std::move(*refused));
  // Read through to its end (a picture within the limit costs at most a few hundred milliseconds
  // here), so a header without its pixels is refused too.
  auto whole = png::decode_preview(png, 1, platform::kMaxPicturePixels);
  if (!whole) return fail("图片数据无效: " + whole.error());
  return *size;
}

std::optional<std::string> PreviewCache::get(std::int64_t id, std::string_view png) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = kept_.find(id); it != kept_.end()) return it->second;
  }
  auto made = preview_png(png);
  std::lock_guard lock(mutex_);
  // The oldest ids go first: the newest items are the ones the first pages show.
  while (kept_.size() >= kCapacity) kept_.erase(kept_.begin());
  kept_[id] = made;
  return made;
}

}  // namespace kes::mod_clipboard::preview
