// kes::url: WHATWG URL parsing and serialisation, plus the few URL helpers the browser needs
// (file URL <-> local path, the scheme/host/port patterns of the access check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes::url {

// A parsed URL. Every component is a view into href(), so a Url is one string and a few offsets;
// copies are cheap and views stay valid as long as the Url lives.
class Url {
 public:
  Url() = default;

  std::string_view href() const { return href_; }
  // "scheme://host[:port]" for http, https, ws, wss, ftp (and blob: URLs wrapping one of them);
  // "null" for every other URL (file: included).
  std::string origin() const;
  std::string_view protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }
  std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
  std::string_view username() const { return slice(username_start_, username_end_); }
  std::string_view password() const;
  // hostname plus ":port" when the URL has a non-default port.
  std::string_view host() const { return has_host_ ? slice(host_start_, path_start_) : ""; }
  std::string_view hostname() const { return slice(host_start_, host_end_); }
  std::string_view port() const;
  std::optional<std::uint16_t> port_number() const;
  std::string_view pathname() const;
  // "?query" or "" (an empty query gives "" as well; see has_query()).
  std::string_view search() const;
  // "#fragment" or "".
  std::string_view hash() const;

  bool has_host() const { return has_host_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool has_query() const { return query_start_ != kNone; }
  bool has_fragment() const { return fragment_start_ != kNone; }
  // The query and fragment without their "?" / "#" (empty when absent).
  std::string_view query() const;
  std::string_view fragment() const;

  // http, https, ws, wss, ftp, file.
  bool is_special() const { return special_; }
  bool is_http_or_https() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class Builder;
  static constexpr std::uint32_t kNone = 0xffffffffu;
  std::string_view slice(std::uint32_t from, std::uint32_t to) const {
    return std::string_view(href_).substr(from, to - from);
  }

  std::string href_;
  std::uint32_t scheme_end_ = 0;      // index of the ':' after the scheme
  std::uint32_t username_start_ = 0;  // username is [username_start_, username_end_)
  std::uint32_t username_end_ = 0;
  std::uint32_t host_start_ = 0;  // hostname is [host_start_, host_end_); ":port" follows
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;          // includes the "/." that guards a path starting with "//"
  std::uint32_t query_start_ = kNone;     // index of '?'
  std::uint32_t fragment_start_ = kNone;  // index of '#'
  std::int32_t port_ = -1;                // -1: no port (absent or the scheme's default)
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool special_ = false;
  bool dot_guard_ = false;  // href holds "/." before a path that starts with "//"
};

// Parses `input` against an optional base URL; a failure carries the text "failure".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Decodes every "%XX" escape; anything else is copied.
std::string percent_decode(std::string_view text);

// The local POSIX path a file URL names: file:///home/u/a%20b.txt -> "/home/u/a b.txt"
// (file://localhost/... likewise). Fails for other schemes, for a file URL with another host,
// and for a path holding an escaped "/" or a NUL, which would name a different file.
Result<std::string> file_url_to_path(const Url& url);
// The file URL of an absolute path ("/..."); fails for a relative or empty path.
Result<Url> path_to_file_url(std::string_view path);

// The URL patterns of the access check: "<scheme>://<host>[:<port>][<path>]" where each part is a
// literal with "*" standing for any run of characters. An omitted port matches only URLs without
// an explicit port; an omitted path matches any path. Query and fragment are not constrained.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);
  bool matches(const Url& url) const;
  bool matches(std::string_view url) const;
  std::string_view text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_;
};

}  // namespace kes::url
