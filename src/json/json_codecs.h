// The built-in codecs of kes::json (included by json/json.h; not included on its own).
//
// Records go through one non-template engine (json.cpp): each record only instantiates a small
// table of per-field functions, which keeps the cost per record low.
#pragma once

#include "json/json.h"

namespace kes::json {

namespace detail {

// Reads a scalar codec's value straight from text: the token itself, failing right after it.
template <class T>
Result<T> read_scalar_text(TextReader& reader) {
  // For a list or an object, scalar() hands back an empty container without consuming the bracket,
  // so a scalar codec rejects it as a wrong type at the place where the container starts.
  auto token = reader.scalar();
  if (!token) return kes::fail(std::move(token).error());
  auto result = Codec<T>::read(*token);
  if (!result) return kes::fail(reader.here(result.error()));
  return result;
}

template <class I>
constexpr std::string_view integer_name() {
  // Names come from width and signedness, so std::size_t would also be called u64 on a 64-bit
  // platform. Usize passes its own name for that reason.
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// Checks an integer value against the range of I; `name` is the reader's name for I.
template <class I>
Result<I> read_integer(const Value& v, std::string_view name) {
  if (v.is_u64()) {
    std::uint64_t u = v.as_u64();
    // The comparison is done in u64, so no value is cut before it is checked: for u8, 300 is above
    // 255 and fails as an invalid value, not as an invalid type.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return kes::fail(invalid_value(v, name));
    }
    return static_cast<I>(u);
  }
  if (v.is_number() && !v.is_f64()) {  // a negative integer
    std::int64_t i = v.as_i64();
    if constexpr (std::is_unsigned_v<I>) {
      return kes::fail(invalid_value(v, name));
    } else {
      // For i8, -129 is below -128 and fails. No upper check is needed, since a negative number is
      // below the maximum of I.
      if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        return kes::fail(invalid_value(v, name));
      }
      return static_cast<I>(i);
    }
  }
  // Floats end here even when they are whole: `1.0` is an invalid type for an integer, and so is
  // `-0`, which the parser keeps as a float.
  return kes::fail(invalid_type(v, name));
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One record field, type-erased for the engine.
struct FieldOps {
  std::string_view key;
  bool optional;
  Absent absent;
  Read read;
  // The functions cast `record` back to the record type the table was built for, without a check.
  // Passing a pointer to another type is undefined behaviour.
  Result<void> (*read_value)(void* record, const Value& v);
  Result<void> (*read_text)(void* record, TextReader& reader);
  void (*make_absent)(void* record);
  bool (*present)(const void* record);
  void (*write)(Writer& w, const void* record);
  Value (*to_value)(const void* record);
};

// A borrowed view: the span points at the static array in RecordTable<R>, so a RecordOps can be
// returned by value and copied without the field table being copied or going out of scope.
struct RecordOps {
  std::string_view name;
  std::span<const FieldOps> fields;
};

std::string record_expecting(std::string_view name);
Result<void> read_record(const RecordOps& ops, void* record, const Value& v);
Result<void> read_record_text(const RecordOps& ops, void* record, TextReader& reader);
void write_record(const RecordOps& ops, const void* record, Writer& w);
Value record_to_value(const RecordOps& ops, const void* record);

template <class R, std::size_t I>
struct FieldImpl {
  // Being constexpr, the member pointer is a constant inside the functions below, so they need no
  // captured state and can be stored as ordinary function pointers.
  static constexpr auto spec = std::get<I>(R::json_fields());
  using M = std::remove_cvref_t<decltype(std::declval<R&>().*(spec.member))>;

