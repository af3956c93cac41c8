// The named-argument readers that every command body starts with, over any argument object.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arg_records.h"
#include "json/json.h"

namespace {

using kes::json::CallArgs;

// Runs one key through both readers as the same type, so a value of another JSON type or an absent
// key meets each of them. The results are dropped because a refusal is a valid answer here; only a
// crash counts.
template <class T>
void read_both(const CallArgs& args, std::string_view key) {
  (void)kes::json::arg<T>(args, "fuzz_command", key);
  (void)kes::json::opt_arg<T>(args, "fuzz_command", key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kes::json::parse(text);
  if (!value) return 0;
  // Any value that parses gets this far, so a bare number or an array is turned into arguments
  // too, not just an object.
  const CallArgs args = CallArgs::from_json(*value);
  read_both<std::string>(args, "url");
  read_both<std::int64_t>(args, "id");
  read_both<double>(args, "factor");
  read_both<bool>(args, "active");
  read_both<std::vector<std::string>>(args, "orderedIds");
  read_both<std::vector<std::int64_t>>(args, "ids");
  read_both<kes::records::AnchorRect>(args, "anchor");
  read_both<kes::records::AnchorRequest>(args, "options");
  // The same "req" value is read as two unrelated records, here and on the next line.
  read_both<kes::records::NoteSaveReq>(args, "req");
  read_both<kes::records::ImageEditReq>(args, "req");
  read_both<kes::records::LinkCheckOptions>(args, "options");
  return 0;
}
