// One bookmark store per fuzzing process, in a file removed as soon as it is open.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "mod_bookmarks/store.h"

inline kes::db::Connection& fuzz_bookmark_store(std::string_view name) {
  static kes::db::Connection conn = [name] {
    const std::string file =
        "/tmp/kes-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()) + ".db";
    auto opened = kes::mod_bookmarks::store::open_file(file);
    if (!opened) std::abort();
    ::unlink(file.c_str());
    return std::move(*opened);
  }();
  if (!conn.execute("DELETE FROM bookmarks")) std::abort();
  return conn;
}
