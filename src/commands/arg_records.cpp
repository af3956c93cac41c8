#include "commands/arg_records.h"

#include <array>

namespace kes::json {

namespace {
constexpr std::array<std::string_view, 2> kNoteOpenOps = {"new", "edit"};

std::optional<kes::commands::NoteOpenOp> op_named(std::string_view text) {
  if (text == "new") return kes::commands::NoteOpenOp::New;
  if (text == "edit") return kes::commands::NoteOpenOp::Edit;
  return std::nullopt;
}
}  // namespace

// "new" / "edit", or {"new": null} / {"edit": null}: the two forms an enumeration of unit
// variants is accepted in.
Result<kes::commands::NoteOpenOp> Codec<kes::commands::NoteOpenOp>::read(const Value& value) {
  if (value.is_string()) {
    if (auto op = op_named(value.as_string())) return *op;
    return kes::fail(unknown_variant(value.as_string(), kNoteOpenOps));
  }
  if (value.is_object()) {
    const Object& object = value.as_object();
    if (object.size() != 1) return kes::fail(invalid_value(value, "map with a single key"));
    const auto& [key, inner] = *object.begin();
    auto op = op_named(key);
    if (!op) return kes::fail(unknown_variant(key, kNoteOpenOps));
    if (!inner.is_null()) return kes::fail(invalid_type(inner, "unit"));
    return *op;
  }
  return kes::fail(invalid_type(value, "string or map"));
}

}  // namespace kes::json
