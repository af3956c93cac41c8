// Huddle room files as they lie on disk: room.json, joined.json and meta.json are read without
// crashing, and an index that reads never names a file outside its folder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/huddle.h"
#include "sealer/sealer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const kes::platform::Sealer sealer("/nonexistent/kes-fuzz/seal.key");
  (void)kes::records::read_room_file(text, "12345678", sealer);
  (void)kes::records::read_group_list_file(text);
  if (auto index = kes::records::read_file_index(text)) {
    for (const auto& record : *index) {
      if (!kes::records::is_plain_file_name(record.disk)) std::abort();
    }
  }
  return 0;
}
