// The image viewer's claim on local files, by the switch and format list in the settings.
#pragma once

#include <string>
#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::handler_image {

inline constexpr std::string_view kDefaultFormats = "jpg png gif webp";

// True when `dogfood.image.enable` is on (a JSON boolean or "true"/"false"; off when absent) and
// the path, ASCII lower-cased, ends with "." and one of the words of `dogfood.image.formats`.
// Takes the settings lock for the read.
bool accepts_path(app::AppState& state, std::string_view path);
// "internal:image" followed by the path.
std::string internal_url(std::string_view path);

}  // namespace kes::handler_image
