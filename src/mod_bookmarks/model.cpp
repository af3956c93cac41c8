/*
 * Reduces tag lists and addresses to one normal text form, for storing and for comparing. Both
 * public functions trim first and fold case with the full lower-case mapping, while tracking
 * parameter names are folded in ASCII only. They keep no state, so equal input gives equal output.
 */
#include "mod_bookmarks/model.h"

#include <array>
#include <mutex>
#include <utility>

#include "json/json.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::model {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Any name starting with utm_ matches; the others must match whole, so gclid matches but gclid2
// does not.
bool is_tracking_name(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kExact = {
      "_ga",   "_gl",    "spm",    "scm",    "gclid",  "dclid",
      "yclid", "fbclid", "gclsrc", "igshid", "msclkid"};
  const std::string lower = ascii_lower(name);
  if (lower.starts_with("utm_")) return true;
  for (std::string_view exact : kExact) {
    if (lower == exact) return true;
  }
  return false;
}

// Kept parts retain their order and spelling, and empty ones vanish: "a?utm_source=x&id=3&&b"
// becomes "a?id=3&b". When nothing is kept the question mark goes too.
std::string without_tracking_params(std::string text) {
  const std::size_t question = text.find('?');
  if (question == std::string::npos) return text;
  const std::string_view base = std::string_view(text).substr(0, question);
  std::string_view query = std::string_view(text).substr(question + 1);
  std::string kept;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      const std::string_view name = part.substr(0, part.find('='));
      if (name.empty() || !is_tracking_name(name)) {
        if (!kept.empty()) kept += '&';
        kept += part;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  std::string out(base);
  if (!kept.empty()) out += "?" + kept;
  return out;
}

}  // namespace

// For " Foo ", "foo", "" and "bar" the result is ["Foo","bar"].
std::string tags_to_column(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  std::vector<std::string> folded;
  for (const std::string& tag : tags) {
    const std::string_view trimmed = trim_white_space(tag);
    if (trimmed.empty()) continue;
    std::string lower = to_lower(trimmed);
    bool seen = false;
    for (const std::string& f : folded) seen = seen || f == lower;
    if (seen) continue;
    folded.push_back(std::move(lower));
    kept.emplace_back(trimmed);
  }
  if (kept.empty()) return "";
  return json::write(kept);
}

std::string dup_url_key(std::string_view url, const DupOptions& options) {
  std::string text(trim_white_space(url));
  if (options.ignoreFragment) {
    if (const std::size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
  }
  if (options.ignoreTrackingParams) text = without_tracking_params(std::move(text));
  // A text ending in "://" is left alone, so a bare scheme keeps its slashes.
  if (options.ignoreTrailingSlash && !text.ends_with("://")) {
    while (!text.empty() && text.back() == '/') text.pop_back();
  }
  if (options.ignoreCase) text = to_lower(text);
  return text;
}

}  // namespace kes::mod_bookmarks::model
