/*
 * Compares the URL parser with answers recorded from Node, then checks what those answers do not
 * cover. Two small readers load tests/url/inputs.txt and expected.json; the first test proves that
 * both list the same cases in the same order, and the second parses each case and compares it by
 * component index, with a short table of deliberate differences taking precedence. The remaining
 * tests walk inline tables for accessors, file paths, access patterns and the kes-url program,
 * which is started through a shell. KES_SOURCE_DIR and KES_BINARY_DIR must therefore point at the
 * source tree and the built program. The tests share no changing state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"
#include "util/utf8.h"

namespace kes::url {
namespace {

// ---- Reading the oracle files --------------------------------------------------------------

std::string read_text(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error. The oracle tests notice it
  // later, because an empty expected.json yields no cases and they assert that there are some.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// inputs.txt notation: <U+XXXX> is that code point, <> is nothing.
std::string decode_notation(std::string_view text) {
  std::string out;
  // Text that fits neither notation is copied byte by byte, so a lone < or UTF-8 in the line
  // passes through unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A line holding just <> stands for the empty input, which a blank line could not express
    // because read_inputs skips blank lines. The ++i here and the one in the loop together step
    // over both characters.
    if (text.substr(i, 2) == "<>") {
      ++i;
      continue;
    }
    if (text.substr(i, 3) == "<U+") {
      std::size_t end = text.find('>', i);
      // The distance from < to > is 3 plus the number of digits, so 7 to 9 admits four to six
      // digits. <U+0041> has distance 7 and becomes A, while <U+41> has distance 5 and stays as
      // written.
      if (end != std::string_view::npos && end - i >= 7 && end - i <= 9) {
        kes::append_utf8(out, static_cast<unsigned>(std::stoul(
                                  std::string(text.substr(i + 3, end - i - 3)), nullptr, 16)));
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// One recorded parse. An absent base differs from an empty one, and components, when present,
// follow the order of kKeys.
struct Case {
  std::string input;
  std::optional<std::string> base;
  std::optional<std::vector<std::string>> components;  // none: the parse fails
};

// A reader for the one shape gen_expected.mjs writes: strings, null and arrays inside the
// top-level object's "cases" member.
class ExpectedReader {
 public:
  // Takes the whole text at once. The helpers below consume it from front to back through p_, so
  // cases() is meant to be called once per reader.
  explicit ExpectedReader(std::string text) : s_(std::move(text)) {}

  // Reads entries of the form [input, base or null, components or null]. An unexpected character
  // makes a helper throw, which gtest reports as a failed test.
  std::vector<Case> cases() {
    std::vector<Case> out;
    // The marker is matched to the letter, without spaces, and is 9 characters long, so at + 9 is
    // the first position inside the array. Without the marker the result is empty.
    std::size_t at = s_.find("\"cases\":[");
    if (at == std::string::npos) return out;
    p_ = at + 9;
    skip_space();
    while (p_ < s_.size() && s_[p_] != ']') {
      expect('[');
      Case c;
      c.input = string();
      expect(',');
      // peek_null looks exactly at p_ and skips nothing. That works because expect has already
      // skipped the space behind the comma; 4 is the length of null.
      if (peek_null()) {
        p_ += 4;
      } else {
        c.base = string();
      }
      expect(',');
      if (peek_null()) {
        p_ += 4;
      } else {
        expect('[');
        std::vector<std::string> parts;
        while (s_[p_] != ']') {
          parts.push_back(string());
          // string() has skipped the space behind the closing quote, so p_ is on a comma or on the
          // closing bracket here. Space after the comma is left to the next string() call.
          if (s_[p_] == ',') ++p_;
        }
        // Steps over the bracket that closes the components; the expect below then takes the one
        // that closes the entry.
        ++p_;
        c.components = std::move(parts);
      }
      expect(']');
      out.push_back(std::move(c));
      skip_space();
      // The comma is optional, so the last entry ends the loop at the closing bracket in the same
      // way as the others go on to their successor.
      if (s_[p_] == ',') ++p_;
      skip_space();
    }
    return out;
  }

 private:
  void skip_space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n')) ++p_;
  }
  // Skips space on both sides of the wanted character. Callers rely on the second skip when they
  // look at s_[p_] directly afterwards.
  void expect(char c) {
    skip_space();
    if (p_ >= s_.size() || s_[p_] != c) throw std::runtime_error("expected.json: bad shape");
    ++p_;
    skip_space();
  }
  bool peek_null() { return s_.compare(p_, 4, "null") == 0; }
  unsigned hex4() {
    unsigned v = std::stoul(s_.substr(p_, 4), nullptr, 16);
    p_ += 4;
    return v;
  }
  // Decodes one JSON string to UTF-8. It leaves p_ on the first character after the closing quote
  // that is not space, which the comma and bracket checks in cases() need.
  std::string string() {
    skip_space();
    if (p_ >= s_.size() || s_[p_] != '"') throw std::runtime_error("expected.json: bad shape");
    ++p_;
    std::string out;
    while (s_[p_] != '"') {
      char c = s_[p_++];
      // Bytes outside an escape are copied unchanged, so UTF-8 in the file needs no decoding.
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      char e = s_[p_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xd800 && cp < 0xdc00 && s_.compare(p_, 2, "\\u") == 0) {
            p_ += 2;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4() - 0xdc00);
          }
          kes::append_utf8(out, cp);
          break;
        }
        default:
          // A quote, a backslash and a slash stand for themselves after the backslash.
          out.push_back(e);
      }
    }
    ++p_;
    skip_space();
    return out;
  }

  std::string s_;
  // Offset of the next unread byte in s_, moved by the helpers and shared between them.
  std::size_t p_ = 0;
};

// Returns pairs of input and optional base in file order. That order matters, since the first test
// matches them with the recorded cases by index.
std::vector<std::pair<std::string, std::optional<std::string>>> read_inputs() {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  std::istringstream lines(read_text(std::string(KES_SOURCE_DIR) + "/tests/url/inputs.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with(";;")) continue;
    // The line is split before the notation is decoded, so a tab inside an input has to be written
    // as <U+0009>. A tab with nothing behind it gives an empty base, which is not the same as no
    // base.
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      out.emplace_back(decode_notation(line), std::nullopt);
    } else {
      out.emplace_back(decode_notation(line.substr(0, tab)), decode_notation(line.substr(tab + 1)));
    }
  }
  return out;
}

// The order must stay the same as in kKeys and in the recorded arrays, because the comparison goes
// by index alone.
std::array<std::string, 11> components_of(const Url& u) {
  return {std::string(u.href()),     u.origin(),
          std::string(u.protocol()), std::string(u.username()),
          std::string(u.password()), std::string(u.host()),
          std::string(u.hostname()), std::string(u.port()),
          std::string(u.pathname()), std::string(u.search()),
          std::string(u.hash())};
}

// Names the component in a failure message; index k here belongs to index k of components_of.
constexpr const char* kKeys[] = {"href",     "origin", "protocol", "username", "password", "host",
                                 "hostname", "port",   "pathname", "search",   "hash"};

// Cases whose answer is not the oracle's; every other case must match it in every component.
struct Deviation {
  // Compared with the decoded input, not with its notation in inputs.txt. The base plays no part
  // in the lookup, so an entry covers its input whatever base it is paired with.
  std::string_view input;
  std::optional<std::string_view> href;  // none: the parse fails
};
const Deviation kDeviations[] = {
    // UTS #46 runs with CheckBidi: in a domain with right-to-left text, a label that breaks the
    // bidi rule (starting with an Arabic-Indic digit, or mixing Latin letters with those digits)
    // fails. The oracle skips that check.
    {"http://\u0661\u0662\u0663/", std::nullopt},
    {"http://a\u0661.com/", std::nullopt},
    // A ".." at the very end of a path leaves an empty last segment, also when the path was
    // empty before; the oracle drops it in that case only.
    {"sc://h/..", "sc://h/"},
    {"non-spec://h/..", "non-spec://h/"},
    // An A-label whose Punycode decodes to ASCII only ("ab") is no A-label: UTS #46 refuses
    // it. The oracle keeps it.
    {"http://xn--ab-.com/", std::nullopt},
};

// Returns a pointer into the constant table, valid for the whole run, or null when the oracle's
// answer applies.
const Deviation* deviation_for(const std::string& input) {
  for (const auto& d : kDeviations) {
    if (d.input == input) return &d;
  }
  return nullptr;
}

// ---- Oracle comparison ---------------------------------------------------------------------

TEST(UrlOracle, InputsAndExpectationsAgree) {
  auto inputs = read_inputs();
  auto cases =
      ExpectedReader(read_text(std::string(KES_SOURCE_DIR) + "/tests/url/expected.json")).cases();
  ASSERT_FALSE(cases.empty());
  // Equal sizes must be established before the loop, which indexes inputs with positions taken
  // from cases.
  ASSERT_EQ(inputs.size(), cases.size()) << "regenerate with node tests/url/gen_expected.mjs";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(inputs[i].first, cases[i].input) << "case " << i;
    EXPECT_EQ(inputs[i].second, cases[i].base) << "case " << i;
  }
}

TEST(UrlOracle, EveryComponentMatchesNode) {
  auto cases =
      ExpectedReader(read_text(std::string(KES_SOURCE_DIR) + "/tests/url/expected.json")).cases();
  ASSERT_GT(cases.size(), 0u);
  for (const Case& c : cases) {
    std::string label = "input '" + c.input + "'" + (c.base ? " base '" + *c.base + "'" : "");
    // Declared outside the block below because parse receives a pointer to it; the parsed base has
    // to outlive that block.
    std::optional<Url> base;
    if (c.base) {
      auto b = parse(*c.base);
      if (!b) {
        // With an unusable base the whole parse must fail, so the oracle has to have recorded a
        // failure as well. The input itself is then not parsed.
        EXPECT_FALSE(c.components) << label << ": base does not parse";
        continue;
      }
      base = *b;
    }
    auto got = parse(c.input, base ? &*base : nullptr);
    // Checked before the recorded components, which are ignored for such an input. Success or
    // failure must agree with the table, and on success just the href is compared.
    if (const Deviation* d = deviation_for(c.input)) {
      EXPECT_EQ(got.has_value(), d->href.has_value()) << label;
      if (got && d->href) {
        EXPECT_EQ(got->href(), *d->href) << label;
      }
      continue;
    }
    if (!c.components) {
      EXPECT_FALSE(got) << label << " gave " << (got ? std::string(got->href()) : "");
      if (!got) {
        // The error text is part of the contract: a refused input gives this one word, without a
        // reason.
        EXPECT_EQ(got.error(), "failure");
      }
      continue;
    }
    EXPECT_TRUE(got) << label << ": expected " << (*c.components)[0];
    if (!got) continue;
    auto mine = components_of(*got);
    // Stops before the loop when the recorded array has another length, since k indexes both
    // sides.
    ASSERT_EQ(c.components->size(), mine.size());
    for (std::size_t k = 0; k < mine.size(); ++k) {
      EXPECT_EQ(mine[k], (*c.components)[k]) << label << " (" << kKeys[k] << ")";
    }
    // Serialising and reparsing gives the same URL.
    auto again = parse(got->href());
    // No base is passed, so the href must be complete in itself.
    ASSERT_TRUE(again) << label;
    EXPECT_EQ(again->href(), got->href()) << label;
  }
}

// ---- Accessors beyond the oracle's components ----------------------------------------------

TEST(Url, QueryAndFragmentPresenceIsKeptApartFromTheirText) {
  const struct {
    std::string_view input;
    bool has_query, has_fragment;
    std::string_view query, fragment;
  } cases[] = {
      {"http://a/", false, false, "", ""}, {"http://a/?", true, false, "", ""},
      {"http://a/#", false, true, "", ""}, {"http://a/?q=1#f", true, true, "q=1", "f"},
      {"sc:x?#", true, true, "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->has_query(), c.has_query) << c.input;
    EXPECT_EQ(u->has_fragment(), c.has_fragment) << c.input;
    EXPECT_EQ(u->query(), c.query) << c.input;
    EXPECT_EQ(u->fragment(), c.fragment) << c.input;
  }
}

TEST(Url, SchemeKindsAndPorts) {
  const struct {
    std::string_view input, scheme;
    bool special, http_or_https, opaque, has_host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"HTTPS://a:8443/", "https", true, true, false, true, 8443},
      {"http://a:80/", "http", true, true, false, true, std::nullopt},
      {"ws://a:0/", "ws", true, false, false, true, 0},
      {"file:///x", "file", true, false, false, true, std::nullopt},
      {"sc://h:7/", "sc", false, false, false, true, 7},
      {"sc:/p", "sc", false, false, false, false, std::nullopt},
      {"mailto:x@y", "mailto", false, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->scheme(), c.scheme) << c.input;
    EXPECT_EQ(u->is_special(), c.special) << c.input;
    EXPECT_EQ(u->is_http_or_https(), c.http_or_https) << c.input;
    EXPECT_EQ(u->has_opaque_path(), c.opaque) << c.input;
    EXPECT_EQ(u->has_host(), c.has_host) << c.input;
    EXPECT_EQ(u->port_number(), c.port) << c.input;
  }
}

TEST(Url, CopiesOwnTheirText) {
  std::string text = "https://user@example.com:8080/a?b#c";
  Url copy;
  {
    auto u = parse(text);
    ASSERT_TRUE(u);
    // The original dies at the end of this block, so the copy must not refer to its storage.
    copy = *u;
  }
  // Overwriting with the same length reuses the buffer, so a view into the input text would now
  // read x characters.
  text.assign(text.size(), 'x');
  EXPECT_EQ(copy.href(), "https://user@example.com:8080/a?b#c");
  EXPECT_EQ(copy.host(), "example.com:8080");
  EXPECT_EQ(copy.username(), "user");
}

TEST(Url, PercentDecodeLeavesBrokenEscapes) {
  // %zz has no hex digits and %4 is too short, so both stay as written while the escapes around
  // them are decoded. The second case joins three escaped bytes into one character.
  EXPECT_EQ(percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(percent_decode("%E4%B8%AD"), "\u4e2d");
}

// ---- File URLs and local paths -------------------------------------------------------------

TEST(FileUrl, NamesALocalPath) {
  // An empty host and localhost in either case name this machine; another host has no local path.
  // An escaped slash or NUL is refused, since decoding it would add a separator or end the path
  // early for C calls. %2e%2e is already resolved as .. by the parser, which turns /a/%2e%2e/c
  // into /c.
  const struct {
    std::string_view url;
    std::optional<std::string_view> path;
  } cases[] = {
      {"file:///home/u/a%20b.txt", "/home/u/a b.txt"},
      {"file://localhost/home/u/a%20b.txt", "/home/u/a b.txt"},
      {"file://LOCALHOST/etc/hosts", "/etc/hosts"},
      {"file:///tmp/%E4%B8%AD.txt", "/tmp/\u4e2d.txt"},
      {"file:///", "/"},
      {"file://", "/"},
      {"file:///a/b/../c", "/a/c"},
      {"file:///a/%2e%2e/c", "/c"},
      {"file://server/share/x", std::nullopt},
      {"file:///a%2Fb", std::nullopt},
      {"file:///a%2f..%2f..%2fetc", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"http://localhost/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse(c.url);
    ASSERT_TRUE(u) << c.url;
    auto path = file_url_to_path(*u);
    EXPECT_EQ(path.has_value(), c.path.has_value()) << c.url;
    if (path && c.path) {
      EXPECT_EQ(*path, *c.path) << c.url;
    }
  }
}

TEST(FileUrl, FromAnAbsolutePathAndBack) {
  // Characters with a meaning in a URL have to be escaped or the way back would give another path:
  // ? and # would start a query or fragment, a backslash would count as a slash, a tab would be
  // dropped and a bare % could begin an escape.
  const struct {
    std::string_view path, href;
  } cases[] = {
      {"/home/u/a b.txt", "file:///home/u/a%20b.txt"},
      {"/", "file:///"},
      {"/tmp/100%.txt", "file:///tmp/100%25.txt"},
      {"/tmp/a?b#c.txt", "file:///tmp/a%3Fb%23c.txt"},
      {"/tmp/back\\slash", "file:///tmp/back%5Cslash"},
      {"/tmp/\u4e2d", "file:///tmp/%E4%B8%AD"},
      {"/tmp/tab\there", "file:///tmp/tab%09here"},
  };
  for (const auto& c : cases) {
    auto u = path_to_file_url(c.path);
    ASSERT_TRUE(u) << c.path;
    EXPECT_EQ(u->href(), c.href) << c.path;
    auto back = file_url_to_path(*u);
    ASSERT_TRUE(back) << c.path;
    EXPECT_EQ(*back, c.path);
  }
  // Just absolute paths have a file URL. Neither the current folder nor ~ is filled in.
  for (std::string_view bad : {"", "relative/x", "./x", "~/x"}) {
    EXPECT_FALSE(path_to_file_url(bad)) << bad;
  }
}

// ---- URL patterns of the access check ------------------------------------------------------

TEST(UrlPattern, MatchesSchemeHostAndPort) {
  // A pattern without a port accepts the scheme's default port alone, and :* accepts other ports
  // too. User names, queries and fragments do not affect the match. *.example.com needs a label in
  // front, so the bare domain fails. A text that does not parse as a URL simply does not match.
  const struct {
    std::string_view pattern, url;
    bool matches;
  } cases[] = {
      {"http://*", "http://example.com/a?b#c", true},
      {"http://*", "http://127.0.0.1/", true},
      {"http://*", "http://example.com:80/", true},  // the default port is no port
      {"http://*", "http://example.com:8080/", false},
      {"http://*", "https://example.com/", false},
      {"http://*", "HTTP://EXAMPLE.COM/", true},
      {"https://*", "https://[::1]/", true},
      {"https://*", "https://user:pw@example.com/x", true},
      {"https://*:*", "https://example.com:8443/", true},
      {"https://*:*", "https://example.com/", true},
      {"http://*:*", "http://example.com:1/", true},
      {"http://*:*", "ws://example.com:1/", false},
      {"file://*", "file:///home/u/x.html", true},
      {"file://*", "file://server/share", true},
      {"file://*", "http://example.com/", false},
      {"http://*", "about:blank", false},
      {"http://*", "not a url", false},
      {"https://*.example.com", "https://a.example.com/", true},
      {"https://*.example.com", "https://example.com/", false},
      {"https://example.com/app/*", "https://example.com/app/x", true},
      {"https://example.com/app/*", "https://example.com/other", false},
      {"http://*:8080", "http://a:8080/", true},
      {"http://*:8080", "http://a:8081/", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RefusesMalformedPatterns) {
  // Covers a missing scheme, a missing //, a space in the scheme, a port that is not a number and
  // a user name.
  for (std::string_view bad :
       {"", "*", "http:*", "://*", "ht tp://*", "http://*:x", "http://a@*"}) {
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
  }
}

// ---- The kes-url tool ----------------------------------------------------------------------

struct ToolRun {
  std::string out;
  // Stays -1 when the program could not be started or did not exit by itself, which none of the
  // tests accepts.
  int status = -1;
};

// The arguments are pasted into a shell command, so callers must quote them for the shell.
// Standard error is discarded and does not show up in out.
ToolRun run_tool(const std::string& args) {
  ToolRun r;
  std::string command = std::string(KES_BINARY_DIR) + "/kes-url " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  // The loop below ends when fread returns 0 and appends by count, so the output may be longer
  // than the chunk or contain NUL bytes.
  char chunk[512];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) r.out.append(chunk, n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(KesUrlTool, PrintsComponentsAsJson) {
  // In 0x7f.1 the first part is 127 and the last part fills the remaining three bytes, giving
  // 127.0.0.1. In the last row the shell's single quotes keep the backslash, which an http URL
  // reads as a slash; resolved against /a/b this gives /c/ followed by the escaped quote, %22.
  const struct {
    std::string args, out;
  } cases[] = {
      {"'http://0x7f.1/'",
       R"({"href":"http://127.0.0.1/","origin":"http://127.0.0.1","protocol":"http:",)"
       R"("username":"","password":"","host":"127.0.0.1","hostname":"127.0.0.1","port":"",)"
       R"("pathname":"/","search":"","hash":""})"},
      {"'HTTPS://B\u00fccher.Example:443/a/../b?q#f'",
       R"({"href":"https://xn--bcher-kva.example/b?q#f","origin":"https://xn--bcher-kva.example",)"
       R"("protocol":"https:","username":"","password":"","host":"xn--bcher-kva.example",)"
       R"("hostname":"xn--bcher-kva.example","port":"","pathname":"/b","search":"?q","hash":"#f"})"},
      {"'file:///home/u/a%20b.txt'",
       R"({"href":"file:///home/u/a%20b.txt","origin":"null","protocol":"file:","username":"",)"
       R"("password":"","host":"","hostname":"","port":"","pathname":"/home/u/a%20b.txt",)"
       R"("search":"","hash":""})"},
      {"--base 'http://u:p@h:81/a/b' '../c\\\"d'",
       R"({"href":"http://u:p@h:81/c/%22d","origin":"http://h:81","protocol":"http:",)"
       R"("username":"u","password":"p","host":"h:81","hostname":"h","port":"81",)"
       R"("pathname":"/c/%22d","search":"","hash":""})"},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_EQ(r.out, c.out + "\n") << c.args;
  }
}

TEST(KesUrlTool, PrintsFailure) {
  // The reasons differ: a port above 65535, a relative input without a base, a base that is itself
  // relative, and an unclosed bracket. The word goes to standard output and the exit status is 1
  // in each case.
  for (std::string args :
       {"'http://a:99999/'", "relative", "--base relative x", "'http://[::1/'"}) {
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "failure\n") << args;
  }
}

}  // namespace
}  // namespace kes::url
