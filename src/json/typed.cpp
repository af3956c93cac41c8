// Typed reading: failure texts, records, enumerations, command arguments and replies.
#include "json/json.h"
#include "json/json_internal.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kes::json {

using namespace internal;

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
    // A byte that starts no complete sequence keeps these two values and is handled alone.
    std::uint32_t cp = c;
    std::size_t len = 1;
    // The length test in each branch keeps the tail bytes inside the text, so a sequence cut off
    // at the end is taken byte by byte. Worked through: C3 A9 gives (3 << 6) | 0x29 = 0xE9 with a
    // length of 2.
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
          // The original bytes are copied rather than cp encoded again; cp only decides whether to
          // escape.
          out.append(text.data() + i, len);
        }
      }
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

// Names the kind and, for scalars, the value too: 7 gives "integer `7`" and 5.0 gives "floating
// point `5.0`". Arrays and objects are named by kind alone, so a message does not grow with their
// contents.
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
        // The unsigned form is asked for first because it covers values beyond the signed range;
        // what is left is read as signed.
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

// Differs from invalid_type only in its opening words: here the kind was acceptable but the
// content was not, as when read_enum meets a map without exactly one key.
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

// The wording follows the number of variants: none, "expected `a`", "expected `a` or `b`", and
// from three on "expected one of `a`, `b`, `c`". The text found is inserted as it is, without the
// escaping that describe applies to strings.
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

// A linear scan in declared order. The result indexes both ops.fields and the callers' `seen`
// flags, and -1 stands for a key the record does not have, so test the sign before using it.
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

