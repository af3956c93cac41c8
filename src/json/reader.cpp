// The text reader: parse() and TextReader, with the reader's positions and messages.
#include "json/json.h"
#include "json/json_internal.h"
#include "util/unicode.h"
#include "util/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "util/hex.h"
#include "util/large_buffer.h"

namespace kes::json {

using namespace internal;

// ---------------------------------------------------------------------------------------------
// Positions and the reader's messages

namespace {

// A string this long (an attachment's Base64) is read into a buffer reserved at its size.
constexpr std::size_t kLargeString = std::size_t(1) << 20;

// The line is counted from 1; the column is the count of bytes of the line before `index`, i.e.
// the 1-based column of the byte just before it (0 right after a line feed).
std::string with_position(std::string_view text, std::size_t index, std::string_view message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(index - line_start);
  return out;
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The text parser. Errors are reported at the byte index the reader stands at ("here": just
// after what it consumed) or at the byte it looked at without consuming ("next").

struct ParserAccess {
  const char* s;
  std::size_t n;
  std::size_t i;
  // Counts down on entering a container and up on leaving it, and reaching 0 is the failure.
  // Starting from 3, two nested levels are accepted and the third is refused.
  int depth_left;
  // Only carried through for TextReader. The recursive array() and object() keep their own local
  // flags, so parsing a nested value does not disturb the typed reader's state.
  bool first;
  std::string_view text;
  std::string error;
  // Shared by all nesting levels. Each level remembers the size at its start and removes what it
  // added, so entries below that point belong to the enclosing levels.
  std::vector<Value> value_stack;
  std::vector<Object::Member> member_stack;

  static ParserAccess open(const TextReader& r) {
    // Positional initialization in member order: the last three are the error text and the two
    // empty stacks. A new member has to be added here in the same place.
    return {r.text_.data(), r.text_.size(), r.pos_, r.depth_left_, r.first_, r.text_, {}, {}, {}};
  }
  // Callers run this after failures as well, so the reader's position then stands where parsing
  // stopped.
  void close(TextReader& r) const {
    r.pos_ = i;
    r.depth_left_ = depth_left;
    r.first_ = first;
  }

  bool fail_here(std::string_view message) {
    error = with_position(text, i, message);
    return false;
  }
  bool fail_next(std::string_view message) {
    // The byte looked at has not been consumed, so one is added to make the column point at it. At
    // the end of the text there is no such byte and the index is held at n.
    error = with_position(text, std::min(n, i + 1), message);
    return false;
  }

  void skip_ws() {
    while (i < n) {
      char c = s[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i;
      } else {
        break;
      }
    }
  }

  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i == n) return fail_here(kEofValue);
      // The wrong byte is consumed before the failure: `nulx` reports column 4, the column of the
      // x, while `nul` runs into the end and reports EOF.
      if (s[i++] != expected) return fail_here(kExpectedIdent);
    }
    return true;
  }

  bool enter() {
    // Must run before the bracket is consumed, as fail_next() then points at the bracket. Limiting
    // depth also bounds the recursion through value().
    if (--depth_left == 0) return fail_next(kRecursionLimit);
    return true;
  }

  bool value(Value& out);
  bool array(Value& out);
  bool object(Value& out);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint32_t& out);
  bool number(bool positive, Value& out);
  bool scalar(Value& out);
};

bool ParserAccess::value(Value& out) {
  skip_ws();
  if (i == n) return fail_next(kEofValue);
  switch (s[i]) {
    case '[':
      return array(out);
    case '{':
      return object(out);
    default:
      return scalar(out);
  }
}

