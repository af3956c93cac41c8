#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_sqlite/handler_sqlite.h"

namespace {

using namespace kes;

TEST(HandlerSqlite, DatabasePaths) {
  struct Case {
    std::string path;
    bool db;
  };
  const std::vector<Case> cases = {{"/a/b.db", true}, {"/a/B.DB", true},   {".db", true},
                                   {"db", false},     {"/a/b.sdb", false}, {"/a/b.db3", false},
                                   {"/a/bdb", false}, {"/a/b.db/", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(handler_sqlite::is_db_path(c.path), c.db) << c.path;
  EXPECT_EQ(handler_sqlite::internal_url("/a/b.db"), "internal:sqlite/a/b.db");
}

}  // namespace
