/*
 * Rewrites a path text into a Windows form chosen by how the text begins. The input is first
 * brought to one shape: forward slashes, escapes decoded, invalid UTF-8 replaced. The tests for
 * leading slashes, a drive and trailing slashes all run on that shape, and backslashes return only
 * as the result is built.
 */
#include "path/path.h"

#include "util/unicode.h"

#include <algorithm>
#include <cstdint>
#include "util/hex.h"

namespace kes::path {
namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes 'A' (4 * 16 + 1 = 65), while "%zz" or a
    // cut-off "%4" stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string backslashed(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<std::string> normalize(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string slashed(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string decoded = lossy_utf8(percent_decode(slashed));
  // Checked again because "%00" becomes a NUL only in decoding.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  const std::string_view view = decoded;

  if (view.starts_with("//")) return backslashed(view);

  std::string_view rest = view;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // "/C:/a/" gives the drive "C:" and the tail "/a", so the result is "C:\a".
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
    const std::string_view drive = rest.substr(0, 2);
    const std::string_view tail = without_trailing_slashes(rest.substr(2));
    if (tail.empty()) return std::string(drive) + "\\";
    return std::string(drive) + backslashed(tail);
  }

  const std::string_view trimmed = without_trailing_slashes(view);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.front() == '/') return std::nullopt;
  return backslashed(trimmed);
}

}  // namespace kes::path
