// kes::json: the program's JSON layer.
//
// - Value / Array / Object: the in-memory value (object keys kept in ascending byte order).
// - parse(): the text reader, failing with "{message} at line L column C".
// - to_string() / write(): the compact and the indented (pretty) layout.
// - Codec<T>: typed reading with the reader's found/expected texts, and writing on two roads:
//   straight to text in declared key order (write<T>) or through a Value (to_value<T>).
// - Records: a struct declares `json_name` and `json_fields()` once (see field()).
// - CallArgs / arg / opt_arg / reply: the command argument reader and the reply path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace kes::json {

class Value;
using Array = std::vector<Value>;

// An object: members kept sorted by key (byte order), one member per key.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Takes members in any order; of repeated keys the LAST one stays (text reading rule).
  static Object from_members(std::vector<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;
  // Inserts null when the key is missing.
  Value& operator[](std::string_view key);
  // Inserts or replaces.
  Value& set(std::string key, Value value);
  // Returns whether a member was removed.
  bool erase(std::string_view key);

  // Defined after Value: a vector of members may only be used once Value is complete.
  std::size_t size() const;
  bool empty() const;
  void clear();
  // Iteration in key order; keys must not be changed through a mutable iterator.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers: non-negative ones are held as u64, negative ones as i64.
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  // NaN and the infinities become null (as JSON has no form for them).
  Value(double d);
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const;
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
  bool is_string() const { return v_.index() == 5; }
  bool is_array() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }
  // A non-negative integer.
  bool is_u64() const { return v_.index() == 2; }
  // An integer within the i64 range.
  bool is_i64() const;
  // A float (an integer never counts as one).
  bool is_f64() const { return v_.index() == 4; }

  // Accessors; the kind must match (is_i64 for as_i64, is_u64 for as_u64; as_f64 takes any
  // number and converts an integer).
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_i64() const;
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  double as_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // nullptr unless this is an object holding the key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Makes a null into an empty object first; inserts null for a missing key. Must not be called
  // on any other kind.
  Value& operator[](std::string_view key);

  // Integers and floats never compare equal (1 != 1.0).
  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

inline bool Object::contains(std::string_view key) const {
  return find(key) != nullptr;
}
inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline void Object::clear() {
  members_.clear();
}
inline Object::iterator Object::begin() {
  return members_.begin();
}
inline Object::iterator Object::end() {
  return members_.end();
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}

// ---------------------------------------------------------------------------------------------
// Text reading and writing of values.

// How deep arrays and objects may nest before the reader refuses the text; a reader of files
// this program writes with deeper trees passes a larger figure.
inline constexpr int kDefaultMaxDepth = 128;

// Parses one whole text. Failure: "{message} at line {L} column {C}".
Result<Value> parse(std::string_view text, int max_depth = kDefaultMaxDepth);

enum class Layout { Compact, Pretty };

// Compact: no whitespace. Pretty: two spaces per level, "key": value, [] and {} when empty, no
// final line feed.
std::string to_string(const Value& value, Layout layout = Layout::Compact);
void write(std::string& out, const Value& value, Layout layout);

// The text of a float as it is written (1.0, 1e21, 1.234e33, 1e-7; null when not finite).
std::string format_double(double d);
// Appends `text` quoted and escaped as a JSON string.
void write_quoted(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Failure texts of typed reading (for hand-written codecs).

// What was found: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& found);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Value& found, std::string_view expected);
// "unknown variant `{text}`, expected ..." listing `variants`.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);

// ---------------------------------------------------------------------------------------------
// Writer: the direct text road (keys in the order they are written). Separators and layout are
// handled here; a codec only says what comes next.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  // Pretty layout: indentation stops growing below this many levels, so that a very deep value
  // costs text in proportion to its size rather than to the square of its depth.
  void cap_indent(std::size_t levels) { indent_cap_ = levels; }

  void null();
  void boolean(bool b);
  void number(std::uint64_t u);
  void number(std::int64_t i);
  void number(double d);
  void string(std::string_view text);
  void value(const Value& v);
  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  // A codec that cannot write its value says why; the reply path turns it into "JSON error: ...".
  void fail(std::string message);
  bool failed() const { return failure_.has_value(); }
  const std::string& failure() const { return *failure_; }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  Layout layout_;
  struct Level {
    bool has_value = false;
  };
  std::vector<Level> levels_;
  std::size_t indent_cap_ = std::numeric_limits<std::size_t>::max();
  bool after_key_ = false;
  std::optional<std::string> failure_;
};

