// kes-url [--base BASE] INPUT: prints the parsed URL's components as one compact JSON object, or
// "failure" (exit 1).
#include <cstdio>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // The unsigned cast keeps bytes of 0x80 and above from turning negative, so they reach the
    // default case as large values and are copied through unchanged, leaving UTF-8 sequences
    // intact.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

int usage() {
  std::fputs("usage: kes-url [--base BASE] INPUT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view input, base_text;
  bool have_input = false, have_base = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A "--base" that comes last, or after a base was already taken, fails this test and is
    // treated as the input itself, or as a usage error if there already is one.
    if (arg == "--base" && !have_base && i + 1 < argc) {
      base_text = argv[++i];
      have_base = true;
    } else if (!have_input) {
      input = arg;
      have_input = true;
    } else {
      return usage();
    }
  }
  if (!have_input) return usage();

  kes::Result<kes::url::Url> base;
  if (have_base) {
    base = kes::url::parse(base_text);
    if (!base) {
      std::puts("failure");
      return 1;
    }
  }
  auto url = kes::url::parse(input, have_base ? &*base : nullptr);
  if (!url) {
    std::puts("failure");
    return 1;
  }
  // origin() returns a new string, while the table below holds views, so the result needs a name
  // that outlives the printing loop.
  const std::string origin = url->origin();
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"href", url->href()},         {"origin", origin},
      {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"host", url->host()},
      {"hostname", url->hostname()}, {"port", url->port()},
      {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()}};
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // The string starts as "{", so a size above 1 means a field has already been written.
    if (out.size() > 1) out.push_back(',');
    append_json_string(out, key);
    out.push_back(':');
    append_json_string(out, value);
  }
  out.append("}\n");
  std::fputs(out.c_str(), stdout);
  return 0;
}