// Gives the expectation for records read from arrays, such as "struct Point with 2 elements"; only
// a count of 1 takes the singular.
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
    // `seen` runs parallel to ops.fields, so it must have one entry for each field.
    if (seen[i]) continue;
    const FieldOps& f = ops.fields[i];
    // This test comes before the optional one: a field that is both defaulted and optional keeps
    // its default and is not made absent.
    if (f.read == Read::Default) continue;  // keeps the member's default
    if (f.optional) {
      // Absence is stored explicitly, so whatever the member held before the read does not
      // survive.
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

// Accepts a record in two shapes: an object matched by key, or an array matched by the declared
// order of the fields. Values go into `record` as they are met, so after a failure it may be
// partly filled and should not be used.
Result<void> read_record(const RecordOps& ops, void* record, const Value& v) {
  const std::size_t count = ops.fields.size();
  if (v.is_object()) {
    std::vector<char> seen(count, 0);
    for (const auto& [key, member] : v.as_object()) {
      auto index = field_index(ops, key);
      // Keys the record does not know are ignored. Repeats need no check here, since an Object
      // holds each key once.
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
    // The array form has no notion of an absent optional: only fields with Read::Default may be
    // left out at the end. Take fields a, b (defaulted) and c with one element: i = 1 is passed
    // over, and i = 2 fails as "invalid length 2, expected struct ... with 3 elements".
    for (std::size_t i = 0; i < count; ++i) {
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

// Follows the rules of read_record but takes values straight from the reader, without building a
// Value for the whole record first. Keep the two in step, so that the same record is accepted on
// both roads.
Result<void> read_record_text(const RecordOps& ops, void* record, TextReader& reader) {
  const std::size_t count = ops.fields.size();
  auto next = reader.peek();
  if (!next) return kes::fail(reader.at_next(kEofValue));
  if (*next == '{') {
    KES_TRY(reader.begin_object());
    // One flag per declared field, used both to catch repeats and to find what is missing at the
    // end.
    std::vector<char> seen(count, 0);
    for (;;) {
      auto key = reader.next_key();
      if (!key) return kes::fail(std::move(key).error());
      if (!*key) break;
      auto index = field_index(ops, **key);
      // Text can repeat a key, which a finished Object cannot, so the check belongs here. It runs
      // before the second value is read, so the first is not overwritten. Only known keys are
      // tracked; a repeated unknown key is simply skipped twice.
      if (index >= 0 && seen[index]) {
        reader.abandon_container('}');
        return kes::fail(reader.here(duplicate_field(**key)));
      }
      KES_TRY(reader.colon());
      if (index < 0) {
        // The value of an unknown key still has to be consumed, or the next call to next_key would
        // start in the middle of it.
        KES_TRY(reader.skip_value());
        continue;
      }
      KES_TRY(ops.fields[index].read_text(record, reader));
      seen[index] = 1;
    }
    reader.end_container();
    if (auto missing = settle_missing(ops, record, seen)) {
      return kes::fail(reader.here(missing_field(*missing)));
    }
    return {};
  }
  if (*next == '[') {
    KES_TRY(reader.begin_array());
    std::size_t present = 0;
    // Once set, this stays set, so next_element is not called again after it has reported the end
    // of the array. The loop then goes on only to see whether the remaining fields may be left
    // out.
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
        reader.end_container();
        return kes::fail(reader.here(invalid_length(i, with_count(ops.name, count))));
      }
    }
    // The array ran out and the fields without a value were all defaulted, so there is nothing
    // left to count.
    if (ended) {
      reader.end_container();
      return {};
    }
    // Elements beyond the record's keys: counted (and checked) to name the array's length.
    std::size_t length = present;
    // Reached when each field got its element, or when the record has no fields. For two fields
    // and [1,2,3,4], `length` goes from 2 to 4 and the read fails with "invalid length 4"; for
    // [1,2] the first call reports the end and the read succeeds.
    for (;;) {
      auto more = reader.next_element();
      if (!more) return kes::fail(std::move(more).error());
      if (!*more) break;
      KES_TRY(reader.skip_value());
      ++length;
    }
    reader.end_container();
    if (length > count) return kes::fail(reader.here(invalid_length(length, kFewerElements)));
    return {};
  }
  // Neither shape fits. The token is read in full so that the message can describe it, and a
  // malformed token fails with the reader's own error instead.
  auto token = reader.scalar();
  if (!token) return kes::fail(std::move(token).error());
  return kes::fail(reader.here(invalid_type(*token, record_expecting(ops.name))));
}

// Writes the members in declared order, directly to the writer.
void write_record(const RecordOps& ops, const void* record, Writer& w) {
  w.begin_object();
  for (const FieldOps& f : ops.fields) {
    // An absent optional field is dropped only under Absent::Omit; otherwise its own write
    // function decides what stands for absence. `present` is asked of optional fields only.
    // record_to_value applies the same test, and the two must agree on which keys appear.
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
  // from_members sorts by key, so the resulting Value lists its members in key order, while
  // write_record keeps the declared order.
  return Object::from_members(std::move(members));
}

std::string enum_expecting() {
  return "string or map";
}

namespace {

// Compares whole texts exactly, case included. The index returned is the position in `texts`, so
// the order of that list gives the numbers their meaning.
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
  const std::string* name = nullptr;
  // Stays null for the string form, which has no content to check.
  const Value* content = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    // Taking begin() below relies on this check: it rules out an empty map as well as one with
    // several keys.
    if (v.as_object().size() != 1) {
      return kes::fail(invalid_value(v, "map with a single key"));
    }
    name = &v.as_object().begin()->first;
    content = &v.as_object().begin()->second;
  } else {
    return kes::fail(invalid_type(v, "string or map"));
  }
  auto index = variant_index(*name, texts);
  if (!index) return kes::fail(unknown_variant(*name, texts));
  // Checked after the name, so an unknown variant is reported ahead of unsuitable content. With a
  // variant "Red", a map from "Red" to null is accepted, while one from "Red" to 1 fails with
  // "invalid type: integer `1`, expected unit".
  if (content && !content->is_null()) return kes::fail(invalid_type(*content, "unit"));
  return *index;
}

// A string is matched directly; a map is first read whole into a Value and handed to read_enum, so
// the single-key rules live in one place.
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
  // Decided from the peeked character alone: a number or an array gets the general "expected
  // value" failure here, not the "invalid type" text that read_enum would give.
  return kes::fail(reader.at_next(kExpectedValue));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Command arguments and replies

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

namespace detail {

// A successful result may still hold a null pointer, which means an optional argument was not
// given. A pointer that is not null refers into args.json, so it must not outlive `args`.
Result<const Value*> find_arg(const CallArgs& args, std::string_view command, std::string_view key,
                              Presence presence) {
  // Tested before `presence`, so a bytes payload fails even for an optional argument.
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
    // For an optional argument, an explicit null counts the same as a missing key. A required
    // argument that is null passes this function and is left to the caller's typed read.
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

// A resolved body is already JSON text and is returned unchanged. Any other body is plain text, so
// it is quoted and escaped into a JSON string. That is why reply_error takes its text unescaped.
std::string Reply::json() const {
  if (resolved()) return body;
  std::string out;
  write_quoted(out, body);
  return out;
}

Reply reply_error(std::string text) {
  return Reply{Reply::Outcome::Rejected, std::move(text)};
}

}  // namespace kes::json
