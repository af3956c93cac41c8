// The display form of an address and the scheme test.
#include <string>
#include <string_view>

#include "url/url.h"
#include "url_pipeline/text_helpers.h"
#include "url_pipeline/url_pipeline.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace kes::url_pipeline {

namespace {

// Escapes of these stay as written: decoded they would change what the address means.
bool is_reserved(unsigned char c) {
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string decode_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      if (is_reserved(byte)) {
        out.append(text.substr(i, 3));
      } else {
        out.push_back(static_cast<char>(byte));
      }
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  if (!kes::is_valid_utf8(out)) return std::string(text);
  return out;
}

std::optional<std::string> display_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  const url::Url& u = *parsed;
  if (u.scheme() != "http" && u.scheme() != "https" && u.scheme() != "file") return std::nullopt;
  // The password never reaches the address bar or anything that records the display form; the
  // target keeps it for loading.
  std::string out(u.protocol());
  out += "//";
  if (!u.username().empty()) out.append(u.username()).push_back('@');
  out += u.host();
  out += decode_for_display(u.pathname());
  if (u.has_query()) out.append("?").append(decode_for_display(u.query()));
  if (u.has_fragment()) out.append("#").append(decode_for_display(u.fragment()));
  return out;
}

bool has_scheme_prefix(std::string_view text) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    // A "." before the colon is a host name with a port, not a scheme.
    if (!(is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-')) return false;
  }
  return false;
}

}  // namespace kes::url_pipeline