// Any value but a container ('[' and '{' are the caller's business).
bool ParserAccess::scalar(Value& out) {
  // Reads s[i] without a bounds test or whitespace skipping, so callers must have established that
  // i < n and that a token starts here.
  switch (s[i]) {
    case 'n':
      ++i;
      if (!ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++i;
      if (!ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++i;
      if (!ident("alse")) return false;
      out = Value(false);
      return true;
    case '-':
      ++i;
      return number(false, out);
    case '"': {
      ++i;
      std::string text;
      if (!string(text)) return false;
      out = Value(std::move(text));
      return true;
    }
    default:
      if (is_digit(s[i])) return number(true, out);
      return fail_next(kExpectedValue);
  }
}

bool ParserAccess::array(Value& out) {
  if (!enter()) return false;
  ++i;
  // Elements collect on a stack shared by every level, so that each array is allocated once,
  // at its final size.
  const std::size_t base = value_stack.size();
  bool first_element = true;
  for (;;) {
    skip_ws();
    // The end of input gives different messages depending on where it falls: `[1` is an unfinished
    // list, while `[1,` below is a missing value.
    if (i == n) return fail_next(kEofList);
    char c = s[i];
    if (c == ']') break;
    if (!first_element) {
      if (c != ',') return fail_next(kExpectedListCommaOrEnd);
      ++i;
      skip_ws();
      if (i == n) return fail_next(kEofValue);
      // Checked here, right after the comma, so that `[1,]` is reported as a trailing comma and
      // not as an unexpected value.
      if (s[i] == ']') return fail_next(kTrailingComma);
    }
    first_element = false;
    Value element;
    if (!value(element)) return false;
    // Pushed only when complete, so a nested array has already taken its own entries off. In
    // [1,[2,3]] the stack holds 1,2,3, shrinks to 1, then receives the inner array.
    value_stack.push_back(std::move(element));
  }
  ++i;
  ++depth_left;
  // The iterator is formed only after the loop, because a push may reallocate the stack. That is
  // why the level's start is kept as an index.
  auto first = value_stack.begin() + static_cast<std::ptrdiff_t>(base);
  out = Value(Array(std::make_move_iterator(first), std::make_move_iterator(value_stack.end())));
  // The elements were moved out but their shells remain; erasing them restores the size the
  // enclosing level expects.
  value_stack.erase(first, value_stack.end());
  return true;
}

// Works like array() on its own stack, with a key and colon before each value. Keys are decoded
// like any string, so escapes in them are resolved.
bool ParserAccess::object(Value& out) {
  if (!enter()) return false;
  ++i;
  const std::size_t base = member_stack.size();
  bool first_member = true;
  for (;;) {
    skip_ws();
    if (i == n) return fail_next(kEofObject);
    char c = s[i];
    if (c == '}') break;
    if (!first_member) {
      if (c != ',') return fail_next(kExpectedObjectCommaOrEnd);
      ++i;
      skip_ws();
      if (i == n) return fail_next(kEofValue);
      // `c` still holds the comma and has to be reloaded, since the quote test below looks at it.
      c = s[i];
      if (c == '}') return fail_next(kTrailingComma);
    }
    first_member = false;
    if (c != '"') return fail_next(kKeyMustBeString);
    ++i;
    Object::Member member;
    if (!string(member.first)) return false;
    skip_ws();
    if (i == n) return fail_next(kEofObject);
    if (s[i] != ':') return fail_next(kExpectedColon);
    ++i;
    if (!value(member.second)) return false;
    member_stack.push_back(std::move(member));
  }
  ++i;
  ++depth_left;
  auto first = member_stack.begin() + static_cast<std::ptrdiff_t>(base);
  out = Value(Object::from_members(std::vector<Object::Member>(
      std::make_move_iterator(first), std::make_move_iterator(member_stack.end()))));
  member_stack.erase(first, member_stack.end());
  return true;
}

// After the opening quote. The text is checked for UTF-8 once it is complete, as the failure is
// reported after the closing quote.
bool ParserAccess::string(std::string& out) {
  // Start of the run not yet copied to `out`. Plain bytes are copied in whole runs, when an escape
  // or the closing quote ends them.
  std::size_t start = i;
  bool utf8_ok = true;
  for (;;) {
    while (i + 8 <= n && !has_string_stop(load8(s + i))) i += 8;
    while (i < n && !is_string_stop(static_cast<unsigned char>(s[i]))) ++i;
    if (i == n) return fail_here(kEofString);
    char c = s[i];
    if (c == '"') {
      if (utf8_ok) {
        // Each run between escapes is checked alone, so a multi-byte character cannot be pieced
        // together across an escape. Once a run fails, later ones are not checked.
        utf8_ok = is_valid_utf8(std::string_view(s + start, i - start));
      }
      // Applies only when nothing has been copied yet, in practice to a string without escapes
      // before this run, because the final length is then known.
      if (out.empty() && i - start >= kLargeString) reserve_large(out, i - start);
      out.append(s + start, i - start);
      ++i;
      // Tested after the closing quote is consumed so that the reported column includes it. An
      // earlier bad escape or control character is therefore reported in preference to bad UTF-8.
      if (!utf8_ok) return fail_here(kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      if (utf8_ok) {
        utf8_ok = is_valid_utf8(std::string_view(s + start, i - start));
      }
      out.append(s + start, i - start);
      ++i;
      if (!escape(out)) return false;
      // The next run starts after the whole escape; otherwise its raw characters would be copied
      // in addition to the decoded one.
      start = i;
      continue;
    }
    ++i;
    return fail_here(kControlCharacter);
  }
}

bool ParserAccess::hex4(std::uint32_t& out) {
  if (n - i < 4) {
    // With fewer than four bytes left, the position moves to the end, and the text is reported as
    // ending inside a string even if the remaining bytes are not hex digits.
    i = n;
    return fail_here(kEofString);
  }
  std::uint32_t v = 0;
  // A bad digit is only noted, so all four bytes are consumed first and the error column falls
  // after the full group.
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  i += 4;
  if (!ok) return fail_here(kInvalidEscape);
  out = v;
  return true;
}

bool ParserAccess::escape(std::string& out) {
  if (i == n) return fail_here(kEofString);
  char c = s[i++];
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here(kInvalidEscape);
  }
  std::uint32_t first_unit;
  if (!hex4(first_unit)) return false;
  // A trailing surrogate cannot come first. The position is already after its four digits, so the
  // error points at the end of that escape.
  if (first_unit >= 0xDC00 && first_unit <= 0xDFFF) return fail_here(kLoneSurrogate);
  if (first_unit < 0xD800 || first_unit > 0xDBFF) {
    append_utf8(out, first_unit);
    return true;
  }
  // A leading surrogate must be followed by a trailing one in a second escape.
  if (i == n) return fail_here(kEofString);
  if (s[i++] != '\\') return fail_here(kUnexpectedEndOfHex);
  if (i == n) return fail_here(kEofString);
  if (s[i++] != 'u') return fail_here(kUnexpectedEndOfHex);
  std::uint32_t second_unit;
  if (!hex4(second_unit)) return false;
  if (second_unit < 0xDC00 || second_unit > 0xDFFF) return fail_here(kLoneSurrogate);
  // Each half supplies ten bits above 0x10000: for D83D and DE00, 0x3D << 10 gives 0xF400, joined
  // with 0x200 gives 0xF600, and the sum is U+1F600.
  append_utf8(out, (((first_unit - 0xD800) << 10) | (second_unit - 0xDC00)) + 0x10000);
  return true;
}

// After a leading '-' (consumed) or at the first digit. Integers stay integers while they fit:
// non-negative ones in u64, negative ones in i64 (-0 and those below i64's range become floats).
bool ParserAccess::number(bool positive, Value& out) {
  // Steps back over a consumed minus sign, so the text passed to the float conversion below
  // includes the sign.
  const std::size_t start = positive ? i : i - 1;
  if (i == n) return fail_here(kEofValue);
  char c = s[i++];
  std::uint64_t significand = 0;
  bool is_float = false;
  // Records whether any digit of the number itself is not zero. It matters only for a huge
  // exponent, where 0e99999999999 is zero but 1e99999999999 is out of range.
  bool nonzero = false;
  constexpr std::uint64_t kMaxDiv10 = std::numeric_limits<std::uint64_t>::max() / 10;
  constexpr std::uint64_t kMaxMod10 = std::numeric_limits<std::uint64_t>::max() % 10;
  if (c == '0') {
    // A leading zero must stand alone: `01` fails here, while `0`, `0.5` and `0e1` go on.
    if (i < n && is_digit(s[i])) return fail_next(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    while (i < n && is_digit(s[i])) {
      auto digit = static_cast<std::uint64_t>(s[i] - '0');
      // Tests before multiplying, so the u64 never wraps. 18446744073709551615 still fits, as its
      // last digit 5 equals the allowed remainder; the same number ending in 6 becomes a float.
      if (significand >= kMaxDiv10 && (significand > kMaxDiv10 || digit > kMaxMod10)) {
        // Too long for u64: the rest is read as a float.
        is_float = true;
        while (i < n && is_digit(s[i])) ++i;
        break;
      }
      significand = significand * 10 + digit;
      ++i;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  if (i < n && s[i] == '.') {
    is_float = true;
    ++i;
    std::size_t digits_start = i;
    while (i < n && is_digit(s[i])) {
      if (s[i] != '0') nonzero = true;
      ++i;
    }
    // At least one digit must follow the point. `1.` at the end of the text is a missing value,
    // and `1.x` is an invalid number.
    if (i == digits_start) return i < n ? fail_next(kInvalidNumber) : fail_next(kEofValue);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    is_float = true;
    ++i;
    bool positive_exp = true;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      positive_exp = s[i] == '+';
      ++i;
    }
    if (i == n) return fail_here(kEofValue);
    char e = s[i++];
    if (!is_digit(e)) return fail_here(kInvalidNumber);
    std::int64_t exp = e - '0';
    while (i < n && is_digit(s[i])) {
      int digit = s[i] - '0';
      ++i;
      // `exp` is at most the i32 maximum on entry, so the product fits easily in 64 bits. It
      // serves only this range test; the conversion below reads the exponent from the text.
      if (exp * 10 + digit > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond i32: out of range, or zero when the value shrinks or is zero.
        if (nonzero && positive_exp) return fail_here(kNumberOutOfRange);
        while (i < n && is_digit(s[i])) ++i;
        // The digits are still consumed first so that the reader stands after the number. The sign
        // is kept, so -1e-99999999999 gives -0.0.
        out = Value(positive ? 0.0 : -0.0);
        return true;
      }
      exp = exp * 10 + digit;
    }
  }
  if (!is_float) {
    if (positive) {
      out = Value(significand);
    } else if (significand == 0) {
      // An integer cannot hold a negative zero, so `-0` is kept as a float.
      out = Value(-0.0);
    } else if (significand <= static_cast<std::uint64_t>(1) << 63) {
      // Negating in unsigned arithmetic also works for the lowest value: 2^63 maps to itself and
      // the cast gives -9223372036854775808, where negating an i64 would overflow.
      out = Value(static_cast<std::int64_t>(0 - significand));
    } else {
      out = Value(-static_cast<double>(significand));
    }
    return true;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s + start, s + i, d);
  // from_chars gives the same error for too large and too small, so strtod decides: it returns
  // infinity for 1e400 and zero or a subnormal for tiny values. It needs the terminated copy.
  if (ec == std::errc::result_out_of_range || end != s + i) {
    // Overflow fails; underflow reads as zero (or the nearest subnormal).
    std::string copy(s + start, i - start);
    d = std::strtod(copy.c_str(), nullptr);
  }
  // JSON has no infinity, so an overflowed result is refused instead of being stored.
  if (std::isinf(d)) return fail_here(kNumberOutOfRange);
  out = Value(d);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TextReader

Result<Value> parse(std::string_view text, int max_depth) {
  TextReader reader(text, max_depth);
  auto value = reader.value();
  if (!value) return value;
  // Without this check, a valid value followed by more text, such as `1 2`, would be accepted.
  KES_TRY(reader.finish());
  return value;
}

// Moves past whitespace but leaves the byte it returns unconsumed. Other methods call it just for
// this effect, so that pos_ stands on the next token.
std::optional<char> TextReader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

Result<Value> TextReader::value() {
  auto p = ParserAccess::open(*this);
  Value out;
  bool ok = p.value(out);
  p.close(*this);
  if (!ok) return kes::fail(std::move(p.error));
  return out;
}

Result<void> TextReader::skip_value() {
  // The value is parsed in full and dropped, so skipped text must be valid JSON and counts against
  // the depth limit like any other.
  auto v = value();
  if (!v) return kes::fail(std::move(v).error());
  return {};
}

Result<Value> TextReader::scalar() {
  auto c = peek();
  if (!c) return kes::fail(at_next(kEofValue));
  if (*c == '[') return Value(Array{});
  if (*c == '{') return Value(Object{});
  auto p = ParserAccess::open(*this);
  Value out;
  bool ok = p.scalar(out);
  p.close(*this);
  if (!ok) return kes::fail(std::move(p.error));
  return out;
}

Result<void> TextReader::null() {
  peek();
  auto p = ParserAccess::open(*this);
  // Steps over the first byte without looking at it; the caller must have seen an n through
  // peek().
  ++p.i;
  bool ok = p.ident("ull");
  p.close(*this);
  if (!ok) return kes::fail(std::move(p.error));
  return {};
}

Result<void> TextReader::begin_array() {
  peek();
  // Fails before consuming the bracket, so the position points at it. The bracket's kind is not
  // checked: callers must have peeked at it.
  if (--depth_left_ == 0) return kes::fail(at_next(kRecursionLimit));
  ++pos_;
  first_ = true;
  return {};
}

Result<void> TextReader::begin_object() {
  // Opening takes the same steps for both kinds. What differs is whether next_element() or
  // next_key() is called afterwards.
  return begin_array();
}

Result<bool> TextReader::next_element() {
  auto c = peek();
  if (!c) return kes::fail(at_next(kEofList));
  // The closing bracket stays unconsumed and the caller must follow with end_container(), which
  // also restores the depth.
  if (*c == ']') return false;
  if (!first_) {
    if (*c != ',') return kes::fail(at_next(kExpectedListCommaOrEnd));
    ++pos_;
    c = peek();
    if (!c) return kes::fail(at_next(kEofValue));
    if (*c == ']') return kes::fail(at_next(kTrailingComma));
  }
  // From now on a comma is required before the next element. Nested containers change this flag
  // too, but end_container() sets it back to false.
  first_ = false;
  return true;
}

Result<std::optional<std::string>> TextReader::next_key() {
  auto c = peek();
  if (!c) return kes::fail(at_next(kEofObject));
  if (*c == '}') return std::optional<std::string>{};
  if (!first_) {
    if (*c != ',') return kes::fail(at_next(kExpectedObjectCommaOrEnd));
    ++pos_;
    c = peek();
    if (!c) return kes::fail(at_next(kEofValue));
    if (*c == '}') return kes::fail(at_next(kTrailingComma));
  }
  first_ = false;
  // *c was renewed after a comma, so this looks at the key's first byte in both cases. The quote
  // is then stepped over, as string() starts after it.
  if (*c != '"') return kes::fail(at_next(kKeyMustBeString));
  auto p = ParserAccess::open(*this);
  ++p.i;
  std::string key;
  bool ok = p.string(key);
  p.close(*this);
  if (!ok) return kes::fail(std::move(p.error));
  return std::optional<std::string>(std::move(key));
}

Result<void> TextReader::colon() {
  auto c = peek();
  if (!c) return kes::fail(at_next(kEofObject));
  if (*c != ':') return kes::fail(at_next(kExpectedColon));
  ++pos_;
  return {};
}

void TextReader::end_container() {
  ++pos_;
  ++depth_left_;
  // The container just closed was itself a value of the enclosing one, which must now see a comma
  // or its end. This is why a single flag serves all levels.
  first_ = false;
}

void TextReader::abandon_container(char close) {
  auto c = peek();
  // Closes the container only if its end is next. Otherwise the depth and the unread value stay as
  // they are, with just the whitespace before it skipped.
  if (c && *c == close) end_container();
}

std::string TextReader::here(std::string_view message) const {
  return with_position(text_, pos_, message);
}

std::string TextReader::at_next(std::string_view message) const {
  return with_position(text_, std::min(text_.size(), pos_ + 1), message);
}

Result<void> TextReader::finish() {
  // Trailing whitespace is allowed, since peek() skips it; any other byte is reported at its own
  // column.
  if (peek()) return kes::fail(at_next(kTrailingCharacters));
  return {};
}

}  // namespace kes::json
