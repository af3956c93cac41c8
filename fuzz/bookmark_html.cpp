// The Netscape bookmark file reader, fed any UTF-8 text into one store (its callers refuse other
// text): it must import or refuse, never crash, and the store must stay a tree its own export
// walks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bookmark_store.h"
#include "mod_bookmarks/html_import_export.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hie = kes::mod_bookmarks::html_import_export;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kes::is_valid_utf8(text)) return 0;
  kes::db::Connection& conn = fuzz_bookmark_store();
  (void)hie::import_html(conn, text);
  (void)hie::html_to_text(text);
  (void)hie::attr_i64(text, "ADD_DATE");
  if (!hie::export_bookmarks_html_frame(conn)) std::abort();
  return 0;
}
