#include "file_rules/file_rules.h"

#include <array>
#include <mutex>
#include <utility>

#include "handler_image/handler_image.h"

namespace kes::file_rules {

namespace {

std::mutex matcher_mutex;
RuleMatcher& installed_matcher() {
  static RuleMatcher matcher;
  return matcher;
}

std::optional<HandlerDecision> decision_of_rules(app::AppState& state, std::string_view path) {
  RuleMatcher matcher;
  {
    std::lock_guard lock(matcher_mutex);
    matcher = installed_matcher();
  }
  // The matcher takes the rules' own lock; none of ours is held while it runs.
  if (!matcher) return std::nullopt;
  return matcher(state, path);
}

std::string extension_of(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

constexpr std::array<std::string_view, 8> kBuiltInExtensions = {
    "db", "md", "markdown", "txt", "text", "md5", "sha1", "sha256"};

}  // namespace

RuleMatcher set_rule_matcher(RuleMatcher matcher) {
  std::lock_guard lock(matcher_mutex);
  return std::exchange(installed_matcher(), std::move(matcher));
}

HandlerDecision resolve_handler(app::AppState& state, std::string_view path) {
  if (auto decided = decision_of_rules(state, path)) return *decided;
  const std::string ext = extension_of(path);
  for (std::string_view known : kBuiltInExtensions) {
    if (ext == known) return {HandlerKind::BuiltIn, {}};
  }
  if (handler_image::accepts_path(state, path)) return {HandlerKind::BuiltIn, {}};
  return {HandlerKind::WebView, {}};
}

}  // namespace kes::file_rules
