// One bookmark store per fuzzing process, emptied before each input. It is held in memory: a
// store file removed while open refuses every write (SQLite takes a database whose file is gone
// for read-only), and nothing of it needs to outlive the process.
#pragma once

#include <cstdlib>

#include "mod_bookmarks/store.h"

inline kes::db::Connection& fuzz_bookmark_store() {
  static kes::db::Connection conn = [] {
    auto opened = kes::mod_bookmarks::store::open_file(":memory:");
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  if (!conn.execute("DELETE FROM bookmarks")) std::abort();
  return conn;
}
