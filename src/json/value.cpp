// Object and Value: the in-memory value.
#include "json/json.h"

#include <algorithm>
#include <cmath>

namespace kes::json {

// ---------------------------------------------------------------------------------------------
// Object and Value

namespace {

// Looks at the keys alone, so members with the same key count as equal and the stable sort leaves
// them in their given order.
bool key_less(const Object::Member& a, const Object::Member& b) {
  return a.first < b.first;
}

// compare() rather than <: clang 14 cannot rewrite std::string < std::string_view through the
// standard library's operator<=>.
template <class Members>
auto lower_bound_key(Members& members, std::string_view key) {
  // The binary search needs the members in ascending key order. It yields the first member whose
  // key is not less than `key`, which may be the end or a different key, so callers compare again
  // before using it.
  return std::lower_bound(
      members.begin(), members.end(), key,
      [](const Object::Member& m, std::string_view k) { return m.first.compare(k) < 0; });
}

}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

// Establishes the rule the other methods depend on: keys strictly ascending, each present once.
Object Object::from_members(std::vector<Member> members) {
  Object out;
  // Input already in order skips the sort. Two equal neighbours also fail this test, since
  // duplicates have to be removed.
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
    // Compacts in place. For b:1, a:2, b:3 the sort gives a:2, b:1, b:3; b:1 is passed over
    // because its neighbour has the same key, b:3 moves to slot 1, and `kept` ends at 2.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
      // The test avoids moving a member onto itself.
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }
  out.members_ = std::move(members);
  return out;
}

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::operator[](std::string_view key) {
  auto it = lower_bound_key(members_, key);
  if (it == members_.end() || it->first != key) {
    // Inserting at the search position keeps the order intact. A new key starts out as null. The
    // insertion can move other members, so references taken earlier may no longer hold.
    it = members_.emplace(it, std::string(key), Value());
  }
  return it->second;
}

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

// With sorted, unique keys a plain member-by-member comparison suffices, and the order in which
// keys were added has no effect.
bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

Value::Value(double d) {
  // JSON has no infinity or NaN; such a number leaves the value null.
  if (std::isfinite(d)) v_ = d;
}

Value::Kind Value::kind() const {
  // The cases follow the order of the alternatives in v_: 2 is unsigned, 3 signed and 4 double.
  // Reordering them means changing each index test in this file.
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

bool Value::is_i64() const {
  if (v_.index() == 3) return true;
  // An unsigned value qualifies only up to 9223372036854775807; one more and this is false.
  return v_.index() == 2 &&
         std::get<std::uint64_t>(v_) <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::int64_t Value::as_i64() const {
  if (v_.index() == 2) return static_cast<std::int64_t>(std::get<std::uint64_t>(v_));
  return std::get<std::int64_t>(v_);
}

// Integers beyond 2^53 may be rounded by the conversion.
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

// Gives null for anything but an object, so callers need not check the kind first.
const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  return is_object() ? as_object().find(key) : nullptr;
}

Value& Value::operator[](std::string_view key) {
  // A null turns into an empty object on first use, so nested objects can be built by indexing
  // alone. Any other kind that is not an object makes std::get throw.
  if (is_null()) v_ = Object();
  return std::get<Object>(v_)[key];
}

}  // namespace kes::json
