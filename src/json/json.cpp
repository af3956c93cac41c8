/*
 * Parses JSON text into Value trees, writes them back as compact or indented text, and maps them
 * to and from records and enumerations through tables of field operations. Object keeps its
 * members sorted by unique key, and lookup, insertion and output order rest on that. ParserAccess
 * borrows a TextReader's cursor and depth budget for one run and hands them back, so whole-value
 * parsing and step-by-step reading can alternate on one text. Failures travel as messages that
 * name line and column. Writer emits text as calls arrive, taking separators from its stack of
 * open levels.
 */
#include "json/json.h"
#include "util/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kes::json {

// ---------------------------------------------------------------------------------------------
// Object and Value

namespace {

// Compares keys byte by byte, the same order lower_bound_key searches by; if the two orders
// differed, lookups would miss members that are present.
bool key_less(const Object::Member& a, const Object::Member& b) {
  return a.first < b.first;
}

// A template so that const and mutable member lists share one search. The result is the first
// member whose key is not less than `key`: either the match, which the caller must still test, or
// the place where an insert keeps the order.
template <class Members>
auto lower_bound_key(Members& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Object::Member& m, std::string_view k) { return m.first < k; });
}

}  // namespace

// The members may come in any order; of repeated keys the last one listed wins, as in
// from_members.
Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

// Input already in strictly rising key order is taken over as it is, after one pass of
// comparisons. Strict matters: two equal neighbours also send the list through the sort below,
// which removes the repeat.
Object Object::from_members(std::vector<Member> members) {
  Object out;
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].first < members[i].first)) {
      strictly_sorted = false;
      break;
    }
  }
  if (!strictly_sorted) {
    // Stable, so that of equal keys the later one stays last and is the one kept.
    std::stable_sort(members.begin(), members.end(), key_less);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // An entry followed by its equal is dropped, so the last of a run survives. With b=1, a=2,
      // b=3 the sort gives a=2, b=1, b=3; b=1 is skipped, b=3 moves to slot 1 and two members
      // remain.
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
      // Until something has been dropped, both indexes agree, and the test avoids moving a member
      // onto itself.
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }
  out.members_ = std::move(members);
  return out;
}

// A missing key gives a null pointer. The pointer leads into the member list, so a later insert or
// erase on this object can leave it dangling.
const Value* Object::find(std::string_view key) const {
  auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

// A missing key is inserted with a null value at its sorted place, so merely reading through this
// operator can change the object; use find to look without inserting.
Value& Object::operator[](std::string_view key) {
  auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->first != key) {
    it = members_.emplace(it, std::string(key), Value());
  }
  return it->second;
}

// Unlike from_members there is no sort here: an existing key has its value replaced in place, and
// a new one goes in at the position the search returned.
Value& Object::set(std::string key, Value value) {
  auto it = lower_bound_key(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    it = members_.emplace(it, std::move(key), std::move(value));
  }
  return it->second;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

// JSON has no NaN or infinity. For those v_ keeps its default state, and the value reads as null.
Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}

// The numbers are the positions of the alternatives in v_: 2 is u64, 3 is i64 and 4 is double.
// is_i64, as_i64 and as_f64 test the same positions, so reordering the variant means changing all
// of them.
Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
    case 3:
    case 4:
      return Kind::Number;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

// An integer held as u64 counts too when it is small enough: 9223372036854775807 passes,
// 9223372036854775808 does not.
bool Value::is_i64() const {
  if (v_.index() == 3) return true;
  return v_.index() == 2 &&
         std::get<std::uint64_t>(v_) <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Ask is_i64 first: a larger u64 would wrap to a negative number in the cast, and a value that is
// no integer makes std::get throw.
std::int64_t Value::as_i64() const {
  if (v_.index() == 2) return static_cast<std::int64_t>(std::get<std::uint64_t>(v_));
  return std::get<std::int64_t>(v_);
}

// Integers above 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992. A value
// that is not a number makes std::get throw.
double Value::as_f64() const {
  switch (v_.index()) {
    case 2:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case 3:
      return static_cast<double>(std::get<std::int64_t>(v_));
    default:
      return std::get<double>(v_);
  }
}

// A value that is not an object answers like an object without the key, so callers need no kind
// check before the lookup.
const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  return is_object() ? as_object().find(key) : nullptr;
}

// Null turns into an empty object first, which lets nested objects be built by assignment alone.
// On any other kind that is not an object std::get throws.
Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object();
  return std::get<Object>(v_)[key];
}

// ---------------------------------------------------------------------------------------------
// Positions and the reader's messages

