/*
 * Turns a page's bytes into valid UTF-8 in two stages: finding a charset label, then converting by
 * it. decode_page_bytes tries the byte-order mark, then the response header, then the meta tags;
 * both label sources lower-case their input before handing it to the same parser. The label
 * becomes an iconv name and convert runs it, while utf8_rule takes whatever has no usable
 * converter. Nothing is kept between calls.
 */
#include "mod_view_source/decode.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "util/unicode.h"

namespace kes::mod_view_source {

namespace {

// Changes ASCII letters alone, whatever the locale, so other bytes pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The value after "charset=" in `text` (already lower-case), without quotes.
std::optional<std::string> charset_after(std::string_view text) {
  const auto at = text.find("charset");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 7;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '=') return std::nullopt;
  ++i;
  while (i < text.size() && is_space(text[i])) ++i;
  char quote = 0;
  // A quoted value may hold spaces, an unquoted one ends at the first: charset="gbk" and
  // charset=gbk; both give gbk.
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) quote = text[i++];
  std::size_t end = i;
  while (end < text.size() && text[end] != quote && text[end] != ';' && text[end] != '>' &&
         text[end] != '/' && (quote || !is_space(text[end])) && text[end] != '"' &&
         text[end] != '\'')
    ++end;
  // An empty value counts as no charset, so the caller goes on to its next source instead of
  // passing on an empty label.
  if (end == i) return std::nullopt;
  return std::string(text.substr(i, end - i));
}

// The iconv name for a web label; empty for UTF-8 and the labels left to the UTF-8 rule.
std::string iconv_name(const std::string& label) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kNames{{
      {"gbk", "GB18030"},        {"gb2312", "GB18030"},        {"x-gbk", "GB18030"},
      {"gb_2312-80", "GB18030"}, {"chinese", "GB18030"},       {"gb18030", "GB18030"},
      {"big5", "BIG5-HKSCS"},    {"big5-hkscs", "BIG5-HKSCS"}, {"x-x-big5", "BIG5-HKSCS"},
      {"shift_jis", "CP932"},    {"shift-jis", "CP932"},       {"sjis", "CP932"},
      {"windows-31j", "CP932"},  {"euc-jp", "EUC-JP"},         {"euc-kr", "CP949"},
      {"iso-8859-1", "CP1252"},  {"latin1", "CP1252"},         {"us-ascii", "CP1252"},
      {"ascii", "CP1252"},
  }};
  if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return {};
  // Narrow labels map to wider encodings, gb2312 to GB18030 for instance, so characters beyond the
  // declared set still decode.
  for (const auto& [web, name] : kNames)
    if (web == label) return std::string(name);
  return label;  // windows-1252, koi8-r, iso-8859-2, ...: iconv knows most web labels
}

std::string utf8_rule(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return lossy_utf8(bytes);
}

std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Two-byte Chinese text grows to three bytes a character, hence 3/2; longer output just
  // reallocates.
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::array<char, 65536> buf;
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
    if (r != static_cast<std::size_t>(-1)) continue;
    // A full buf is no fault: its bytes are already appended and iconv has advanced in and
    // in_left, so the next round resumes there.
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character, then on from the next byte.
    out += "\xEF\xBF\xBD";
    // Skipping a single byte keeps the loop moving and lets decoding pick up again as early as
    // possible.
    ++in;
    --in_left;
  }
  char* o = buf.data();
  std::size_t o_left = buf.size();
  // With a null input iconv writes out whatever a stateful encoding still holds back; without this
  // call the last characters could be lost.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  return charset_after(ascii_lower(content_type));
}

std::optional<std::string> charset_of_meta(std::string_view bytes) {
  const std::string head = ascii_lower(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1024)));
  std::size_t from = 0;
  while ((from = head.find("<meta", from)) != std::string::npos) {
    const auto end = head.find('>', from);
    // A tag still open at the end of the 1,024 bytes is searched as far as it goes.
    const std::string_view tag = std::string_view(head).substr(
        from, end == std::string::npos ? std::string::npos : end - from);
    if (auto cs = charset_after(tag)) return cs;
    from += 5;
  }
  return std::nullopt;
}

std::string decode_page_bytes(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_rule(bytes);
  std::optional<std::string> label = charset_of_content_type(content_type);
  // Meta tags count only when the header names no charset. A header label unknown to iconv
  // therefore leads to utf8_rule, not to the meta tags.
  if (!label) label = charset_of_meta(bytes);
  if (label) {
    const std::string name = iconv_name(*label);
    if (!name.empty()) {
      // iconv's UTF-8 is looser than ours: it takes labels that merely resemble "utf8" for
      // UTF-8 and lets code points above U+10FFFF through, so its output meets the same rule.
      if (auto text = convert(bytes, name)) {
        if (is_valid_utf8(*text)) return std::move(*text);
        return lossy_utf8(*text);
      }
    }
  }
  return utf8_rule(bytes);
}

}  // namespace kes::mod_view_source
