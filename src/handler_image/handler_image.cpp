#include "handler_image/handler_image.h"

#include <sstream>

#include "app/app_state.h"
#include "settings/settings.h"

namespace kes::handler_image {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool accepts_path(app::AppState& state, std::string_view path) {
  bool enabled = false;
  std::string formats;
  {
    auto settings = state.settings.lock();
    if (!settings) return false;
    enabled = settings::get_bool(**settings, "dogfood.image.enable", false);
    formats = settings::get_string(**settings, "dogfood.image.formats", kDefaultFormats);
  }
  if (!enabled) return false;
  const std::string lower = ascii_lower(path);
  std::istringstream words(formats);
  for (std::string word; words >> word;) {
    const std::string suffix = "." + word;
    if (lower.size() >= suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

std::string internal_url(std::string_view path) {
  return "internal:image" + std::string(path);
}

}  // namespace kes::handler_image