namespace {

// These texts are shared by ParserAccess and the step-by-step TextReader, so the same mistake
// reads the same whichever way the text is consumed.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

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

// memcpy allows any alignment. The caller guarantees 8 readable bytes; byte order does not matter,
// since the users ask only whether some byte matches.
inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Multiplying kOnes by a byte value repeats that byte in all 8 places; kHighs picks the top bit of
// each place.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when one of the 8 bytes is '"', '\\' or below 0x20.
inline bool has_string_stop(std::uint64_t x) {
  // The xor turns a matching byte into zero, and subtracting then sets its top bit. For a line
  // feed, 0x0A - 0x20 gives 0xEA, and masking with ~0x0A leaves 0xE0, top bit set; 'A' gives 0x20,
  // not set. A borrow can mark a neighbouring byte wrongly, but it starts at a true match, so the
  // answer for the whole word stays right.
  std::uint64_t quote = x ^ (kOnes * '"');
  std::uint64_t backslash = x ^ (kOnes * '\\');
  std::uint64_t t =
      ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((x - kOnes * 0x20) & ~x);
  return (t & kHighs) != 0;
}

// Must accept the same set as has_string_stop, because the scanning loops use both in turn. The
// argument is unsigned so that bytes from 0x80 up are not taken for values below 0x20.
inline bool is_string_stop(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes without a top bit are plain ASCII and are passed over at once.
    if (i + 8 <= n && (load8(reinterpret_cast<const char*>(p + i)) & kHighs) == 0) {
      i += 8;
      continue;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The bounds apply to the second byte, where the special cases show: 0xE0 needs at least 0xA0
    // and 0xF0 at least 0x90 to rule out overlong forms, 0xED at most 0x9F to rule out surrogates,
    // and 0xF4 at most 0x8F to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the run is invalid; the test also keeps the reads below
    // within range.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Gives -1 for a byte that is no hex digit; hex4 turns that into an error after it has taken all
// four bytes.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The text parser. Errors are reported at the byte index the reader stands at ("here": just
// after what it consumed) or at the byte it looked at without consuming ("next").

struct ParserAccess {
  // The cursor `i` runs over `n` bytes at `s`, which belong to the reader's text and are not
  // copied. `text` is the same range, kept for building messages.
  const char* s;
  std::size_t n;
  std::size_t i;
  // One more than the number of containers that may still be opened: starting at 3, two nested
  // ones pass and the third brings it to 0 and fails.
  int depth_left;
  // Belongs to the reader's next_element and next_key. The parser carries it through unchanged and
  // tracks commas in local flags instead.
  bool first;
  std::string_view text;
  std::string error;
  // Elements of all arrays still open, outer ones below inner ones; each array owns the part above
  // its own base. member_stack does the same for objects.
  std::vector<Value> value_stack;
  std::vector<Object::Member> member_stack;

  // Takes over the reader's state for one run. Every open needs a matching close, or the reader
  // would stand where it was before the run.
  static ParserAccess open(const TextReader& r) {
    return {r.text_.data(), r.text_.size(), r.pos_, r.depth_left_, r.first_, r.text_, {}, {}, {}};
  }
  void close(TextReader& r) const {
    r.pos_ = i;
    r.depth_left_ = depth_left;
    r.first_ = first;
  }

  // Returns false so that a failing step can report and leave in one statement. The message counts
  // the bytes already consumed.
  bool fail_here(std::string_view message) {
    error = with_position(text, i, message);
    return false;
  }
  // The offending byte has been looked at but not consumed, so it is counted in by adding one; at
  // the end of the text there is none to add.
  bool fail_next(std::string_view message) {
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

  // The caller has consumed the first letter. A wrong byte is consumed before it is compared, so
  // `nulx` is reported at column 4, while `nul` ends as an unfinished value.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i == n) return fail_here(kEofValue);
      if (s[i++] != expected) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // Runs before the bracket is consumed, so the error position is that of the bracket. The limit
  // also bounds the recursion between value, array and object, and with it the call stack.
  bool enter() {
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
  // The cursor must stand on a byte: whitespace has been skipped and the end of the text ruled out
  // by the caller.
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
    if (i == n) return fail_next(kEofList);
    char c = s[i];
    // Tested before any comma is asked for, which accepts `[]`. After a comma a closing bracket
    // gets its own check, so `[1,]` fails as a trailing comma.
    if (c == ']') break;
    if (!first_element) {
      if (c != ',') return fail_next(kExpectedListCommaOrEnd);
      ++i;
      skip_ws();
      if (i == n) return fail_next(kEofValue);
      if (s[i] == ']') return fail_next(kTrailingComma);
    }
    first_element = false;
    Value element;
    // The recursion may push onto value_stack and reallocate it, so `base` is an index and the
    // element is held in a local until it is complete.
    if (!value(element)) return false;
    value_stack.push_back(std::move(element));
  }
  ++i;
  ++depth_left;
  // Everything above `base` is this array's. In `[1,[2,3]]` the inner array starts with base 1,
  // takes slots 1 and 2, and cuts the stack back to one entry before the outer array pushes it.
  auto first = value_stack.begin() + static_cast<std::ptrdiff_t>(base);
  out = Value(Array(std::make_move_iterator(first), std::make_move_iterator(value_stack.end())));
  value_stack.erase(first, value_stack.end());
  return true;
}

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
      // Read again because `c` still holds the comma; the quote test below needs the byte that
      // starts the key.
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
  // Members are in text order here; from_members sorts them and lets the last of repeated keys
  // win. A repeat is therefore no error on this path, unlike in read_record_text.
  out = Value(Object::from_members(std::vector<Object::Member>(
      std::make_move_iterator(first), std::make_move_iterator(member_stack.end()))));
  member_stack.erase(first, member_stack.end());
  return true;
}

// After the opening quote. The text is checked for UTF-8 once it is complete, as the failure is
// reported after the closing quote.
bool ParserAccess::string(std::string& out) {
  // Start of the run of plain bytes not yet copied to `out`; it moves forward after each escape.
  std::size_t start = i;
  // A bad run is only remembered while scanning goes on, so an unfinished string, a bad escape or
  // a control character later in the same string is reported in its place.
  bool utf8_ok = true;
  for (;;) {
    while (i + 8 <= n && !has_string_stop(load8(s + i))) i += 8;
    while (i < n && !is_string_stop(static_cast<unsigned char>(s[i]))) ++i;
    if (i == n) return fail_here(kEofString);
    char c = s[i];
    if (c == '"') {
      if (utf8_ok) {
        // Runs are checked one by one. A multi-byte character broken by a backslash fails as it
        // should, since its first part is incomplete within its run.
        utf8_ok = valid_utf8(reinterpret_cast<const unsigned char*>(s + start), i - start);
      }
      out.append(s + start, i - start);
      ++i;
      if (!utf8_ok) return fail_here(kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      if (utf8_ok) {
        utf8_ok = valid_utf8(reinterpret_cast<const unsigned char*>(s + start), i - start);
      }
      out.append(s + start, i - start);
      ++i;
      if (!escape(out)) return false;
      start = i;
      continue;
    }
    // The scan stopped on neither a quote nor a backslash, so this is a byte below 0x20. It is
    // consumed first and thus counted in the position.
    ++i;
    return fail_here(kControlCharacter);
  }
}

bool ParserAccess::hex4(std::uint32_t& out) {
  // With fewer than four bytes left the cursor goes to the end, so the error names the end of the
  // text whatever those bytes are.
  if (n - i < 4) {
    i = n;
    return fail_here(kEofString);
  }
  std::uint32_t v = 0;
  // A bad digit does not stop the loop; all four bytes are consumed and the position is the one
  // after them.
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(s[i + k]));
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
  // Consumed before it is judged, so an unknown escape is reported just after its letter.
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
  // A trailing surrogate cannot come first. Outside the surrogate range one unit is a whole
  // character and is appended directly.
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
  // Each unit carries 10 bits. For D83D and DE00 these are 0x3D and 0x200: 0x3D shifted by 10 is
  // 0xF400, together 0xF600, and adding 0x10000 gives U+1F600.
  append_utf8(out, (((first_unit - 0xD800) << 10) | (second_unit - 0xDC00)) + 0x10000);
  return true;
}

// After a leading '-' (consumed) or at the first digit. Integers stay integers while they fit:
// non-negative ones in u64, negative ones in i64 (-0 and those below i64's range become floats).
bool ParserAccess::number(bool positive, Value& out) {
  // Steps back over a consumed minus sign, so that the float conversion at the end sees the sign
  // as well.
  const std::size_t start = positive ? i : i - 1;
  if (i == n) return fail_here(kEofValue);
  char c = s[i++];
  std::uint64_t significand = 0;
  bool is_float = false;
  // Whether some digit before the exponent is not 0. It decides if a huge positive exponent is an
  // overflow or still zero.
  bool nonzero = false;
  constexpr std::uint64_t kMaxDiv10 = std::numeric_limits<std::uint64_t>::max() / 10;
  constexpr std::uint64_t kMaxMod10 = std::numeric_limits<std::uint64_t>::max() % 10;
  if (c == '0') {
    // A leading zero must stand alone: `01` fails here, while `0.1` and `0` go on.
    if (i < n && is_digit(s[i])) return fail_next(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    while (i < n && is_digit(s[i])) {
      auto digit = static_cast<std::uint64_t>(s[i] - '0');
      // Tested before multiplying, as u64 arithmetic would wrap silently. 18446744073709551615
      // still passes as an integer; with a last digit of 6 it exceeds kMaxMod10 and becomes a
      // float.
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
    // At least one digit must follow the point: `1.x` is an invalid number and a text ending in
    // `1.` an unfinished value.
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
      // Tested before `exp` is updated, so `exp` stays within i32 and the product always fits i64.
      // The count serves this test only; the conversion below reads the exponent from the text
      // again.
      if (exp * 10 + digit > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond i32: out of range, or zero when the value shrinks or is zero.
        if (nonzero && positive_exp) return fail_here(kNumberOutOfRange);
        while (i < n && is_digit(s[i])) ++i;
        // Reached for `1e-99999999999` and also for `0e99999999999`. The remaining digits have
        // been consumed, and the sign is kept on the zero.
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
      // Integers have no negative zero, so a float keeps the sign.
      out = Value(-0.0);
    } else if (significand <= static_cast<std::uint64_t>(1) << 63) {
      // Subtracting as unsigned and then casting also covers 2^63, the lowest i64, whose positive
      // counterpart does not fit i64. For 5 the difference is 2^64 - 5, which casts to -5.
      out = Value(static_cast<std::int64_t>(0 - significand));
    } else {
      out = Value(-static_cast<double>(significand));
    }
    return true;
  }
  double d = 0;
  // from_chars does not depend on the locale and leaves `d` untouched when the number is out of
  // range, hence the second conversion below.
  auto [end, ec] = std::from_chars(s + start, s + i, d);
  if (ec == std::errc::result_out_of_range || end != s + i) {
    // Overflow fails; underflow reads as zero (or the nearest subnormal).
    std::string copy(s + start, i - start);
    // strtod tells the two cases apart by its result: infinity for `1e400`, zero or a subnormal
    // for a number too small. It needs a terminated string, which is why the digits were copied.
    d = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(d)) return fail_here(kNumberOutOfRange);
  out = Value(d);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TextReader

Result<Value> parse(std::string_view text) {
  // The text must hold exactly one value: finish fails if anything but whitespace follows it.
  TextReader reader(text);
  auto value = reader.value();
  if (!value) return value;
  KES_TRY(reader.finish());
  return value;
}

// Consumes whitespace but not the byte it returns; no value means the end of the text. After it,
// at_next names the position of the returned byte.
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
  // Handed back before the result is looked at, so after a failure too the reader stands where
  // parsing stopped.
  p.close(*this);
  if (!ok) return kes::fail(std::move(p.error));
  return out;
}

// The value is built and thrown away, so ignored content must still be valid JSON within the depth
// limit.
Result<void> TextReader::skip_value() {
  auto v = value();
  if (!v) return kes::fail(std::move(v).error());
  return {};
}

// For a container it returns an empty one as a mere sign of the kind and leaves the bracket
// unconsumed. That is enough for messages naming the type found; other values are read in full.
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

// Call it when peek has shown an `n`: the first byte is stepped over without a look, and ident
// checks the other three.
Result<void> TextReader::null() {
  peek();
  auto p = ParserAccess::open(*this);
  ++p.i;
  bool ok = p.ident("ull");
  p.close(*this);
  if (!ok) return kes::fail(std::move(p.error));
  return {};
}

// Call it when peek has shown the opening bracket, which is stepped over unchecked. It spends one
// unit of depth that end_container gives back, so the two must pair up.
Result<void> TextReader::begin_array() {
  peek();
  if (--depth_left_ == 0) return kes::fail(at_next(kRecursionLimit));
  ++pos_;
  first_ = true;
  return {};
}

Result<void> TextReader::begin_object() {
  // Opening an object changes the same state: one byte consumed, one level spent, no member seen
  // yet.
  return begin_array();
}

// True leaves the reader at the start of an element, which the caller must consume before asking
// again. False leaves the closing bracket in place for end_container.
Result<bool> TextReader::next_element() {
  auto c = peek();
  if (!c) return kes::fail(at_next(kEofList));
  if (*c == ']') return false;
  if (!first_) {
    if (*c != ',') return kes::fail(at_next(kExpectedListCommaOrEnd));
    ++pos_;
    c = peek();
    if (!c) return kes::fail(at_next(kEofValue));
    if (*c == ']') return kes::fail(at_next(kTrailingComma));
  }
  // Cleared as soon as an element is announced, so the next call demands a comma.
  first_ = false;
  return true;
}

// An empty optional means the closing brace was reached, which end_container still has to consume.
// After a key the caller goes on with colon and then the member's value.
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

// The reader must stand on the closing bracket, as next_element or next_key leaves it when they
// report the end.
void TextReader::end_container() {
  ++pos_;
  ++depth_left_;
  // One flag serves all levels: the container just closed was itself a value of the outer one, so
  // the outer level must now see a comma or its end.
  first_ = false;
}

// Used when a read is given up inside a container: if the closing bracket comes next it is
// consumed and counted in the error position, otherwise only whitespace is skipped.
void TextReader::abandon_container(char close) {
  auto c = peek();
  if (c && *c == close) end_container();
}

std::string TextReader::here(std::string_view message) const {
  return with_position(text_, pos_, message);
}

// The counterpart of fail_next: the byte ahead is included, and the end of the text is the upper
// limit.
std::string TextReader::at_next(std::string_view message) const {
  return with_position(text_, std::min(text_.size(), pos_ + 1), message);
}

Result<void> TextReader::finish() {
  if (peek()) return kes::fail(at_next(kTrailingCharacters));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void append_u64(std::string& out, std::uint64_t u) {
  // Enough for 20 digits of u64, and for a sign and 19 digits of i64, so to_chars cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Shortest digits that read back to the same value; positional for 1e-5 <= |d| < 1e16 (an
// integral value keeps ".0"), else d.ddde[-]x.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    // Zero compares equal with either sign, so signbit is what tells -0.0 apart and lets it
    // survive a round trip.
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Without a precision to_chars gives the shortest digits that read back exactly, at most 17 for
  // a double, so `digits` has room. Only its digits and exponent are used; the layout is chosen
  // below.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int length = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[length++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars refuses a plus sign, so it is stepped over; a minus sign it reads itself.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  const int k = exp10 - (length - 1);  // exponent of the last digit
  const int kk = exp10 + 1;            // position of the decimal point
  if (k >= 0 && kk <= 16) {
    // For 1500 the digits are 15 with exp10 3, so k is 2 and kk is 4: two zeros are added and the
    // result is 1500.0.
    out.append(digits, length);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk 2.
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    // For 0.00012 the digits are 12 and kk is -3, so three zeros go between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    // For 1e16 kk is 17, past the limit, and the result is `1e16`; 1.5e-7 has kk -6 and gives
    // `1.5e-7`. The exponent has neither a plus sign nor padding.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    append_i64(out, kk - 1);
  }
}

constexpr char kHex[] = "0123456789abcdef";

void write_compact(std::string& out, const Value& v);
void write_pretty(std::string& out, const Value& v, std::size_t indent);

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::Number:
      if (v.is_u64()) {
        append_u64(out, v.as_u64());
      } else if (v.is_f64()) {
        append_double(out, v.as_f64());
      } else {
        append_i64(out, v.as_i64());
      }
      break;
    case Value::Kind::String:
      write_quoted(out, v.as_string());
      break;
    // Containers add nothing here; write_compact and write_pretty deal with them before calling.
    default:
      break;
  }
}

// Members come out in key order, as Object stores them, so the order in the text once read is not
// preserved. The recursion goes one call deeper per nested level.
void write_compact(std::string& out, const Value& v) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Value& element : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(out, element);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      write_quoted(out, key);
      out.push_back(':');
      write_compact(out, member);
    }
    out.push_back('}');
  } else {
    write_scalar(out, v);
  }
}

void newline(std::string& out, std::size_t indent) {
  out.push_back('\n');
  out.append(indent * 2, ' ');
}

// `indent` is the level of the line on which the value starts, which the caller has already begun.
// Children go one level deeper, the closing bracket returns to `indent`, and empty containers stay
// on one line.
void write_pretty(std::string& out, const Value& v, std::size_t indent) {
  if (v.is_array()) {
    const Array& elements = v.as_array();
    if (elements.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Value& element : elements) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, indent + 1);
      write_pretty(out, element, indent + 1);
    }
    newline(out, indent);
    out.push_back(']');
  } else if (v.is_object()) {
    const Object& members = v.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out.push_back(',');
      first = false;
      newline(out, indent + 1);
      write_quoted(out, key);
      out += ": ";
      write_pretty(out, member, indent + 1);
    }
    newline(out, indent);
    out.push_back('}');
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

