/*
 * Exercises the SQLite wrapper end to end against real databases, either in memory or as files in
 * a directory made afresh for the test. Most of the work follows one path: open a Connection, run
 * SQL with bound parameters, step a Statement and read typed columns, with failures coming back as
 * Result values whose text is compared. The file-based tests add what needs a disk: permissions,
 * reopening, locks between two connections, and encryption. Where two connections meet, block
 * scopes and the moment a connection closes are part of the test, because they decide which locks
 * and files still exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "db/db.h"
#include "db/trigram_index.h"
#include "support/file_helpers.h"

namespace kes::db {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kes::test::fresh_test_dir("kes-db"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The connection is moved out of its Result, so the calling test owns it and the in-memory
  // database disappears when that variable goes out of scope.
  Connection open_memory() {
    auto conn = Connection::open_in_memory();
    EXPECT_TRUE(conn) << conn.error();
    return std::move(*conn);
  }

  std::filesystem::path dir_;
};

// Stored browsing data is private to its user whatever the umask says: the database and the
// journal SQLite makes beside it are created owner-only.
TEST_F(DbTest, NewDatabaseFilesAreOwnerOnly) {
  // With mask 022 a file created with SQLite's usual 0644 mode would stay readable by group and
  // others, so the 0600 expected below cannot come from the umask. The mask belongs to the whole
  // process, hence the old value is kept to be put back.
  const mode_t old_mask = ::umask(022);
  const auto path = dir_ / "private.db";
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(
        conn->execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    // The modes are checked while the connection is still open, because SQLite normally deletes
    // the -wal file when the last connection closes.
    for (const char* name : {"private.db", "private.db-wal"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  ::umask(old_mask);
}

TEST_F(DbTest, ParameterListBindsEachKindInOrder) {
  auto conn = open_memory();
  // Columns declared without a type have no affinity, so each value keeps the storage class it was
  // bound with. A TEXT column, for instance, would turn the bound 2.5 into text and typeof would
  // no longer show what was bound.
  ASSERT_TRUE(conn.execute("CREATE TABLE t(a, b, c, d, e)"));
  // The string is 8 bytes: two characters of 3 bytes each, a NUL and an x. The explicit length is
  // needed because construction from a plain C string would stop at the NUL.
  ASSERT_TRUE(conn.run("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                       {nullptr, std::int64_t{-7}, 2.5, std::string("中文\0x", 8), Blob{}}));
  auto stmt = conn.prepare(
      "SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), "
      "length(CAST(d AS BLOB)), length(e) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(*stmt->step(), Statement::Step::Row);
  const char* expected[] = {"null", "integer", "real", "text", "blob"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*stmt->get<std::string>(i), expected[i]) << i;
  EXPECT_EQ(*stmt->get<std::int64_t>(5), 8);  // text bound with its byte length, NUL included
  EXPECT_EQ(*stmt->get<std::int64_t>(6), 0);  // an empty blob, not NULL
}

TEST_F(DbTest, ParameterCountMismatchNamesBothCounts) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute("CREATE TABLE t(a, b)"));
  // Too few values are reported by how many were given, but too many by the first one without a
  // placeholder: four values for two placeholders give "Got 3", not "Got 4".
  const struct {
    std::vector<Param> params;
    const char* text;
  } cases[] = {
      {{std::int64_t{1}}, "Wrong number of parameters passed to query. Got 1, needed 2"},
      {{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}},
       "Wrong number of parameters passed to query. Got 3, needed 2"},
      {{}, "Wrong number of parameters passed to query. Got 0, needed 2"},
  };
  for (const auto& c : cases) {
    auto r = conn.run("INSERT INTO t VALUES (?, ?)", c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

// Reads do not convert between storage classes the way SQLite's own column functions would. The
// exceptions checked here are an integer read as double and NULL read into an optional.
TEST_F(DbTest, StrictColumnReadsNameTheStoredClass) {
  auto conn = open_memory();
  ASSERT_TRUE(
      conn.execute("CREATE TABLE t(n, i, r, s, b);"
                   "INSERT INTO t VALUES (NULL, 3, 1.5, 'x', x'00ff');"));
  auto stmt = conn.prepare("SELECT n, i, r, s, b FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(*stmt->step(), Statement::Step::Row);
  EXPECT_EQ(*stmt->get<std::int64_t>(1), 3);
  EXPECT_EQ(*stmt->get<double>(1), 3.0);  // a float column takes integers
  EXPECT_EQ(*stmt->get<double>(2), 1.5);
  EXPECT_EQ(*stmt->get<std::string>(3), "x");
  EXPECT_EQ(*stmt->get<Blob>(4), (Blob{0x00, 0xff}));
  EXPECT_FALSE(stmt->get<std::optional<std::string>>(0)->has_value());
  EXPECT_EQ(stmt->get<std::optional<std::int64_t>>(1)->value(), 3);

  // Each read has a different result type, so the cases wrap it in a lambda that drops the value
  // and keeps the error. The lambdas capture nothing and therefore convert to the plain function
  // pointer held in the table.
  const struct {
    Result<void> (*read)(const Statement&);
    const char* text;
  } cases[] = {
      {[](const Statement& s) -> Result<void> {
         KES_TRY(s.get<std::int64_t>(2));
         return {};
       },
       "Invalid column type Real at index: 2, name: r"},
      {[](const Statement& s) -> Result<void> {
         KES_TRY(s.get<std::string>(1));
         return {};
       },
       "Invalid column type Integer at index: 1, name: i"},
      {[](const Statement& s) -> Result<void> {
         KES_TRY(s.get<std::int64_t>(0));
         return {};
       },
       "Invalid column type Null at index: 0, name: n"},
      {[](const Statement& s) -> Result<void> {
         KES_TRY(s.get<Blob>(3));
         return {};
       },
       "Invalid column type Text at index: 3, name: s"},
      {[](const Statement& s) -> Result<void> {
         KES_TRY(s.get<double>(4));
         return {};
       },
       "Invalid column type Blob at index: 4, name: b"},
      {[](const Statement& s) -> Result<void> {
         // An optional accepts NULL but does not loosen the type check: an integer read as
         // optional text still fails like a plain text read.
         KES_TRY(s.get<std::optional<std::string>>(1));
         return {};
       },
       "Invalid column type Integer at index: 1, name: i"},
  };
  for (const auto& c : cases) {
    auto r = c.read(*stmt);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST_F(DbTest, TextMustBeValidUtf8) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute("CREATE TABLE t(s)"));
  // A null text means the bytes must be accepted. The index in the messages counts bytes: in 61ff
  // the letter a is valid, so the bad byte is at 1. e4b8 is a three-byte sequence cut short and
  // reported as incomplete, while in e441 the second byte cannot continue the first, so it is
  // invalid. eda080 would encode a surrogate, which UTF-8 forbids.
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"e4b8ad", nullptr},
      {"61ff",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes "
       "from index 1"},
      {"e4b8",
       "Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from "
       "index 0"},
      {"e441",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"eda080",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes "
       "from index 0"},
  };
  for (const auto& c : cases) {
    // Casting a blob to TEXT keeps its bytes unchanged, which puts malformed text into a column
    // without passing through parameter binding.
    auto stmt = conn.prepare(std::string("SELECT CAST(x'") + c.hex + "' AS TEXT)");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(*stmt->step(), Statement::Step::Row);
    auto r = stmt->get<std::string>(0);
    if (c.text) {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error(), c.text);
    } else {
      EXPECT_TRUE(r) << c.hex;
    }
  }
}

TEST_F(DbTest, QueryRowWithoutRowsAndDatabaseErrors) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute("CREATE TABLE t(a)"));
  // An empty result is an error for query_row, not a default value, so callers must tell it apart
  // from a found row.
  auto none = query_row(conn, "SELECT a FROM t", {},
                        [](const Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Query returned no rows");
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos);
}

// The first transaction leaves its block without a commit, so its destructor must undo the insert
// of 1. Had it survived, group_concat would give both numbers instead of "2".
TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  auto conn = open_memory();
  ASSERT_TRUE(conn.execute("CREATE TABLE t(a)"));
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.run("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(conn.run("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto count = query_row(conn, "SELECT group_concat(a) FROM t", {},
                         [](const Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(*count, "2");
}

// These virtual table modules exist only if SQLite was built with them, so creating a table with
// each is the probe.
TEST_F(DbTest, BuildHasFullTextSearchRtreeAndForeignKeys) {
  auto conn = open_memory();
  EXPECT_TRUE(conn.execute("CREATE VIRTUAL TABLE f5 USING fts5(body)"));
  EXPECT_TRUE(conn.execute("CREATE VIRTUAL TABLE f3 USING fts3(body)"));
  EXPECT_TRUE(conn.execute("CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)"));
  ASSERT_TRUE(
      conn.execute("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                   "CREATE TABLE c(pid INTEGER REFERENCES p(id));"));
  // The parent table is empty, so 42 refers to nothing. SQLite accepts such a row unless foreign
  // key enforcement is switched on, so the refusal shows it is active for this connection.
  auto orphan = conn.run("INSERT INTO c VALUES (42)");
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(DbTest, FileSurvivesReopen) {
  const auto path = dir_ / "plain.db";
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('kept');"));
  }
  auto conn = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(conn);
  auto v = query_row(*conn, "SELECT a FROM t", {},
                     [](const Statement& s) { return s.get<std::string>(0); });
  EXPECT_EQ(*v, "kept");
  // ReadWrite opens an existing file but must not create a missing one.
  EXPECT_FALSE(Connection::open(dir_ / "absent.db", OpenMode::ReadWrite));
}

// A write while another connection reads the same file waits for the reader instead of failing
// with "database is locked" (the visit or bookmark it carried would be lost).
TEST_F(DbTest, WriteWaitsForAnotherConnectionsRead) {
  const auto path = dir_ / "shared.db";
  auto writer = Connection::open(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1);"));
  auto reader = Connection::open(path, OpenMode::ReadOnly);
  ASSERT_TRUE(reader);
  // A plain BEGIN takes no lock by itself; the SELECT does, and the open transaction keeps it
  // after the rows are read, until COMMIT.
  ASSERT_TRUE(reader->execute("BEGIN; SELECT count(*) FROM t;"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)reader->execute("COMMIT");
  });
  auto inserted = writer->run("INSERT INTO t VALUES (2)", {});
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  release.join();
  ASSERT_TRUE(inserted) << inserted.error();
  auto n = query_row(*writer, "SELECT count(*) FROM t", {},
                     [](const Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_EQ(*n, 2);
}

// Statements kept for reuse must behave as fresh ones: a nested use of the same text gets its
// own statement, a kept one sees a changed schema, and a finished use holds no read lock that
// would make another connection's write wait.
TEST_F(DbTest, ReusedStatementsBehaveAsFreshOnes) {
  const auto path = dir_ / "reuse.db";
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  const std::string_view sql = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  {
    // The outer use is bound to 2 and stands on row 2 while query_row runs the same text bound to
    // 1. If both shared one statement, the inner bind and reset would disturb the outer position,
    // which must go on to 3. The block must end before the DROP TABLE below, since SQLite refuses
    // to drop a table while a SELECT on the same connection is unfinished.
    auto outer = conn->reuse(sql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE((*outer)->bind_all({std::int64_t{2}}));
    ASSERT_EQ(*(*outer)->step(), Statement::Step::Row);
    auto inner = query_row(*conn, sql, {std::int64_t{1}},
                           [](const Statement& s) { return s.get<std::int64_t>(0); });
    EXPECT_EQ(*inner, 1);
    EXPECT_EQ(*(*outer)->get<std::int64_t>(0), 2);
    ASSERT_EQ(*(*outer)->step(), Statement::Step::Row);
    EXPECT_EQ(*(*outer)->get<std::int64_t>(0), 3);
  }

  // Column a moves from first to second place, so a statement still compiled for the old table
  // would not find 5 there.
  ASSERT_TRUE(
      conn->execute("DROP TABLE t; CREATE TABLE t(b TEXT, a INTEGER); "
                    "INSERT INTO t VALUES ('x', 5);"));
  auto after = query_row(*conn, sql, {std::int64_t{0}},
                         [](const Statement& s) { return s.get<std::int64_t>(0); });
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, 5);

  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES ('y', 6);"));
  // One row read of two: the kept statement must be reset when the use ends.
  auto first = query_row(*conn, sql, {std::int64_t{0}},
                         [](const Statement& s) { return s.get<std::int64_t>(0); });
  EXPECT_EQ(*first, 5);
  auto writer = Connection::open(path);
  ASSERT_TRUE(writer);
  // Without a timeout, a read lock left behind by the first connection makes the write fail at
  // once instead of being hidden by waiting.
  ASSERT_TRUE(writer->execute("PRAGMA busy_timeout = 0"));
  auto written = writer->run("INSERT INTO t VALUES ('z', 7)");
  EXPECT_TRUE(written) << written.error();
}

// A number remembered from a file holds exactly while the file is unchanged: a write of this
// connection, a commit of another one, or another connection opened in the same place (a store
// reopened after a third program wrote the file) each make it be read again.
TEST_F(DbTest, RememberedNumbersAreReadAgainOnceTheFileChanges) {
  const auto path = dir_ / "memo.db";
  {
    auto made = Connection::open(path);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->execute("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1);"));
  }
  std::optional<Connection> conn;
  // The old connection is closed before the new one is built in the same optional, so both occupy
  // the same address. The memo outlives them and must not take the new connection for the old one.
  auto reopen = [&] {
    conn.reset();
    auto opened = Connection::open(path);
    ASSERT_TRUE(opened) << opened.error();
    conn.emplace(std::move(*opened));
  };
  reopen();
  auto other = Connection::open(path);
  ASSERT_TRUE(other);
  UnchangedFileMemo memo;
  int reads = 0;
  // The key serves both as the memo's key and as the upper bound in the query, so different keys
  // have different answers. The counter rises only when the memo calls the reader, which is how
  // the test tells a remembered answer from a fresh one.
  auto largest = [&](const std::string& key) -> std::optional<std::int64_t> {
    auto got = memo.get(*conn, key, [&]() -> Result<std::optional<std::int64_t>> {
      ++reads;
      auto n = query_row(*conn, "SELECT max(a) FROM t WHERE a < ?", {std::stoll(key)},
                         [](const Statement& s) { return s.get<std::optional<std::int64_t>>(0); });
      if (!n) return fail(std::move(n).error());
      return *n;
    });
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  };
  EXPECT_EQ(largest("100"), 1);
  EXPECT_EQ(largest("100"), 1);
  // No row is below 1, so max gives NULL. That empty answer is remembered too: four calls with two
  // keys cost two reads.
  EXPECT_EQ(largest("1"), std::nullopt);
  EXPECT_EQ(largest("1"), std::nullopt);
  EXPECT_EQ(reads, 2);

  ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(largest("100"), 2);
  ASSERT_TRUE(other->execute("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(largest("100"), 3);
  EXPECT_EQ(reads, 4);

  // The file is unchanged here, yet the new connection alone forces a read. Together with the one
  // after the next reopen, this takes the count from 4 to 6.
  reopen();
  EXPECT_EQ(largest("100"), 3);
  ASSERT_TRUE(other->execute("INSERT INTO t VALUES (4)"));
  reopen();
  EXPECT_EQ(largest("100"), 4);
  EXPECT_EQ(reads, 6);
}

TEST_F(DbTest, RawKeyEncryptsTheFile) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The wrong key differs from the right one in a single bit.
  auto wrong = key;
  wrong[0] ^= 1;
  const auto path = dir_ / "passwords.sdb";
  {
    auto conn = Connection::open(path);
    ASSERT_TRUE(conn);
    // The key is set before any other statement, because SQLCipher needs it before the database is
    // first read or written.
    ASSERT_TRUE(set_raw_key(*conn, key));
    auto version = cipher_version(*conn);
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->substr(0, 2), "4.");
    ASSERT_TRUE(conn->execute("CREATE TABLE secret(v TEXT); INSERT INTO secret VALUES ('s3');"));
  }
  // A null pointer means opening without a key. Errors from opening, keying and querying all come
  // back through the same Result, so the checks below hold whichever step refuses.
  auto read_secret = [&](const std::array<std::uint8_t, 32>* with) -> Result<std::string> {
    auto conn = Connection::open(path, OpenMode::ReadOnly);
    if (!conn) return fail(conn.error());
    if (with) KES_TRY(set_raw_key(*conn, *with));
    return query_row(*conn, "SELECT v FROM secret", {},
                     [](const Statement& s) { return s.get<std::string>(0); });
  };
  EXPECT_FALSE(read_secret(nullptr));
  EXPECT_FALSE(read_secret(&wrong));
  auto back = read_secret(&key);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "s3");
}

}  // namespace
}  // namespace kes::db