  static M& member(void* record) { return static_cast<R*>(record)->*(spec.member); }
  static const M& member(const void* record) {
    return static_cast<const R*>(record)->*(spec.member);
  }
  static Result<void> read_value(void* record, const Value& v) {
    auto x = Codec<M>::read(v);
    if (!x) return kes::fail(std::move(x).error());
    // The member is assigned only after a successful read; on failure it keeps the value it had.
    member(record) = std::move(*x);
    return {};
  }
  static Result<void> read_text(void* record, TextReader& reader) {
    // The qualified name is needed: a plain read_text here would find this static member function
    // instead of the free template.
    auto x = json::read_text<M>(reader);
    if (!x) return kes::fail(std::move(x).error());
    member(record) = std::move(*x);
    return {};
  }
  static void make_absent(void* record) {
    // Only optional members are changed. For any other type this does nothing and the member keeps
    // its current value.
    if constexpr (IsOptional<M>::value) member(record).reset();
  }
  // Only an empty optional reports false. A member of another type counts as present whatever it
  // holds, including an empty string or list.
  static bool present(const void* record) {
    if constexpr (IsOptional<M>::value) {
      return member(record).has_value();
    } else {
      return true;
    }
  }
  static void write(Writer& w, const void* record) { Codec<M>::write(w, member(record)); }
  static Value to_value(const void* record) { return Codec<M>::to_value(member(record)); }

  // The initializers are positional and must follow the declaration order of FieldOps.
  static constexpr FieldOps ops{
      spec.key,   IsOptional<M>::value, spec.absent, spec.read, &read_value,
      &read_text, &make_absent,         &present,    &write,    &to_value};
};

template <class R, std::size_t... I>
constexpr std::array<FieldOps, sizeof...(I)> make_field_ops(std::index_sequence<I...>) {
  // The pack expands in index order, so entry i of the table describes entry i of json_fields().
  // Reordering that tuple reorders the table.
  return {FieldImpl<R, I>::ops...};
}

template <class R>
struct RecordTable {
  static constexpr auto fields =
      make_field_ops<R>(std::make_index_sequence<std::tuple_size_v<decltype(R::json_fields())>>{});
  static RecordOps ops() { return {R::json_name, fields}; }
};

std::string enum_expecting();
// Both enum readers return an index into `texts`, which the caller uses on enum_variants<E>; the
// two sequences must therefore stay in the same order.
Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> texts);
Result<std::size_t> read_enum_text(TextReader& reader, std::span<const std::string_view> texts);

template <class E>
struct EnumTable {
  // Built at compile time by copying the texts in variant order, which keeps index i valid for
  // both this array and enum_variants<E>.
  static constexpr auto texts = [] {
    std::array<std::string_view, enum_variants<E>.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = enum_variants<E>[i].text;
    return out;
  }();
  static std::optional<std::string_view> text_of(E e) {
    // A linear search where the first match wins: if two variants share one value, the text of the
    // earlier one is returned. A value cast from an unlisted number gives nullopt.
    for (const auto& v : enum_variants<E>) {
      if (v.value == e) return v.text;
    }
    return std::nullopt;
  }
};

}  // namespace detail

// Reads T at the reader's position: through Codec<T>::read_text when the codec has one,
// otherwise as a whole Value that Codec<T>::read then takes.
template <class T>
Result<T> read_text(TextReader& reader) {
  if constexpr (requires { Codec<T>::read_text(reader); }) {
    return Codec<T>::read_text(reader);
  } else {
    // The fallback parses the whole value before checking it, so a type error is placed after the
    // value's last byte and not at the inner element that caused it.
    auto v = reader.value();
    if (!v) return kes::fail(std::move(v).error());
    auto x = Codec<T>::read(*v);
    if (!x) return kes::fail(reader.here(x.error()));
    return x;
  }
}

template <>
struct Codec<Value> {
  static Result<Value> read(const Value& v) { return v; }
  static Result<Value> read_text(TextReader& reader) { return reader.value(); }
  static std::string expecting() { return "any valid JSON value"; }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) {
    if (!v.is_string()) return kes::fail(invalid_type(v, "a string"));
    return v.as_string();
  }
  static Result<std::string> read_text(TextReader& r) {
    return detail::read_scalar_text<std::string>(r);
  }
  static std::string expecting() { return "a string"; }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) {
    if (!v.is_bool()) return kes::fail(invalid_type(v, "a boolean"));
    return v.as_bool();
  }
  static Result<bool> read_text(TextReader& r) { return detail::read_scalar_text<bool>(r); }
  static std::string expecting() { return "a boolean"; }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return b; }
};

