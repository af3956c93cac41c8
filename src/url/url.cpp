// The basic URL parser and serialiser. Components are built in reusable per-thread buffers and
// then written once into the Url's single string, which keeps the common ASCII path to one
// allocation per URL.
#include "url/url.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "url/url_internal.h"

namespace kes::url {

using detail::append_encoded;
using detail::ascii_lower;
using detail::EncodeSet;
using detail::hex_value;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

namespace {

enum class SchemeType { kNotSpecial, kHttp, kHttps, kWs, kWss, kFtp, kFile };

// Compares exact lower-case names, picked by length first. The parser lower-cases a scheme before
// it gets here, and anything unlisted, including an empty scheme, counts as not special.
SchemeType scheme_type(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return SchemeType::kWs;
      break;
    case 3:
      if (scheme == "wss") return SchemeType::kWss;
      if (scheme == "ftp") return SchemeType::kFtp;
      break;
    case 4:
      if (scheme == "http") return SchemeType::kHttp;
      if (scheme == "file") return SchemeType::kFile;
      break;
    case 5:
      if (scheme == "https") return SchemeType::kHttps;
      break;
  }
  return SchemeType::kNotSpecial;
}

// Returns -1 where there is no default. A parsed port lies in 0 to 65535, so it can't equal -1 and
// such schemes keep any port they are given.
int default_port(SchemeType t) {
  switch (t) {
    case SchemeType::kHttp:
    case SchemeType::kWs:
      return 80;
    case SchemeType::kHttps:
    case SchemeType::kWss:
      return 443;
    case SchemeType::kFtp:
      return 21;
    default:
      return -1;
  }
}

// The URL record while it is being parsed.
struct Parts {
  std::string scheme;
  SchemeType type = SchemeType::kNotSpecial;
  std::string username, password;
  bool has_host = false;
  std::string host;  // serialised
  int port = -1;
  std::string path;  // "/seg/seg" (empty: no segments), or the opaque path
  bool opaque = false;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // Clears the strings rather than replacing them, so their storage can serve the next parse on
  // this thread. A field added to the record has to be reset here too, or its value leaks into the
  // next URL.
  void reset() {
    scheme.clear();
    type = SchemeType::kNotSpecial;
    username.clear();
    password.clear();
    has_host = false;
    host.clear();
    port = -1;
    path.clear();
    opaque = false;
    has_query = false;
    query.clear();
    has_fragment = false;
    fragment.clear();
  }
  bool special() const { return type != SchemeType::kNotSpecial; }
};

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The two letters must be a whole segment, so a third character has to be a delimiter: "C|/x"
// matches, "C|x" doesn't.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The path's first segment, when the path has segments.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  std::size_t next = path.find('/', 1);
  return path.substr(1, next == std::string_view::npos ? path.size() - 1 : next - 1);
}

bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Setting bit 0x20 folds E to e, so "%2E" counts as a dot just like "%2e". The buffer still holds
// such escapes undecoded when this is called.
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// Each dot may be literal or escaped, so the length runs from 2 for ".." to 6 for "%2e%2e". Two
// dots must consume the whole string, which rejects "..a" and "...".
bool is_double_dot(std::string_view s) {
  auto dot_at = [&](std::size_t& i) {
    if (i < s.size() && s[i] == '.') {
      i += 1;
      return true;
    }
    if (i + 2 < s.size() + 0 && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  if (s.size() < 2 || s.size() > 6) return false;
  std::size_t i = 0;
  return dot_at(i) && dot_at(i) && i == s.size();
}

// Drops the last segment along with its slash: "/a/b" becomes "/a", and "/a" becomes empty. An
// empty path stays as it is, so surplus ".." segments can't climb above the root. A file path made
// up of just a drive, such as "/C:", is kept so that ".." can't remove the drive. Callers pass
// segmented paths, which start with a slash, so rfind finds one.
void shorten_path(Parts& u) {
  if (u.path.empty()) return;
  if (u.type == SchemeType::kFile && u.path.find('/', 1) == std::string::npos &&
      is_normalized_drive_letter(first_segment(u.path))) {
    return;
  }
  u.path.erase(u.path.rfind('/'));
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Input bytes are widened as unsigned values from 0 to 255, so -1 can't clash with a real byte.
constexpr int kEof = -1;

}  // namespace

// Writes a finished record into a Url.
class Builder {
 public:
  // Adds up an upper estimate of the length, reserves it, then appends the components in their
  // final order. Each offset is taken from the string's size at the moment its component starts or
  // ends, so appends and offset assignments can't be reordered separately.
  static Url build(const Parts& u) {
    Url url;
    std::string& h = url.href_;
    std::size_t size = u.scheme.size() + 1 + u.path.size() + 8;
    // The extra 8 covers the two credential separators plus a colon and up to five port digits.
    if (u.has_host) size += 2 + u.username.size() + u.password.size() + u.host.size() + 8;
    if (u.has_query) size += 1 + u.query.size();
    if (u.has_fragment) size += 1 + u.fragment.size();
    h.reserve(size);
    h.append(u.scheme);
    url.scheme_end_ = static_cast<std::uint32_t>(h.size());
    h.push_back(':');
    url.special_ = u.special();
    url.has_host_ = u.has_host;
    url.opaque_path_ = u.opaque;
    if (u.has_host) {
      h.append("//");
      url.username_start_ = static_cast<std::uint32_t>(h.size());
      // A password without a username is still written, as ":pw@". The username range is then
      // empty and username_end_ points at the colon.
      if (!u.username.empty() || !u.password.empty()) {
        h.append(u.username);
        url.username_end_ = static_cast<std::uint32_t>(h.size());
        if (!u.password.empty()) {
          h.push_back(':');
          h.append(u.password);
        }
        h.push_back('@');
      } else {
        // With no credentials the username end equals the host start, which is how password()
        // knows there is nothing to look for.
        url.username_end_ = url.username_start_;
      }
      url.host_start_ = static_cast<std::uint32_t>(h.size());
      h.append(u.host);
      url.host_end_ = static_cast<std::uint32_t>(h.size());
      if (u.port >= 0) {
        h.push_back(':');
        h.append(std::to_string(u.port));
        url.port_ = u.port;
      }
    } else {
      // Without a host, all four offsets collapse onto the position after the scheme's colon,
      // giving empty ranges.
      url.username_start_ = url.username_end_ = url.host_start_ = url.host_end_ =
          static_cast<std::uint32_t>(h.size());
      // Without "/." a path starting with "//" would read back as a host.
      if (!u.opaque && u.path.size() > 1 && u.path[0] == '/' && u.path[1] == '/') {
        h.append("/.");
        url.dot_guard_ = true;
      }
    }
    // Taken after any "/." guard, so for "web:/.//x" the pathname is "//x" and the guard shows up
    // in the full string alone.
    url.path_start_ = static_cast<std::uint32_t>(h.size());
    h.append(u.path);
    if (u.has_query) {
      url.query_start_ = static_cast<std::uint32_t>(h.size());
      h.push_back('?');
      h.append(u.query);
    }
    if (u.has_fragment) {
      url.fragment_start_ = static_cast<std::uint32_t>(h.size());
      h.push_back('#');
      h.append(u.fragment);
    }
    return url;
  }

  // The record of an existing URL, for relative resolution.
  static std::string_view path_of(const Url& url) { return url.pathname(); }
  // Hands over the number itself, with -1 for none, so the base's port need not be parsed again
  // from text.
  static int port_of(const Url& url) { return url.port_; }
};

namespace {

struct Scratch {
  Parts parts;
  std::string cleaned, buffer, host_text;
};

// One set of buffers per thread lets threads parse without locking. The contents last until the
// next parse on the same thread, so results have to be copied out before then.
thread_local Scratch t_scratch;

// The values come from a URL that is already parsed and serialised, so they are copied as they
// are. Encoding or host parsing them again could change them.
void copy_authority(Parts& u, const Url& base) {
  u.username.assign(base.username());
  u.password.assign(base.password());
  u.has_host = base.has_host();
  u.host.assign(base.hostname());
  u.port = Builder::port_of(base);
}

// The base's fragment is not carried over: a relative reference keeps the base's path and query at
// most.
void copy_base(Parts& u, const Url& base, bool with_path, bool with_query) {
  copy_authority(u, base);
  if (with_path) u.path.assign(Builder::path_of(base));
  if (with_query) {
    u.has_query = base.has_query();
    u.query.assign(base.query());
  }
}

// Runs the state machine over the input and fills s.parts, returning false on failure with the
// record partly filled. One pass of the loop handles the character at p, and the step at the
// bottom then moves p on. A state that wants its successor to see the same character therefore
// does --p first. States that take a whole run of bytes leave p on the last byte consumed, for the
// same reason.
bool run(std::string_view in, const Url* base, Scratch& s) {
  Parts& u = s.parts;
  std::string& buffer = s.buffer;
  u.reset();
  buffer.clear();
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  std::ptrdiff_t p = 0;
  State state = State::kSchemeStart;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::uint32_t port_value = 0;
  // What follows the current character, and empty at the end, where substr past the size would
  // throw.
  auto remaining = [&]() { return p + 1 <= n ? in.substr(static_cast<std::size_t>(p + 1)) : ""; };
  auto rest_from_pointer = [&]() { return p < n ? in.substr(static_cast<std::size_t>(p)) : ""; };
  const bool base_file = base && scheme_type(base->scheme()) == SchemeType::kFile;

  for (;;) {
    int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (c != kEof &&
            (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
             c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          u.scheme.swap(buffer);
          buffer.clear();
          u.type = scheme_type(u.scheme);
          if (u.type == SchemeType::kFile) {
            state = State::kFile;
          } else if (u.special() && base && base->scheme() == u.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (u.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            u.opaque = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // What looked like a scheme wasn't one, as in "foo/bar". The step at the bottom of the
          // loop turns -1 into 0, so the input is read again from its start as a reference without
          // a scheme.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // A reference without a scheme needs a base. A base with an opaque path has no segments to
        // resolve against, so it accepts nothing but a fragment.
        if (!base || (base->has_opaque_path() && c != '#')) return false;
        if (base->has_opaque_path() && c == '#') {
          u.scheme.assign(base->scheme());
          u.type = scheme_type(u.scheme);
          u.path.assign(base->pathname());
          u.opaque = true;
          u.has_query = base->has_query();
          u.query.assign(base->query());
          u.has_fragment = true;
          state = State::kFragment;
        } else if (!base_file) {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        u.scheme.assign(base->scheme());
        u.type = scheme_type(u.scheme);
        if (c == '/' || (u.special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // Start from the base's path and query, then cut back by what comes next. At the end of
          // input both stay; "?" replaces the query; "#" keeps both. With base path "/a/b" and
          // input "c", the query is dropped, the path shortens to "/a", and the path state adds
          // "/c".
          copy_base(u, *base, true, true);
          if (c == '?') {
            u.has_query = true;
            u.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            u.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            u.has_query = false;
            u.query.clear();
            shorten_path(u);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (u.special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A single slash keeps the base's host, credentials and port but leaves the path empty,
          // so the new path replaces the old one entirely.
          copy_authority(u, *base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back in escaped
          // form. In "a@b@h" the second "@" finds "b" in the buffer and makes it "%40b", which is
          // appended after "a".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon splits username from password and is dropped. Later colons are part
            // of the password, even when they come after another "@", because the flag outlives
            // this loop.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? u.password : u.username,
                           static_cast<unsigned char>(b), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (u.special() && c == '\\')) {
          // Credentials were given but nothing follows the last "@", so there is no host for them
          // to belong to.
          if (at_sign_seen && buffer.empty()) return false;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          // Takes a run of ordinary bytes in one append. The scan has to stop at the same
          // characters the branches above test for, or one of them would be swallowed.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char b = in[static_cast<std::size_t>(end)];
            if (b == '@' || b == '/' || b == '?' || b == '#' || (b == '\\' && u.special())) break;
            ++end;
          }
          buffer.append(in.data() + p, static_cast<std::size_t>(end - p));
          p = end - 1;
        }
        break;

      case State::kHost:
        // Colons inside brackets belong to an IPv6 address, so in "[::1]:80" it is the colon after
        // the closing bracket that starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          if (!detail::parse_host(buffer, !u.special(), u.host)) return false;
          u.has_host = true;
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (u.special() && c == '\\')) {
          --p;
          if (u.special() && buffer.empty()) return false;
          if (!detail::parse_host(buffer, !u.special(), u.host)) return false;
          u.has_host = true;
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // The scan starts after the current byte, so a bracket or bracketed colon is always
          // consumed. It stops at the next bracket so that the flag is updated before any later
          // colon is judged.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char b = in[static_cast<std::size_t>(end)];
            if (b == ':' || b == '[' || b == ']' || b == '/' || b == '?' || b == '#' ||
                (b == '\\' && u.special())) {
              break;
            }
            ++end;
          }
          buffer.append(in.data() + p, static_cast<std::size_t>(end - p));
          p = end - 1;
        }
        break;

      case State::kPort:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          // Checking after each digit keeps the value at no more than 655359 before it is
          // rejected, so the 32-bit sum can't overflow. Leading zeros are harmless: "00080" gives
          // 80.
          if (port_value > 65535) return false;
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (u.special() && c == '\\')) {
          if (!buffer.empty()) {
            u.port = static_cast<int>(port_value) == default_port(u.type)
                         ? -1
                         : static_cast<int>(port_value);
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return false;
        }
        break;

      case State::kFile:
        u.scheme = "file";
        u.type = SchemeType::kFile;
        u.has_host = true;
        u.host.clear();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_file) {
          u.has_host = base->has_host();
          u.host.assign(base->hostname());
          u.path.assign(base->pathname());
          u.has_query = base->has_query();
          u.query.assign(base->query());
          if (c == '?') {
            u.has_query = true;
            u.query.clear();
            state = State::kQuery;
          } else if (c == '#') {
            u.has_fragment = true;
            state = State::kFragment;
          } else if (c != kEof) {
            u.has_query = false;
            u.query.clear();
            // A reference that names its own drive discards the base's path. Otherwise the last
            // segment goes, as in ordinary relative resolution. With base path "/C:/a", "D|/x"
            // ends as "/D:/x", while "b" ends as "/C:/b".
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path(u);
            } else {
              u.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_file) {
            u.has_host = base->has_host();
            u.host.assign(base->hostname());
            std::string_view base_first = first_segment(base->pathname());
            if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                is_normalized_drive_letter(base_first) && !base->pathname().empty()) {
              u.path.push_back('/');
              u.path.append(base_first);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // A drive letter where the host would be: it starts the path instead.
            state = State::kPath;
          } else if (buffer.empty()) {
            u.has_host = true;
            u.host.clear();
            state = State::kPathStart;
          } else {
            u.host.clear();
            if (!detail::parse_host(buffer, false, u.host)) return false;
            // Tested on the output of parse_host rather than the raw text. An empty host and
            // "localhost" thus end up as the same file URL.
            if (u.host == "localhost") u.host.clear();
            u.has_host = true;
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (u.special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          u.has_query = true;
          state = State::kQuery;
        } else if (c == '#') {
          u.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        if (c != kEof && c != '/' && c != '?' && c != '#' && !(u.special() && c == '\\')) {
          std::ptrdiff_t end = p;
          while (end < n) {
            char b = in[static_cast<std::size_t>(end)];
            if (b == '/' || b == '?' || b == '#' || (b == '\\' && u.special())) break;
            ++end;
          }
          // Encodes into the buffer rather than the path, because the dot and drive letter tests
          // below need the complete segment.
          append_encoded(buffer,
                         in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
                         EncodeSet::kPath);
          // Unlike the other scans this one lands on the delimiter itself and reloads c, so the
          // segment is finished in the same pass. The tests below must use the new c.
          p = end;
          c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : kEof;
        }
        const bool slash = c == '/' || (u.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path(u);
            // When ".." ends the path, an empty segment keeps the trailing slash: "/a/b/.."
            // shortens to "/a" and then becomes "/a/". Before another slash nothing is added,
            // since the next segment brings its own.
            if (!slash) u.path.push_back('/');
          } else if (is_single_dot(buffer) && !slash) {
            // A final "." leaves a trailing slash in the same way, so "/a/." becomes "/a/". A "."
            // in the middle adds nothing.
            u.path.push_back('/');
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path can be a drive, and "C|" is stored as "C:".
            // Other functions here look for the colon form when they protect or inherit a drive.
            if (u.type == SchemeType::kFile && u.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            u.path.push_back('/');
            u.path.append(buffer);
          }
          buffer.clear();
          if (c == '?') {
            u.has_query = true;
            state = State::kQuery;
          } else if (c == '#') {
            u.has_fragment = true;
            state = State::kFragment;
          }
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          u.has_query = true;
          state = State::kQuery;
        } else if (c == '#') {
          u.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          std::ptrdiff_t end = p;
          while (end < n && in[static_cast<std::size_t>(end)] != '?' &&
                 in[static_cast<std::size_t>(end)] != '#') {
            ++end;
          }
          // An opaque path goes straight into the record with no split at slashes, so dots and
          // drive letters in it have no special meaning.
          append_encoded(u.path,
                         in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
                         EncodeSet::kC0Control);
          p = end - 1;  // the loop steps onto the terminator
        }
        break;

      case State::kQuery:
        if (c == '#') {
          u.has_fragment = true;
          state = State::kFragment;
        } else if (c != kEof) {
          std::size_t end = in.find('#', static_cast<std::size_t>(p));
          if (end == std::string_view::npos) end = in.size();
          // A question mark inside the query is ordinary data, so the scan looks for "#" alone.
          // The encode set depends on the scheme, so u.type must be settled before this state.
          append_encoded(u.query,
                         in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                         u.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          append_encoded(u.fragment, in.substr(static_cast<std::size_t>(p)), EncodeSet::kFragment);
          p = n - 1;
        }
        break;
    }
    // The loop ends once a state has seen the end of input and left p there. A state that did --p
    // at the end puts p at n - 1, so its successor gets its own pass with kEof and can finish its
    // component.
    if (p >= n) break;
    ++p;
  }
  return true;
}

}  // namespace

Result<Url> parse(std::string_view input, const Url* base) {
  // The failure path needs no cleanup, because run resets the record before using it.
  Scratch& s = t_scratch;
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  const bool has_tab_or_newline = std::memchr(input.data(), '\t', input.size()) ||
                                  std::memchr(input.data(), '\n', input.size()) ||
                                  std::memchr(input.data(), '\r', input.size());
  if (has_tab_or_newline) {
    // Inputs without these characters skip the copy and are parsed in place. Otherwise input
    // becomes a view of s.cleaned, which run must leave alone while it reads.
    s.cleaned.clear();
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') s.cleaned.push_back(c);
    }
    input = s.cleaned;
  }
  if (!run(input, base, s)) return fail("failure");
  return Builder::build(s.parts);
}

// ---- Url accessors -------------------------------------------------------------------------

std::string_view Url::password() const {
  if (username_end_ < host_start_ && href_[username_end_] == ':') {
    return slice(username_end_ + 1, host_start_ - 1);
  }
  return {};
}

// The text between the host and the path is ":" plus digits when a port is stored, so skipping one
// character gives the digits. A default port was dropped in parsing and reads as empty here.
std::string_view Url::port() const {
  if (port_ < 0) return {};
  return slice(host_end_ + 1, path_start_);
}

std::optional<std::uint16_t> Url::port_number() const {
  if (port_ < 0) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}

// The path runs to the first of query, fragment or end of string. The query has to be tested
// first, because it comes before the fragment.
std::string_view Url::pathname() const {
  std::uint32_t end = query_start_ != kNone      ? query_start_
                      : fragment_start_ != kNone ? fragment_start_
                                                 : static_cast<std::uint32_t>(href_.size());
  return slice(path_start_, end);
}

std::string_view Url::query() const {
  if (query_start_ == kNone) return {};
  std::uint32_t end =
      fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  return slice(query_start_ + 1, end);
}

std::string_view Url::fragment() const {
  if (fragment_start_ == kNone) return {};
  return std::string_view(href_).substr(fragment_start_ + 1);
}

// Includes the "?", but a query that is present and empty gives an empty result, even though the
// full string still shows the "?".
std::string_view Url::search() const {
  if (query().empty()) return {};
  return slice(query_start_, query_start_ + 1 + static_cast<std::uint32_t>(query().size()));
}

// As with search(), a lone "#" reads as empty.
std::string_view Url::hash() const {
  if (fragment().empty()) return {};
  return std::string_view(href_).substr(fragment_start_);
}

bool Url::is_http_or_https() const {
  SchemeType t = scheme_type(scheme());
  return t == SchemeType::kHttp || t == SchemeType::kHttps;
}

std::string Url::origin() const {
  switch (scheme_type(scheme())) {
    case SchemeType::kHttp:
    case SchemeType::kHttps:
    case SchemeType::kWs:
    case SchemeType::kWss:
    case SchemeType::kFtp: {
      std::string out(protocol());
      out.append("//");
      out.append(host());
      return out;
    }
    case SchemeType::kFile:
      return "null";
    case SchemeType::kNotSpecial:
      break;
  }
  // A blob: URL has the origin of the http(s) URL it wraps.
  if (scheme() == "blob") {
    auto inner = parse(pathname());
    if (inner && inner->is_http_or_https()) return inner->origin();
  }
  return "null";
}

// Makes a single pass, so the result of one escape isn't decoded again: "%2541" becomes "%41". An
// incomplete or non-hex escape such as "%4" or "%zz" is copied literally, and "+" stays "+". The
// output can hold arbitrary bytes, NUL included, so it may not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, hence i + 2 is checked before they are read. For
    // "%41", 4 * 16 + 1 is 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kes::url
