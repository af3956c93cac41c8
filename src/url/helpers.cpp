// File URL <-> local path, and the scheme/host/port patterns of the access check.
#include <string>
#include <string_view>

#include "url/url.h"
#include "url/url_internal.h"

namespace kes::url {

Result<std::string> file_url_to_path(const Url& url) {
  if (url.scheme() != "file") return fail("not a file URL");
  // The parser has already turned "localhost" into the empty host.
  if (!url.hostname().empty()) return fail("file URL names another host");
  std::string_view path = url.pathname();
  // An escaped "/" would join two segments into one and so name a different file; a NUL would
  // cut the path short at the system boundary.
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] == '%' && path[i + 1] == '2' && (path[i + 2] == 'f' || path[i + 2] == 'F')) {
      return fail("file URL path holds an escaped /");
    }
    if (path[i] == '%' && path[i + 1] == '0' && path[i + 2] == '0') {
      return fail("file URL path holds a NUL");
    }
  }
  std::string decoded = percent_decode(path);
  if (decoded.empty()) decoded = "/";
  return decoded;
}

Result<Url> path_to_file_url(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("not an absolute path");
  std::string text = "file://";
  text.reserve(text.size() + path.size() + 16);
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Besides the path set: "%" (so names keep their literal percent signs), "?" and "#" (which
    // would start a query or fragment) and "\" (a separator in file URLs).
    if (detail::in_encode_set(c, detail::EncodeSet::kPath) || c == '%' || c == '\\') {
      detail::append_percent_encoded(text, c);
    } else {
      text.push_back(ch);
    }
  }
  return parse(text);
}

namespace {

// "*" stands for any run of characters (the empty run included); every other character for
// itself; the whole text must be covered.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  UrlPattern out;
  out.text_.assign(pattern);
  std::size_t sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("URL pattern needs a scheme");
  for (char c : pattern.substr(0, sep)) {
    if (!detail::is_ascii_alpha(c) && !detail::is_ascii_digit(c) && c != '+' && c != '-' &&
        c != '.') {
      return fail("URL pattern has an invalid scheme");
    }
    out.scheme_.push_back(detail::ascii_lower(c));
  }
  std::string_view rest = pattern.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path_ = slash == std::string_view::npos ? "*" : std::string(rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    out.port_.assign(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    for (char c : out.port_) {
      if (c != '*' && !detail::is_ascii_digit(c)) return fail("URL pattern has an invalid port");
    }
  }
  if (authority.find_first_of("@?#") != std::string_view::npos) {
    return fail("URL pattern has an invalid host");
  }
  for (char c : authority) out.host_.push_back(detail::ascii_lower(c));
  return out;
}

bool UrlPattern::matches(const Url& url) const {
  return url.scheme() == scheme_ && glob_matches(host_, url.hostname()) &&
         glob_matches(port_, url.port()) && glob_matches(path_, url.pathname());
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = url::parse(url);
  return parsed && matches(*parsed);
}

}  // namespace kes::url