// bool is kept out because it has its own codec, and char is kept out so that a character is not
// silently written as a number.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) struct Codec<I> {
  static Result<I> read(const Value& v) {
    return detail::read_integer<I>(v, detail::integer_name<I>());
  }
  static Result<I> read_text(TextReader& r) { return detail::read_scalar_text<I>(r); }
  static std::string expecting() { return std::string(detail::integer_name<I>()); }
  static void write(Writer& w, I i) {
    // Widening by signedness selects one of two 64-bit overloads explicitly, so narrow types such
    // as i8 are written as numbers and negative values keep their sign.
    if constexpr (std::is_signed_v<I>) {
      w.number(static_cast<std::int64_t>(i));
    } else {
      w.number(static_cast<std::uint64_t>(i));
    }
  }
  static Value to_value(I i) { return i; }
};

template <>
struct Codec<Usize> {
  static Result<Usize> read(const Value& v) {
    // Same range check as for std::size_t, but run directly so that the error message says usize
    // and not the fixed-width name.
    auto n = detail::read_integer<std::size_t>(v, "usize");
    if (!n) return kes::fail(std::move(n).error());
    return Usize(*n);
  }
  static Result<Usize> read_text(TextReader& r) { return detail::read_scalar_text<Usize>(r); }
  static std::string expecting() { return "usize"; }
  static void write(Writer& w, Usize n) { w.number(static_cast<std::uint64_t>(n.value)); }
  static Value to_value(Usize n) { return n.value; }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
  static Result<F> read(const Value& v) {
    // Integers pass this test too, so `3` is accepted for a float member. For f32 the cast then
    // rounds to the nearest value that type can hold.
    if (!v.is_number()) return kes::fail(invalid_type(v, name));
    return static_cast<F>(v.as_f64());
  }
  static Result<F> read_text(TextReader& r) { return detail::read_scalar_text<F>(r); }
  static std::string expecting() { return std::string(name); }
  static void write(Writer& w, F d) { w.number(static_cast<double>(d)); }
  static Value to_value(F d) { return static_cast<double>(d); }
};

// Null (or, in a record, a missing key) is absent.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    // Null must be tested before the inner codec runs, since most inner codecs would reject it as
    // a wrong type.
    if (v.is_null()) return std::optional<T>{};
    auto x = Codec<T>::read(v);
    if (!x) return kes::fail(std::move(x).error());
    return std::optional<T>(std::move(*x));
  }
  static Result<std::optional<T>> read_text(TextReader& r) {
    // One byte decides: `null` is the only JSON value that starts with n. A misspelling such as
    // `nul1` is then reported by null() itself.
    if (r.peek() == 'n') {
      KES_TRY(r.null());
      return std::optional<T>{};
    }
    auto x = json::read_text<T>(r);
    if (!x) return kes::fail(std::move(x).error());
    return std::optional<T>(std::move(*x));
  }
  static std::string expecting() { return "option"; }
  static void write(Writer& w, const std::optional<T>& x) {
    if (x) {
      Codec<T>::write(w, *x);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<T>& x) { return x ? Codec<T>::to_value(*x) : Value(); }
};

// A list: the first element that fails ends the reading with its text.
template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    if (!v.is_array()) return kes::fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const Value& element : v.as_array()) {
      auto x = Codec<T>::read(element);
      // Elements read so far are dropped with `out`; the caller gets either the complete list or
      // an error.
      if (!x) return kes::fail(std::move(x).error());
      out.push_back(std::move(*x));
    }
    return out;
  }
  static Result<std::vector<T>> read_text(TextReader& r) {
    // Any other start goes through the scalar path, where read() refuses the token with a
    // positioned type error. It cannot loop back, as read() works on a Value and not on the
    // reader.
    if (r.peek() != '[') return detail::read_scalar_text<std::vector<T>>(r);
    KES_TRY(r.begin_array());
    std::vector<T> out;
    for (;;) {
      auto more = r.next_element();
      if (!more) return kes::fail(std::move(more).error());
      // next_element() has already handled the comma and stops on `]` without consuming it. The
      // element must be read in full before the next call.
      if (!*more) break;
      auto x = json::read_text<T>(r);
      if (!x) return kes::fail(std::move(x).error());
      out.push_back(std::move(*x));
    }
    // Consumes the `]` and gives back the nesting level taken by begin_array(). Leaving it out
    // would make the enclosing container see this bracket as its own end.
    r.end_container();
    return out;
  }
  static std::string expecting() { return "a sequence"; }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& x : list) Codec<T>::write(w, x);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& list) {
    Array out;
    out.reserve(list.size());
    for (const T& x : list) out.push_back(Codec<T>::to_value(x));
    return out;
  }
};

