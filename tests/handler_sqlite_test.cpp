/*
 * Checks the SQLite viewer: which paths count as databases, how names are quoted, and what the
 * schema, row, count and primary key calls return or refuse. Each fixture test gets its own folder
 * and a sample database built by the sqlite3 command-line tool, which therefore has to be
 * installed. Results are mostly compared as JSON text, which checks values, types and order in one
 * step. Failures come back as values whose text is either a fixed message or a prefix for the
 * operation followed by the engine's own message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/db.h"
#include "handler_sqlite/handler_sqlite.h"
#include "json/json.h"
#include "support/file_helpers.h"

namespace {

using namespace kes;
namespace fs = std::filesystem;

TEST(HandlerSqlite, DatabasePaths) {
  struct Case {
    std::string path;
    bool db;
  };
  // Only the ending ".db" counts, in any letter case. A bare ".db" passes, while "/a/bdb" lacks
  // the dot and "/a/b.db/" ends in a slash.
  const std::vector<Case> cases = {
      {"/a/b.db", true},   {"/a/B.DB", true},          {".db", true},       {"/a/Cache.DB", true},
      {"db", false},       {"/a/b.sdb", false},        {"/a/b.db3", false}, {"/a/bdb", false},
      {"/a/b.db/", false}, {"/a/cache.sqlite", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(handler_sqlite::is_db_path(c.path), c.db) << c.path;
  EXPECT_EQ(handler_sqlite::internal_url("/a/b.db"), "internal:sqlite/a/b.db");
}

TEST(HandlerSqlite, QuotesIdentifiers) {
  // A quote inside the name is doubled, so a"b becomes "a""b" and the SQL text below remains one
  // identifier.
  EXPECT_EQ(handler_sqlite::quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(handler_sqlite::quote_ident(""), "\"\"");
  EXPECT_EQ(handler_sqlite::quote_ident("x; DROP TABLE t"), "\"x; DROP TABLE t\"");
}

// Reads the raw bytes, so that a file can be compared before and after the viewer has opened it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A database made by the sqlite3 tool, as a user's file would be.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-viewer");
    db_ = (dir_ / "sample.db").string();
    // Each object serves a case: t holds a blob and an infinite real, a"b needs quoting and stores
    // invalid UTF-8, pk has no rowid and a key order unlike its column order, endless never
    // finishes, and ANALYZE creates the engine's sqlite_stat1 table.
    const std::string sql =
        "CREATE TABLE t(a INTEGER, b BLOB, c REAL);"
        "INSERT INTO t VALUES (1, X'616263', 9e999);"
        "CREATE TABLE \"a\"\"b\"(id INTEGER PRIMARY KEY, v TEXT);"
        "INSERT INTO \"a\"\"b\" VALUES (1, 'x'), (2, CAST(X'ff' AS TEXT));"
        "CREATE TABLE pk(a TEXT, b TEXT, u, PRIMARY KEY(b, a)) WITHOUT ROWID;"
        "INSERT INTO pk VALUES ('a2', 'b1', 5), ('a1', 'b2', 6);"
        "CREATE TABLE SQLiteX(x); CREATE TABLE sqlite(x); CREATE INDEX ti ON t(a);"
        "CREATE VIEW v AS SELECT a, a * 2 AS twice FROM t;"
        "CREATE VIEW endless AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT x FROM c;"
        "ANALYZE;";
    const std::string cmd = "sqlite3 '" + db_ + "' \"" + escape(sql) + "\"";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // half-built database; TearDown still removes the folder.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts a backslash before the four characters that stay special inside double quotes in a POSIX
  // shell. Without it the quotes in "a""b" would end the shell argument early.
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }

  // Turns an error into text as well, so a failed call shows its message in the comparison instead
  // of being dereferenced.
  template <class T>
  static std::string text(const Result<T>& r) {
    if (!r) return "error: " + r.error();
    return json::write(*r);
  }

  fs::path dir_;
  std::string db_;
};

// Tables and views share one list ordered by name, and the index ti does not appear in it.
TEST_F(ViewerTest, SchemaListsTablesAndViewsButNotTheEnginesOwn) {
  // SQLiteX and sqlite_stat1 match "sqlite_%" in any letter case; "sqlite" alone does not.
  EXPECT_EQ(text(handler_sqlite::schema(db_)),
            "[{\"name\":\"a\\\"b\",\"type\":\"table\"},{\"name\":\"endless\",\"type\":\"view\"},"
            "{\"name\":\"pk\",\"type\":\"table\"},{\"name\":\"sqlite\",\"type\":\"table\"},"
            "{\"name\":\"t\",\"type\":\"table\"},{\"name\":\"v\",\"type\":\"view\"}]");
  const std::string empty_db = (dir_ / "empty.db").string();
  // Setting user_version forces a header to be written, which gives a valid database without any
  // tables.
  ASSERT_EQ(std::system(("sqlite3 '" + empty_db + "' 'PRAGMA user_version=1;'").c_str()), 0);
  EXPECT_EQ(text(handler_sqlite::schema(empty_db)), "[]");
}

TEST_F(ViewerTest, CellsFollowTheirStorageClass) {
  // The blob X'616263' comes back as base64 YWJj. 9e999 overflows to infinity, which JSON cannot
  // express, so that cell is null.
  EXPECT_EQ(
      text(handler_sqlite::rows(db_, "t", 0, 10, std::nullopt, std::nullopt)),
      "{\"columns\":[{\"name\":\"a\",\"type\":\"INTEGER\"},{\"name\":\"b\",\"type\":\"BLOB\"},"
      "{\"name\":\"c\",\"type\":\"REAL\"}],\"rows\":[[1,\"YWJj\",null]]}");
  // Offset 1 skips the row with id 1. The lone byte FF is not valid UTF-8 and is replaced by
  // U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(
      text(handler_sqlite::rows(db_, "a\"b", 1, 5, std::nullopt, std::nullopt)),
      "{\"columns\":[{\"name\":\"id\",\"type\":\"INTEGER\"},{\"name\":\"v\",\"type\":\"TEXT\"}],"
      "\"rows\":[[2,\"\xEF\xBF\xBD\"]]}");
  // A limit of 0 gives the columns alone; an expression column has no declared type.
  EXPECT_EQ(
      text(handler_sqlite::rows(db_, "v", 0, 0, std::nullopt, std::nullopt)),
      "{\"columns\":[{\"name\":\"a\",\"type\":\"INTEGER\"},{\"name\":\"twice\",\"type\":\"\"}],"
      "\"rows\":[]}");
}

TEST_F(ViewerTest, RowsWithoutRowidAndSorted) {
  // WITHOUT ROWID: the rowid statement fails and the engine's own order (the key's) is used.
  EXPECT_EQ(text(handler_sqlite::rows(db_, "pk", 0, 10, std::nullopt, std::nullopt)),
            "{\"columns\":[{\"name\":\"a\",\"type\":\"TEXT\"},{\"name\":\"b\",\"type\":\"TEXT\"},"
            "{\"name\":\"u\",\"type\":\"\"}],\"rows\":[[\"a2\",\"b1\",5],[\"a1\",\"b2\",6]]}");
  // Sorting by a reverses the key order seen above, where b1 put the a2 row first.
  auto sorted = handler_sqlite::rows(db_, "pk", 0, 10, "a", "ASC");
  ASSERT_TRUE(sorted) << sorted.error();
  EXPECT_EQ(json::write(sorted->rows), "[[\"a1\",\"b2\",6],[\"a2\",\"b1\",5]]");
  auto desc = handler_sqlite::rows(db_, "a\"b", 0, 10, "id", "DESC");
  ASSERT_TRUE(desc) << desc.error();
  EXPECT_EQ(json::write(desc->rows), "[[2,\"\xEF\xBF\xBD\"],[1,\"x\"]]");
  // A direction without a column is ignored.
  auto plain = handler_sqlite::rows(db_, "a\"b", 0, 1, std::nullopt, "DESC");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(json::write(plain->rows), "[[1,\"x\"]]");
}

TEST_F(ViewerTest, RefusalTexts) {
  // This is 2^63, one more than the largest signed 64-bit integer, the widest integer SQLite has.
  constexpr std::uint64_t big = 9223372036854775808ull;
  struct Case {
    std::string name;
    Result<records::SqliteRows> got;
    std::string want;
  };
  const std::string missing = (dir_ / "missing.db").string();
  std::vector<Case> cases;
  // The sort column must match exactly: "A" is refused although SQLite itself ignores case in
  // column names.
  cases.push_back(
      {"wrong case column", handler_sqlite::rows(db_, "pk", 0, 1, "A", "ASC"), "排序列不存在"});
  cases.push_back(
      {"lower-case direction", handler_sqlite::rows(db_, "pk", 0, 1, "a", "asc"), "排序方向无效"});
  cases.push_back(
      {"no direction", handler_sqlite::rows(db_, "pk", 0, 1, "a", std::nullopt), "排序方向无效"});
  cases.push_back({"offset", handler_sqlite::rows(db_, "t", big, 1, std::nullopt, std::nullopt),
                   "读取位置过大"});
  cases.push_back({"limit", handler_sqlite::rows(db_, "t", 0, big, std::nullopt, std::nullopt),
                   "读取数量过大"});
  // The file is missing too, yet the name error is reported, so the name is checked before the
  // file.
  cases.push_back({"empty name",
                   handler_sqlite::rows(missing, "", 0, 1, std::nullopt, std::nullopt),
                   "表名无效"});
  // The explicit length 3 keeps the NUL and the x; a plain literal would stop at "t", which is a
  // real table.
  cases.push_back(
      {"NUL in name",
       handler_sqlite::rows(db_, std::string("t\0x", 3), 0, 1, std::nullopt, std::nullopt),
       "表名无效"});
  cases.push_back({"missing file",
                   handler_sqlite::rows(missing, "t", 0, 1, std::nullopt, std::nullopt),
                   "文件不存在"});
  cases.push_back({"folder",
                   handler_sqlite::rows(dir_.string(), "t", 0, 1, std::nullopt, std::nullopt),
                   "文件不存在"});
  cases.push_back({"missing table",
                   handler_sqlite::rows(db_, "nope", 0, 1, std::nullopt, std::nullopt),
                   "读取表数据失败: no such table: nope"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error(), c.want) << c.name;
  }
  auto count_missing = handler_sqlite::count(db_, "nope");
  ASSERT_FALSE(count_missing);
  EXPECT_EQ(count_missing.error(), "统计行数失败: no such table: nope");
  auto count_empty = handler_sqlite::count(missing, "");
  ASSERT_FALSE(count_empty);
  EXPECT_EQ(count_empty.error(), "表名无效");
  auto schema_folder = handler_sqlite::schema(dir_.string());
  ASSERT_FALSE(schema_folder);
  EXPECT_EQ(schema_folder.error(), "文件不存在");
}

TEST_F(ViewerTest, PrimaryKeyInColumnOrderAndCounts) {
  // The key is declared as (b, a), but the result follows the order of the table's columns.
  EXPECT_EQ(text(handler_sqlite::primary_key(db_, "pk")), "[\"a\",\"b\"]");
  EXPECT_EQ(text(handler_sqlite::primary_key(db_, "a\"b")), "[\"id\"]");
  // No key, a view and an unknown table all give an empty list rather than an error.
  EXPECT_EQ(text(handler_sqlite::primary_key(db_, "t")), "[]");
  EXPECT_EQ(text(handler_sqlite::primary_key(db_, "v")), "[]");
  EXPECT_EQ(text(handler_sqlite::primary_key(db_, "nope")), "[]");
  EXPECT_EQ(text(handler_sqlite::count(db_, "a\"b")), "2");
  EXPECT_EQ(text(handler_sqlite::count(db_, "v")), "1");
}

TEST_F(ViewerTest, HostileViewIsStoppedByTheDeadline) {
  // Counting this view would never finish, so the 200 ms limit has to end it; "interrupted" is
  // SQLite's message for a stopped statement. The 10 second bound below leaves room for a slow
  // machine.
  const handler_sqlite::Limits quick{std::chrono::milliseconds(200)};
  const auto start = std::chrono::steady_clock::now();
  auto n = handler_sqlite::count(db_, "endless", quick);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "统计行数失败: interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A page of the same view is bounded by its limit and needs no deadline.
  EXPECT_TRUE(handler_sqlite::rows(db_, "endless", 0, 3, std::nullopt, std::nullopt, quick));
}

TEST_F(ViewerTest, ForeignAndEncryptedFilesFailAtTheFirstStatementUntouched) {
  const fs::path text_file = dir_ / "notes.db";
  std::ofstream(text_file) << "not a database at all, just some text that is long enough";
  // SQLite does not read the header while opening, so a foreign file is noticed only when a
  // statement runs, and the error carries that operation's prefix.
  auto s = handler_sqlite::schema(text_file.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "读取数据库结构失败: file is not a database");

  const fs::path sealed = dir_ / "sealed.db";
  {
    auto conn = db::Connection::open(sealed);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(
        conn->execute("PRAGMA key = 'secret'; CREATE TABLE s(x); INSERT INTO s VALUES (1);"));
  }
  const std::string before = slurp(sealed);
  auto pk = handler_sqlite::primary_key(sealed.string(), "s");
  ASSERT_FALSE(pk);
  EXPECT_EQ(pk.error(), "读取主键失败: file is not a database");
  auto rows = handler_sqlite::rows(sealed.string(), "s", 0, 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "读取表数据失败: file is not a database");
  // Equal bytes and no journal file show that the failed reads left nothing behind.
  EXPECT_EQ(slurp(sealed), before);
  EXPECT_FALSE(fs::exists(sealed.string() + "-journal"));
}

}  // namespace