// ---------------------------------------------------------------------------------------------
// TextReader: typed reading straight from JSON text (used by read_text<T>). Failures carry their
// position already ("... at line L column C"); codecs pass them on unchanged.
class TextReader {
 public:
  explicit TextReader(std::string_view text, int max_depth = kDefaultMaxDepth)
      : text_(text), depth_left_(max_depth) {}

  // Skips whitespace; the next byte, or nullopt at the end of the text.
  std::optional<char> peek();
  // Parses one whole value at this point.
  Result<Value> value();
  // Skips one whole value (checked like any other).
  Result<void> skip_value();
  // A scalar token parsed; at '[' or '{' an empty Array or Object standing for the container,
  // which is NOT consumed (a scalar codec refuses both, failing at this point).
  Result<Value> scalar();
  // "null" consumed (after peek() gave 'n').
  Result<void> null();

  // Containers. begin_* expects peek() to have given '[' / '{' and counts the nesting level.
  Result<void> begin_array();
  // True when an element follows (commas handled), false at ']' (not yet consumed).
  Result<bool> next_element();
  Result<void> begin_object();
  // The next key, or nullopt at '}' (not yet consumed); the colon is NOT consumed.
  Result<std::optional<std::string>> next_key();
  Result<void> colon();
  // Consumes the closing ']' or '}' (after next_* gave false / nullopt) and leaves the level.
  void end_container();
  // Skips whitespace and consumes `close` when it comes next: where the reader stands when a
  // record's own failure (missing or repeated field, wrong length) is reported.
  void abandon_container(char close);

  // "text at line L column C" with the position just after what was consumed / at the next byte.
  std::string here(std::string_view message) const;
  std::string at_next(std::string_view message) const;
  // After the top-level value: only whitespace may follow.
  Result<void> finish();

  std::size_t offset() const { return pos_; }

 private:
  friend struct ParserAccess;
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_;
  bool first_ = true;  // no element or member read yet in the innermost open container
};

// ---------------------------------------------------------------------------------------------
// Codecs. Each Codec<T> offers:
//   static Result<T> read(const Value&);       // error = reason text
//   static std::string expecting();            // "a string", "u64", "struct X", ...
//   static void write(Writer&, const T&);      // direct road
//   static Value to_value(const T&);           // in-memory road
// and optionally `static Result<T> read_text(TextReader&)` (otherwise text is read as a Value
// first). A type with a special form specialises Codec<T> by hand.
template <class T>
struct Codec;

// A size: written and read as an unsigned integer, with the reader's name "usize".
struct Usize {
  std::size_t value = 0;
  Usize() = default;
  Usize(std::size_t v) : value(v) {}
  operator std::size_t() const { return value; }
  friend bool operator==(Usize, Usize) = default;
};

// Enumerations written as strings: the enum's owner specialises
//   template <> inline constexpr auto kes::json::enum_variants<Color> =
//       std::to_array<kes::json::Variant<Color>>({{Color::Red, "red"}, {Color::Blue, "blue"}});
template <class E>
struct Variant {
  E value;
  std::string_view text;
};
template <class E>
inline constexpr auto enum_variants = nullptr;

template <class E>
concept Enumeration =
    std::is_enum_v<E> && !std::is_null_pointer_v<std::remove_cv_t<decltype(enum_variants<E>)>>;

// Records: a struct with `static constexpr std::string_view json_name` and
// `static constexpr auto json_fields()` returning a std::tuple of field(...).
enum class Absent { Null, Omit };       // an empty optional: written as null, or key left out
enum class Read { Required, Default };  // a missing key: an error, or the member's default

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Absent absent;
  Read read;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Absent absent = Absent::Null,
                            Read read = Read::Required) {
  return {key, member, absent, read};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Read read) {
  return {key, member, Absent::Null, read};
}

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

