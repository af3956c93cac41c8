// The Chromium bookmark JSON reader, fed any text into one store: it must import or refuse, never
// crash, and what it imports must export again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bookmark_store.h"
#include "mod_bookmarks/json_import_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace jie = kes::mod_bookmarks::json_import_export;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kes::db::Connection& conn = fuzz_bookmark_store();
  (void)jie::import_chromium_json(conn, text);
  auto exported = jie::export_chromium_json(conn);
  if (!exported) std::abort();
  // What the program writes it reads back.
  if (!conn.execute("DELETE FROM bookmarks")) std::abort();
  if (!jie::import_chromium_json(conn, *exported)) std::abort();
  return 0;
}