// A map with text keys; read from text, a repeated key keeps its later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static Result<Map> read(const Value& v) {
    if (!v.is_object()) return kes::fail(invalid_type(v, "a map"));
    Map out;
    for (const auto& [key, element] : v.as_object()) {
      auto x = Codec<T>::read(element);
      if (!x) return kes::fail(std::move(x).error());
      // The hint makes insertion cheap when keys arrive in ascending order; other orders still
      // land in the right place. A key already in the map is not replaced by this call.
      out.emplace_hint(out.end(), key, std::move(*x));
    }
    return out;
  }
  static Result<Map> read_text(TextReader& r) {
    if (r.peek() != '{') return detail::read_scalar_text<Map>(r);
    KES_TRY(r.begin_object());
    Map out;
    for (;;) {
      auto key = r.next_key();
      // Two layers are checked in turn: a failed Result is an error in the text, while an empty
      // optional inside a good Result means the closing brace was reached.
      if (!key) return kes::fail(std::move(key).error());
      if (!*key) break;
      KES_TRY(r.colon());
      auto x = json::read_text<T>(r);
      if (!x) return kes::fail(std::move(x).error());
      // Reading {"a":1,"a":2} leaves a = 2. Both values must still be readable as T, since the
      // first is decoded before it is replaced.
      out.insert_or_assign(std::move(**key), std::move(*x));
    }
    r.end_container();
    return out;
  }
  static std::string expecting() { return "a map"; }
  static void write(Writer& w, const Map& map) {
    w.begin_object();
    for (const auto& [key, x] : map) {
      w.key(key);
      Codec<T>::write(w, x);
    }
    w.end_object();
  }
  static Value to_value(const Map& map) {
    std::vector<Object::Member> members;
    members.reserve(map.size());
    // The map is already sorted and free of duplicates, so the members are handed over in
    // ascending key order.
    for (const auto& [key, x] : map) members.emplace_back(key, Codec<T>::to_value(x));
    return Object::from_members(std::move(members));
  }
};

template <Enumeration E>
struct Codec<E> {
  using Table = detail::EnumTable<E>;
  static Result<E> read(const Value& v) {
    auto index = detail::read_enum(v, Table::texts);
    if (!index) return kes::fail(std::move(index).error());
    return enum_variants<E>[*index].value;
  }
  static Result<E> read_text(TextReader& r) {
    auto index = detail::read_enum_text(r, Table::texts);
    if (!index) return kes::fail(std::move(index).error());
    return enum_variants<E>[*index].value;
  }
  static std::string expecting() { return detail::enum_expecting(); }
  static void write(Writer& w, E e) {
    if (auto text = Table::text_of(e)) {
      w.string(*text);
    } else {
      w.fail("enum value without a text form");
      // A null is still written after the failure is recorded, so a key or list position already
      // opened gets a value.
      w.null();
    }
  }
  static Value to_value(E e) {
    auto text = Table::text_of(e);
    // There is no error channel here, so a value without a text becomes null.
    return text ? Value(*text) : Value();
  }
};

template <Record R>
struct Codec<R> {
  static Result<R> read(const Value& v) {
    // Value-initialization gives members without a default initializer a zero or empty start
    // instead of an indeterminate one. If the engine fails, this partly filled record is
    // discarded.
    R record{};
    KES_TRY(detail::read_record(detail::RecordTable<R>::ops(), &record, v));
    return record;
  }
  static Result<R> read_text(TextReader& r) {
    R record{};
    KES_TRY(detail::read_record_text(detail::RecordTable<R>::ops(), &record, r));
    return record;
  }
  static std::string expecting() { return detail::record_expecting(R::json_name); }
  static void write(Writer& w, const R& record) {
    if constexpr (ThroughValue<R>) {
      // For these records the complete Value tree is built first and then written, which costs
      // memory for the tree; the other branch writes straight from the members.
      w.value(to_value(record));
    } else {
      detail::write_record(detail::RecordTable<R>::ops(), &record, w);
    }
  }
  static Value to_value(const R& record) {
    return detail::record_to_value(detail::RecordTable<R>::ops(), &record);
  }
};

}  // namespace kes::json
