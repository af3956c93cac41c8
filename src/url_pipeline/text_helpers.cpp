/*
 * Byte-wise ASCII helpers that return new strings and copy UTF-8 sequences through unaltered when
 * changing case.
 */
#include "url_pipeline/text_helpers.h"

namespace kes::url_pipeline::detail {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only `text` is lowered, so a suffix given with capitals cannot match.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  return ascii_lower(text.substr(text.size() - lower_suffix.size())) == lower_suffix;
}

// The search resumes after each match in the input, so inserted text is not searched again: "aaa"
// with "aa" to "b" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kes::url_pipeline::detail
