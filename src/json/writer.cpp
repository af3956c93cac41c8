// The writers: compact and pretty layouts of a Value, and the direct Writer road.
#include "json/json.h"

#include "json/json_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/large_buffer.h"

namespace kes::json {

// ---------------------------------------------------------------------------------------------
// Writing

namespace internal {

void append_u64(std::string& out, std::uint64_t u) {
  // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not examined.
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
  // JSON cannot express NaN or infinity, so both become null, as they do in the Value constructor.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    // Zero is settled here because -0.0 compares equal to 0; only signbit tells them apart.
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back exactly. 1234.5 becomes
  // "1.2345e+03", which is then taken apart into digits and exponent.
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
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
  // For 1234.5 the digits are 12345 and exp10 is 3, so k = 3 - 4 = -1 and kk = 4.
  const int k = exp10 - (length - 1);  // exponent of the last digit
  const int kk = exp10 + 1;            // position of the decimal point
  if (k >= 0 && kk <= 16) {
    // An integral value: 1200 has digits 12, k = 2 and kk = 4, so two zeros are added and the
    // result is 1200.0. As kk - length equals k, the count cannot be negative here.
    out.append(digits, length);
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: for 1234.5, four go before it and one after.
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    // Below 1, zeros fill the gap after the point: 0.0012 has kk = -2 and gives "0.", "00" and
    // "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    // The rest take an exponent, with a point only if there is more than one digit: 1e16 has kk =
    // 17 and prints as "1e16", while 0.00000015 prints as "1.5e-7".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, length - 1);
    }
    out.push_back('e');
    append_i64(out, kk - 1);
  }
}

}  // namespace internal

using namespace internal;

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kLargeText = std::size_t(1) << 20;

void write_compact(std::string& out, const Value& v);
void write_pretty(std::string& out, const Value& v, std::size_t indent);

// Arrays and objects write nothing here; write_compact and write_pretty handle them before falling
// through to this function.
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
    default:
      break;
  }
}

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

// `indent` is the level of the line on which `v` starts: children go one level deeper and the
// closing bracket returns to it. The caller has already placed the cursor, so no line break comes
// first.
void write_pretty(std::string& out, const Value& v, std::size_t indent) {
  if (v.is_array()) {
    const Array& elements = v.as_array();
    // Empty containers stay on one line as [] or {}, without a break between the brackets.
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

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

void write_quoted(std::string& out, std::string_view text) {
  // A long text (a picture's Base64) is given its room at once, with some to spare for the rest
  // of the document, instead of the chain of doublings that would copy it again and again.
  if (text.size() >= kLargeText && out.capacity() - out.size() < text.size() + 2)
    reserve_large(out, out.size() + text.size() + text.size() / 8 + 4096);
  out.push_back('"');
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Start of the stretch not yet copied. Plain text is appended in whole runs: for ab"c the loop
  // appends ab, then the escaped quote, sets start to 3 and finally appends c.
  std::size_t start = 0;
  // Skips eight bytes at a time while none of them needs attention, then single bytes to find the
  // exact place. The bound i + 8 <= n keeps each load inside the text.
  for (;;) {
    while (i + 8 <= n && !has_string_stop(load8(s + i))) i += 8;
    while (i < n && !is_string_stop(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s + start, i - start);
    // Tested after the append, so the last run is written before leaving.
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
  // The depth is the number of containers open at this moment, so callers push or pop a level
  // before or after this call on purpose. indent_cap_ limits how deep the indentation goes.
  newline(out_, std::min(levels_.size(), indent_cap_));
}

// Each value and each opening bracket passes through here first, to put in whatever separator is
// due.
void Writer::before_value() {
  // key() has already written the comma, the line break and the colon, so the value that follows
  // adds nothing.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside any container needs no separator.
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

void Writer::value(const Value& v) {
  before_value();
  if (layout_ == Layout::Compact) {
    write_compact(out_, v);
  } else {
    // Starts at the number of open levels rather than at 0, since the value sits inside the
    // containers already begun.
    write_pretty(out_, v, levels_.size());
  }
}

void Writer::begin_object() {
  // Must run before the push: the comma belongs to the enclosing container, and the new level
  // starts without values.
  before_value();
  out_.push_back('{');
  levels_.push_back({});
}

void Writer::key(std::string_view key) {
  // Needs an open object, because back() on an empty list of levels is undefined. Each key must be
  // followed by exactly one value, which clears after_key_.
  Level& level = levels_.back();
  if (level.has_value) out_.push_back(',');
  level.has_value = true;
  if (layout_ == Layout::Pretty) newline_indent();
  write_quoted(out_, key);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Read before the pop discards the level. The pop then comes before the line break, so that the
  // closing brace lines up with the line that opened the object. An object without members closes
  // directly as {}.
  bool had_members = levels_.back().has_value;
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

void Writer::fail(std::string message) {
  // The first failure is kept and later ones are dropped. Nothing is thrown and the output is left
  // as it stands, so whoever uses the text has to look at failure_ as well.
  if (!failure_) failure_ = std::move(message);
}

}  // namespace kes::json