// A record that declares `static constexpr bool json_through_value = true;` is written through
// its in-memory value on the direct road too, so its keys always come out in byte order.
template <class T>
concept ThroughValue = Record<T> && requires {
  requires T::json_through_value;
};

// Free functions.
template <class T>
Result<T> read(const Value& value) {
  return Codec<T>::read(value);
}
template <class T>
Value to_value(const T& x) {
  return Codec<T>::to_value(x);
}
// Direct road: records keep their declared key order.
template <class T>
Result<std::string> try_write(const T& x, Layout layout = Layout::Compact) {
  std::string out;
  Writer w(out, layout);
  Codec<T>::write(w, x);
  if (w.failed()) return kes::fail(w.failure());
  return out;
}
template <class T>
std::string write(const T& x, Layout layout = Layout::Compact) {
  std::string out;
  Writer w(out, layout);
  Codec<T>::write(w, x);
  return out;
}
template <class T>
Result<T> read_text(TextReader& reader);
// Reads a record, list or map straight from JSON text (keys in text order, "duplicate field",
// positions on every failure).
template <class T>
Result<T> read_text(std::string_view text) {
  TextReader reader(text);
  auto result = read_text<T>(reader);
  if (!result) return result;
  KES_TRY(reader.finish());
  return result;
}

// ---------------------------------------------------------------------------------------------
// Command arguments and replies.

struct CallArgs {
  enum class Payload { Json, Bytes };
  Payload payload = Payload::Json;
  Value json;         // the call's object of named arguments (Payload::Json)
  std::string bytes;  // the raw body (Payload::Bytes)

  static CallArgs from_json(Value object) { return {Payload::Json, std::move(object), {}}; }
  static CallArgs from_bytes(std::string body) { return {Payload::Bytes, {}, std::move(body)}; }
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string args_error(std::string_view command, std::string_view key, std::string_view reason);

namespace detail {
enum class Presence { Required, Optional };
// The argument's value; nullptr when an optional one is missing or null; else the framed failure.
Result<const Value*> find_arg(const CallArgs& args, std::string_view command, std::string_view key,
                              Presence presence);
}  // namespace detail

template <class T>
Result<T> arg(const CallArgs& args, std::string_view command, std::string_view key) {
  auto found = detail::find_arg(args, command, key, detail::Presence::Required);
  if (!found) return kes::fail(std::move(found).error());
  auto value = Codec<T>::read(**found);
  if (!value) return kes::fail(args_error(command, key, value.error()));
  return value;
}
template <class T>
Result<std::optional<T>> opt_arg(const CallArgs& args, std::string_view command,
                                 std::string_view key) {
  auto found = detail::find_arg(args, command, key, detail::Presence::Optional);
  if (!found) return kes::fail(std::move(found).error());
  if (*found == nullptr) return std::optional<T>{};
  auto value = Codec<T>::read(**found);
  if (!value) return kes::fail(args_error(command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

// What goes back to the calling page.
struct Reply {
  enum class Outcome { Resolved, Rejected };
  Outcome outcome = Outcome::Resolved;
  std::string body;  // Resolved: the result's compact JSON text; Rejected: the error text

  bool resolved() const { return outcome == Outcome::Resolved; }
  // The body as JSON text: the result itself, or the error text as a JSON string.
  std::string json() const;
};

Reply reply_error(std::string text);
// Writes the result compactly (direct road); a writing failure rejects with "JSON error: {}".
template <class T>
Reply reply(const Result<T>& outcome) {
  if (!outcome) return reply_error(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return Reply{Reply::Outcome::Resolved, "null"};
  } else {
    auto text = try_write(*outcome);
    if (!text) return reply_error("JSON error: " + text.error());
    return Reply{Reply::Outcome::Resolved, std::move(*text)};
  }
}
template <class T>
requires(!std::is_void_v<T>) Reply reply_value(const T& result) {
  return reply(Result<T>(result));
}

}  // namespace kes::json

#include "json/json_codecs.h"  // IWYU pragma: export