// The same form as in written JSON, so an integral value keeps its `.0` and a non-finite one gives
// `null`.
std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

// Copies whole runs of plain bytes and breaks them only for an escape. Bytes from 0x80 up pass
// unchanged and are not checked as UTF-8, so the output is as valid as the input.
void write_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t start = 0;
  for (;;) {
    while (i + 8 <= n && !has_string_stop(load8(s + i))) i += 8;
    while (i < n && !is_string_stop(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s + start, i - start);
    if (i == n) break;
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    ++i;
    start = i;
  }
  out.push_back('"');
}

void write(std::string& out, const Value& value, Layout layout) {
  if (layout == Layout::Compact) {
    write_compact(out, value);
  } else {
    write_pretty(out, value, 0);
  }
}

std::string to_string(const Value& value, Layout layout) {
  std::string out;
  write(out, value, layout);
  return out;
}

void Writer::newline_indent() {
  newline(out_, levels_.size());
}

// Every value passes through here before it is written. After a key the separator is already
// there, at the top level none is needed, and in an array it writes the comma and, in pretty
// layout, the new line.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_value) out_.push_back(',');
  level.has_value = true;
  if (layout_ == Layout::Pretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
  before_value();
  append_u64(out_, u);
}

void Writer::number(std::int64_t i) {
  before_value();
  append_i64(out_, i);
}

