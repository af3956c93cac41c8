// Record readers on both roads: straight from text, and from the in-memory value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace {

// Reached only as an element of Outer::items, which puts a record inside an array and, through
// colors, a map whose keys come from the input.
struct Inner {
  std::string name;
  std::map<std::string, std::string> colors;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields() {
    return std::tuple{kes::json::field("name", &Inner::name),
                      kes::json::field("colors", &Inner::colors)};
  }
};

struct Outer {
  std::int64_t id = 0;
  std::optional<std::string> title;
  std::vector<Inner> items;
  double ratio = 0;
  bool on = false;
  static constexpr std::string_view json_name = "Outer";
  static constexpr auto json_fields() {
    using kes::json::field;
    using kes::json::Read;
    // The names are paired with the members by hand, so a new member also needs an entry here. The
    // last three pass Read::Default and the first two leave the mode out, so one record runs both
    // forms.
    return std::tuple{field("id", &Outer::id), field("title", &Outer::title),
                      field("items", &Outer::items, Read::Default),
                      field("ratio", &Outer::ratio, Read::Default),
                      field("on", &Outer::on, Read::Default)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto direct = kes::json::read_text<Outer>(text);
  if (direct) (void)kes::json::write(*direct);
  // Runs even when the direct read refused the text: "[]", for one, parses and so reaches read as
  // an array, not an object.
  if (auto value = kes::json::parse(text)) {
    auto through_value = kes::json::read<Outer>(*value);
    if (through_value) (void)kes::json::to_string(kes::json::to_value(*through_value));
  }
  return 0;
}
