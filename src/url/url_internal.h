// Shared pieces of the URL parser: percent-encode sets and host parsing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include "util/hex.h"

namespace kes::url::detail {

// The percent-encode sets, as byte tables. Every byte >= 0x80 is in every set, so UTF-8 input is
// encoded byte by byte.
enum class EncodeSet : std::uint8_t {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent
};

struct EncodeTable {
  std::array<std::array<bool, 256>, 7> in_set{};
};

constexpr EncodeTable make_encode_table() {
  EncodeTable t{};
  auto add = [&](int set, std::string_view chars) {
    for (char c : chars) t.in_set[set][static_cast<unsigned char>(c)] = true;
  };
  for (int set = 0; set < 7; ++set) {
    for (int b = 0; b < 256; ++b) t.in_set[set][b] = b < 0x20 || b > 0x7e;
  }
  add(1, " \"<>`");
  add(2, " \"#<>");
  add(3, " \"#<>'");
  add(4, " \"#<>?`{}");
  add(5, " \"#<>?`{}/:;=@[\\]^|");
  add(6, " \"#<>?`{}/:;=@[\\]^|$%&+,");
  return t;
}

inline constexpr EncodeTable kEncodeTable = make_encode_table();

inline bool in_encode_set(unsigned char byte, EncodeSet set) {
  return kEncodeTable.in_set[static_cast<int>(set)][byte];
}

inline void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 15]);
}

inline void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (in_encode_set(byte, set)) {
    append_percent_encoded(out, byte);
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

// Copies runs of bytes outside the set in one step; the parser spends most of its time here.
inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  const auto& table = kEncodeTable.in_set[static_cast<int>(set)];
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (table[c]) {
      out.append(text.data() + run, i - run);
      append_percent_encoded(out, c);
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

using kes::hex_value;
inline bool is_ascii_alpha(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// Parses a host and appends its serialisation to `out` (IPv6 with brackets). `opaque` is set for
// non-special schemes. Returns false on failure, leaving `out` in an unspecified state.
bool parse_host(std::string_view input, bool opaque, std::string& out);

}  // namespace kes::url::detail