void Writer::number(double d) {
  before_value();
  append_double(out_, d);
}

void Writer::string(std::string_view text) {
  before_value();
  write_quoted(out_, text);
}

// The count of open levels is passed as the indent, so a whole tree lines up with the calls
// written around it.
void Writer::value(const Value& v) {
  before_value();
  if (layout_ == Layout::Compact) {
    write_compact(out_, v);
  } else {
    write_pretty(out_, v, levels_.size());
  }
}

void Writer::begin_object() {
  // Must come before the push: the comma and line break belong to the level that contains the new
  // object.
  before_value();
  out_.push_back('{');
  levels_.push_back({});
}

// An object must be open, as the innermost level is used unchecked. Comma and indentation are
// handled here, and after_key_ makes the value that follows skip them.
void Writer::key(std::string_view key) {
  Level& level = levels_.back();
  if (level.has_value) out_.push_back(',');
  level.has_value = true;
  if (layout_ == Layout::Pretty) newline_indent();
  write_quoted(out_, key);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  bool had_members = levels_.back().has_value;
  // Popped before the line break, so that the closing brace is indented like the line that opened
  // the object. Without members no break is written and the result is `{}`.
  levels_.pop_back();
  if (layout_ == Layout::Pretty && had_members) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({});
}

void Writer::end_array() {
  bool had_elements = levels_.back().has_value;
  levels_.pop_back();
  if (layout_ == Layout::Pretty && had_elements) newline_indent();
  out_.push_back(']');
}

