// The image viewer's claim on local files, by the switch and format list in the settings; the
// desk photo's data URL; and the two commands that write picture files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/image.h"
#include "util/result.h"

namespace kes::events {
class WindowTable;
}

namespace kes::settings {
struct SettingsState;
}

namespace kes::handler_image {

inline constexpr std::string_view kDefaultFormats = "jpg png gif webp";

// True when `dogfood.image.enable` is on (a JSON boolean or "true"/"false"; off when absent) and
// the path, ASCII lower-cased, ends with "." and one of the words of `dogfood.image.formats`.
// Takes the settings lock for the read.
bool accepts_path(settings::SettingsState& state, std::string_view path);
// "internal:image" followed by the path.
std::string internal_url(std::string_view path);

// "data:<mime>;base64,<file>" for a png, jpg, jpeg, gif, bmp, svg, webp or avif file (extension
// in any case); none on every failure (unreadable, no or unknown extension).
std::optional<std::string> read_desk_photo(std::string_view path);

// md_picture: the picture a Markdown file at md_path links as `src`, as read_desk_photo gives it,
// when the link is a relative path (no scheme, no root) naming a picture of the file's own folder
// or below it, links resolved; none otherwise, so a page never reaches outside that folder or
// the network, and shows the picture's alt text instead.
std::optional<std::string> md_picture(std::string_view md_path, std::string_view src);

// image_write: the strict-Base64 content written over `path` through a temporary file in its
// folder, renamed into place, so a failed write never leaves half a picture ("图片数据解码失败",
// "写入图片失败: {}"); then "image-editor://saved" {path} to every browser window. A PNG sent for a
// ".webp" target is written as WebP at quality 0.92 ("无法编码为 WebP 图片" when that fails).
Result<void> image_write(events::WindowTable& windows, const records::ImageWriteReq& req);

// image_save_as: a byte-for-byte copy, replacing `dst`; the failure is the system's text alone.
Result<void> image_save_as(std::string_view src, std::string_view dst);

}  // namespace kes::handler_image
