// The Netscape bookmark file reader, fed any text into one store: it must import or refuse, never
// crash, and the store must stay a tree its own export walks.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mod_bookmarks/html_import_export.h"
#include "mod_bookmarks/store.h"

namespace {

kes::db::Connection& store() {
  static kes::db::Connection conn = [] {
    const std::string file = "/tmp/kes-fuzz-bookmark-html-" + std::to_string(::getpid()) + ".db";
    auto opened = kes::mod_bookmarks::store::open_file(file);
    if (!opened) std::abort();
    ::unlink(file.c_str());
    return std::move(*opened);
  }();
  return conn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hie = kes::mod_bookmarks::html_import_export;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kes::db::Connection& conn = store();
  if (!conn.execute("DELETE FROM bookmarks")) std::abort();
  (void)hie::import_html(conn, text);
  (void)hie::html_to_text(text);
  (void)hie::attr_i64(text, "ADD_DATE");
  if (!hie::export_bookmarks_html_frame(conn)) std::abort();
  return 0;
}