// The first failure is kept and later ones are dropped. Output already written stays, and writing
// is not stopped.
void Writer::fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

// ---------------------------------------------------------------------------------------------
// Failure texts of typed reading

namespace {

// A string quoted the way the reader's messages show it: \" \\ \n \r \t \0 escaped, other
// control and invisible characters as \u{hex}, everything else as it is.
void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Until a full sequence is recognised the byte stands for itself. A lead byte too close to the
    // end thus counts as one character, and the reads below stay within the text.
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < n) {
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < n) {
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < n) {
      cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
           (p[i + 3] & 0x3Fu);
      len = 4;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default: {
        bool invisible = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD ||
                         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
        if (invisible) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out.push_back('}');
        } else {
          out.append(text.data() + i, len);
        }
      }
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

// Names what was found, in the words the failure messages use: scalars with their content, such as
// integer `3`, containers by kind alone, so a message does not grow with their size.
std::string describe(const Value& found) {
  std::string out;
  switch (found.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      if (found.is_f64()) {
        out = "floating point `";
        append_double(out, found.as_f64());
      } else {
        out = "integer `";
        if (found.is_u64()) {
          append_u64(out, found.as_u64());
        } else {
          append_i64(out, found.as_i64());
        }
      }
      out.push_back('`');
      return out;
    case Value::Kind::String:
      out = "string ";
      append_debug_quoted(out, found.as_string());
      return out;
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return out;
}

std::string invalid_type(const Value& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe(found);
  out += ", expected ";
  out += expected;
  return out;
}

// For a value of an acceptable kind whose content does not fit, such as a map with two keys where
// read_enum wants one.
std::string invalid_value(const Value& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += describe(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out += expected;
  return out;
}

// The wording follows the count: one name stands alone, two are joined by `or`, and three or more
// read like: one of `a`, `b`, `c`.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `";
  out += text;
  if (variants.empty()) {
    out += "`, there are no variants";
    return out;
  }
  out += "`, expected ";
  if (variants.size() == 1) {
    out += "`";
    out += variants[0];
    out += "`";
  } else if (variants.size() == 2) {
    out += "`";
    out += variants[0];
    out += "` or `";
    out += variants[1];
    out += "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`";
      out += variants[i];
      out += "`";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records and enumerations

namespace detail {

namespace {

// The position serves both `ops.fields` and the `seen` list of the callers. -1 marks an undeclared
// key, which they ignore.
std::ptrdiff_t field_index(const RecordOps& ops, std::string_view key) {
  for (std::size_t i = 0; i < ops.fields.size(); ++i) {
    if (ops.fields[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += "`";
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += "`";
  return out;
}

std::string with_count(std::string_view name, std::size_t count) {
  std::string out = record_expecting(name);
  out += " with ";
  out += std::to_string(count);
  out += count == 1 ? " element" : " elements";
  return out;
}

// After the keys were visited: the first missing required key in declared order fails.
std::optional<std::string_view> settle_missing(const RecordOps& ops, void* record,
                                               const std::vector<char>& seen) {
  for (std::size_t i = 0; i < ops.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldOps& f = ops.fields[i];
    // Tested before `optional`, so a field that is both keeps its default and is not made absent.
    if (f.read == Read::Default) continue;  // keeps the member's default
    if (f.optional) {
      f.make_absent(record);
      continue;
    }
    return f.key;
  }
  return std::nullopt;
}

constexpr std::string_view kFewerElements = "fewer elements in array";

}  // namespace

std::string record_expecting(std::string_view name) {
  std::string out = "struct ";
  out += name;
  return out;
}

// Takes an object by key or an array by position in declared order. Fields are stored as they are
// read, so after a failure the record may be partly filled.
Result<void> read_record(const RecordOps& ops, void* record, const Value& v) {
  const std::size_t count = ops.fields.size();
  if (v.is_object()) {
    std::vector<char> seen(count, 0);
    for (const auto& [key, member] : v.as_object()) {
      auto index = field_index(ops, key);
      // Undeclared keys are passed over, so input with additional members can still be read.
      if (index < 0) continue;
      KES_TRY(ops.fields[index].read_value(record, member));
      seen[index] = 1;
    }
    if (auto missing = settle_missing(ops, record, seen)) {
      return kes::fail(missing_field(*missing));
    }
    return {};
  }
  if (v.is_array()) {
    const Array& elements = v.as_array();
    for (std::size_t i = 0; i < count; ++i) {
      // With three fields of which the second has a default, the array `[1]` skips index 1 and
      // fails at index 2 with invalid length 2. Here an optional field must be present, while the
      // object form may leave it out.
      if (i < elements.size()) {
        KES_TRY(ops.fields[i].read_value(record, elements[i]));
      } else if (ops.fields[i].read != Read::Default) {
        // Named by the position of the first missing required value; with no defaulted
        // values before it that is the array's length.
        return kes::fail(invalid_length(i, with_count(ops.name, count)));
      }
    }
    if (elements.size() > count) return kes::fail(invalid_length(elements.size(), kFewerElements));
    return {};
  }
  return kes::fail(invalid_type(v, record_expecting(ops.name)));
}

// Reads the record straight from the text, without a Value for the whole. The rules match
// read_record, except that a repeated declared key is an error: in an Object the repeats are
// already gone.
Result<void> read_record_text(const RecordOps& ops, void* record, TextReader& reader) {
  const std::size_t count = ops.fields.size();
  auto next = reader.peek();
  if (!next) return kes::fail(reader.at_next(kEofValue));
  if (*next == '{') {
    KES_TRY(reader.begin_object());
    std::vector<char> seen(count, 0);
    for (;;) {
      auto key = reader.next_key();
      if (!key) return kes::fail(std::move(key).error());
      if (!*key) break;
      auto index = field_index(ops, **key);
      // Checked before the second value is read, so the first one is not overwritten. Undeclared
      // keys may repeat.
      if (index >= 0 && seen[index]) {
        reader.abandon_container('}');
        return kes::fail(reader.here(duplicate_field(**key)));
      }
      KES_TRY(reader.colon());
      if (index < 0) {
        KES_TRY(reader.skip_value());
        continue;
      }
      KES_TRY(ops.fields[index].read_text(record, reader));
      seen[index] = 1;
    }
    // Closed before the missing keys are settled, so such a failure is reported just after the
    // closing brace.
    reader.end_container();
    if (auto missing = settle_missing(ops, record, seen)) {
      return kes::fail(reader.here(missing_field(*missing)));
    }
    return {};
  }
  if (*next == '[') {
    KES_TRY(reader.begin_array());
    std::size_t present = 0;
    bool ended = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!ended) {
        auto more = reader.next_element();
        if (!more) return kes::fail(std::move(more).error());
        ended = !*more;
      }
      if (!ended) {
        KES_TRY(ops.fields[i].read_text(record, reader));
        ++present;
      } else if (ops.fields[i].read != Read::Default) {
        // The bracket is consumed first, so the position is the end of the short array.
        reader.end_container();
        return kes::fail(reader.here(invalid_length(i, with_count(ops.name, count))));
      }
    }
    // The end was seen within the loop, so the fields left over all had defaults. Otherwise every
    // field got an element and more may follow.
    if (ended) {
      reader.end_container();
      return {};
    }
    // Elements beyond the record's keys: counted (and checked) to name the array's length.
    std::size_t length = present;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return kes::fail(std::move(more).error());
      if (!*more) break;
      KES_TRY(reader.skip_value());
      ++length;
    }
    reader.end_container();
    // With 2 fields, `[1,2,3,4]` counts up to 4 and fails as invalid length 4; `[1,2]` ends the
    // loop at once and passes.
    if (length > count) return kes::fail(reader.here(invalid_length(length, kFewerElements)));
    return {};
  }
  // Neither bracket came, so the value is read only to name it. A syntax error inside it is
  // reported ahead of the wrong type.
  auto token = reader.scalar();
  if (!token) return kes::fail(std::move(token).error());
  return kes::fail(reader.here(invalid_type(*token, record_expecting(ops.name))));
}

// Keys appear in declared order. An absent optional field is left out when marked Omit; otherwise
// its own write function decides what appears.
void write_record(const RecordOps& ops, const void* record, Writer& w) {
  w.begin_object();
  for (const FieldOps& f : ops.fields) {
    if (f.optional && f.absent == Absent::Omit && !f.present(record)) continue;
    w.key(f.key);
    f.write(w, record);
  }
  w.end_object();
}

Value record_to_value(const RecordOps& ops, const void* record) {
  std::vector<Object::Member> members;
  members.reserve(ops.fields.size());
  for (const FieldOps& f : ops.fields) {
    if (f.optional && f.absent == Absent::Omit && !f.present(record)) continue;
    members.emplace_back(std::string(f.key), f.to_value(record));
  }
  // Sorted by key here, so a record declared with `z` before `a` has `a` first in the Value but
  // `z` first in write_record's text.
  return Object::from_members(std::move(members));
}

std::string enum_expecting() {
  return "string or map";
}

namespace {

std::optional<std::size_t> variant_index(std::string_view text,
                                         std::span<const std::string_view> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return i;
  }
  return std::nullopt;
}

}  // namespace

// A unit variant is a string, or a map with that single key whose value is null.
Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> texts) {
  // `content` stays null for the string form, which has no value to check.
  const std::string* name = nullptr;
  const Value* content = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    if (v.as_object().size() != 1) {
      return kes::fail(invalid_value(v, "map with a single key"));
    }
    name = &v.as_object().begin()->first;
    content = &v.as_object().begin()->second;
  } else {
    return kes::fail(invalid_type(v, "string or map"));
  }
  // The name is judged before the content, so an unknown name is reported even if its value is
  // wrong too. `{"a":null}` is accepted for a known `a`, and `{"a":1}` fails as not being a unit.
  auto index = variant_index(*name, texts);
  if (!index) return kes::fail(unknown_variant(*name, texts));
  if (content && !content->is_null()) return kes::fail(invalid_type(*content, "unit"));
  return *index;
}

// Failures from read_enum carry no position, so it is added here, just after the string or map. A
// start other than a quote or brace fails as an expected value, without naming the type found.
Result<std::size_t> read_enum_text(TextReader& reader, std::span<const std::string_view> texts) {
  auto next = reader.peek();
  if (!next) return kes::fail(reader.at_next(kEofValue));
  if (*next == '"') {
    auto token = reader.scalar();
    if (!token) return kes::fail(std::move(token).error());
    auto index = variant_index(token->as_string(), texts);
    if (!index) return kes::fail(reader.here(unknown_variant(token->as_string(), texts)));
    return *index;
  }
  if (*next == '{') {
    auto v = reader.value();
    if (!v) return kes::fail(std::move(v).error());
    auto index = read_enum(*v, texts);
    if (!index) return kes::fail(reader.here(index.error()));
    return index;
  }
  return kes::fail(reader.at_next(kExpectedValue));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Command arguments and replies

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  // For key `id` of command `open` the text begins: invalid args `id` for command `open`, followed
  // by a colon and the reason.
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

namespace detail {

Result<const Value*> find_arg(const CallArgs& args, std::string_view command, std::string_view key,
                              Presence presence) {
  // A bytes payload has no keys, so even an optional argument fails here instead of counting as
  // absent.
  if (args.payload == CallArgs::Payload::Bytes) {
    std::string reason = "command ";
    reason += command;
    reason += " expected a value for key ";
    reason += key;
    reason += " but the IPC call used a bytes payload";
    return kes::fail(args_error(command, key, reason));
  }
  const Value* v = args.json.find(key);
  if (presence == Presence::Optional) {
    // Missing and null mean the same for an optional argument: success with a null pointer. For a
    // required one null counts as present and is passed on. The pointer returned leads into
    // `args`, which must outlive it.
    if (v == nullptr || v->is_null()) return static_cast<const Value*>(nullptr);
    return v;
  }
  if (v == nullptr) {
    std::string reason = "command ";
    reason += command;
    reason += " missing required key ";
    reason += key;
    return kes::fail(args_error(command, key, reason));
  }
  return v;
}

}  // namespace detail

std::string Reply::json() const {
  // A resolved body is passed on as JSON text already; any other is plain text and has to be
  // quoted to become a JSON string.
  if (resolved()) return body;
  std::string out;
  write_quoted(out, body);
  return out;
}

// The text is stored plain; quoting it here as well would escape it twice once json runs.
Reply reply_error(std::string text) {
  return Reply{Reply::Outcome::Rejected, std::move(text)};
}

}  // namespace kes::json
