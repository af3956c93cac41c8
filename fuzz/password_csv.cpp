// Password CSV files: the reader and the row building of the import on any bytes. A file that
// reads gives rows with an http(s) origin, a user name or password, and record numbers that grow;
// records written back by the writer read back as the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mod_passwords/csv.h"
#include "mod_passwords/store.h"

namespace csv = kes::mod_passwords::csv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto file = csv::read_import(bytes)) {
    std::uint64_t last = 1;
    for (const auto& [index, row] : file->rows) {
      if (index <= last) std::abort();
      last = index;
      if (!row.url || kes::mod_passwords::store::origin_of(*row.url) != row.origin) std::abort();
      if (row.username.empty() && row.password.empty()) std::abort();
    }
  }
  csv::Reader reader(bytes);
  for (int i = 0; i < 10000; ++i) {
    auto record = reader.next();
    if (!record || !*record) break;
    const std::string text = csv::record_text(**record);
    csv::Reader again(text);
    auto back = again.next();
    // One record of fields without line breaks and not all empty reads back unchanged.
    bool plain = true;
    for (const auto& f : **record) plain &= f.find_first_of("\r\n") == std::string::npos;
    if (plain && !(record->value().size() == 1 && record->value()[0].empty())) {
      if (!back || !*back || **back != **record) std::abort();
    }
  }
  return 0;
}
