/*
 * Exercises the note store against real SQLite files: schema, paging, search, saving with
 * attachments, deletion and error texts. Most tests share a fixture that holds the state with its
 * guarded connection; they seed rows with raw SQL or through the store's own save, call the store,
 * and then compare its results with row counts or a plain query. Two tests need no fixture: one
 * checks the text rewriting alone, the other opens files in a temporary folder of its own.
 * Expected ids such as 1, 2 and 3 rely on a test starting with an empty file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mod_notes/notes_state.h"
#include "mod_notes/store.h"
#include "support/file_helpers.h"
#include "support/query_plan.h"
#include "support/store_fixture.h"

namespace kes::mod_notes {
namespace {

namespace fs = std::filesystem;

// ---- The notes store -------------------------------------------------------------------------

// The notes store's file and its place in the state.
struct NotesFile {
  static constexpr std::string_view kFolder = "kes-notes";
  static constexpr std::string_view kFile = "notes.db";
  static constexpr bool kOpenAtStart = true;
  // Opening goes through the store's own function, so the tests run on the schema it builds and
  // not on a copy kept here.
  static Result<db::Connection> open_file(const fs::path& file) { return store::open_file(file); }
  // The optional inside the guard is what the helpers dereference, so they need an open store;
  // GuardTexts covers the closed one.
  static Guarded<std::optional<db::Connection>>& slot(NotesState& state) { return state.notes_db; }
};

class NoteStoreTest : public test::StoreFixture<NotesState, NotesFile> {
 protected:
  // The argument is pasted after FROM, so a caller may add a WHERE clause to the table name. If
  // the query fails, the result stays -1, which cannot pass for an empty table's 0.
  std::int64_t count(std::string_view table) {
    std::int64_t n = -1;
    (void)state_->notes_db.with([&](std::optional<db::Connection>& conn) {
      auto v = db::query_row(*conn, "SELECT count(*) FROM " + std::string(table), {},
                             [](const db::Statement& row) { return row.get<std::int64_t>(0); });
      if (v) n = *v;
    });
    return n;
  }
  // `n` notes titled "note <i>", note i updated at second i (so the newest is the last).
  void add_notes(int n, std::int64_t same_time = -1) {
    // Rows go in by SQL because the tests need chosen timestamps. A negative same_time means "use
    // i"; add_notes(3, 100) gives all three notes second 100, which forces ties.
    for (int i = 1; i <= n; ++i) {
      const std::int64_t at = same_time >= 0 ? same_time : i;
      execute(
          "INSERT INTO notes (url, title, note, keywords, tags, meta, created_at, updated_at) "
          "VALUES ('u', 'note " +
          std::to_string(i) + "', '', '', '', '{}', " + std::to_string(at) + ", " +
          std::to_string(at) + ")");
    }
  }
  static records::AssetIn asset(std::string key, std::string b64) {
    return {std::move(key), "a.png", "image/png", std::move(b64)};
  }
  // The id is left unset, which makes save create a note; a test sets it to update one.
  records::NoteSaveReq request(std::string text, std::vector<records::AssetIn> assets = {}) {
    records::NoteSaveReq req;
    req.url = "https://example.com/";
    req.title = "t";
    req.note = std::move(text);
    req.assets = std::move(assets);
    return req;
  }
};

TEST_F(NoteStoreTest, TheSchemaCascadesAttachmentsAndIndexesTheList) {
  std::string schema;
  (void)state_->notes_db.with([&](std::optional<db::Connection>& conn) {
    // SQLite keeps a NULL sql for the indexes it creates by itself, and the loop below reads the
    // column as a string, so those rows are filtered out.
    auto stmt = conn->prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
    ASSERT_TRUE(stmt);
    while (*stmt->step() == db::Statement::Step::Row) schema += *stmt->get<std::string>(0) + "\n";
  });
  EXPECT_NE(schema.find("REFERENCES notes(id) ON DELETE CASCADE"), std::string::npos) << schema;
  EXPECT_NE(schema.find("idx_notes_updated ON notes(updated_at DESC)"), std::string::npos);
}

// The list statements walk the list index backwards with no sort, so the page stops the walk;
// a search's rare hits come from the search index's candidates, looked up by id.
TEST_F(NoteStoreTest, TheListWalksItsIndexAndStopsAtThePage) {
  const std::string walk = "USING INDEX idx_notes_list";
  // Each case gives a label, the statement, the plan texts that must appear and those that must
  // not. "TEMP B-TREE" is how SQLite reports a sort. The last case bans "SCAN notes " with its
  // trailing space, so that the wanted scan of notes_fts does not trip it.
  const std::vector<test::PlanCase> cases = {
      {"newest notes", std::string(store::list_sql()), {"SCAN notes " + walk}, {"TEMP B-TREE"}},
      {"a search's newest notes",
       store::search_sql(" AND updated_at >= ?", false),
       {"SEARCH notes " + walk + " (updated_at>?)"},
       {"TEMP B-TREE"}},
      {"walked on",
       store::search_sql(" AND updated_at < ?", false),
       {"SEARCH notes " + walk + " (updated_at<?)"},
       {"TEMP B-TREE"}},
      {"candidates",
       store::search_sql(" AND updated_at < ? AND " + db::trigram_candidates(store::search_index()),
                         true),
       {"SEARCH notes USING INTEGER PRIMARY KEY (rowid=?)", "SCAN notes_fts VIRTUAL TABLE"},
       {"SCAN notes "}},
  };
  ASSERT_TRUE(state_->notes_db.with(
      [&](std::optional<db::Connection>& conn) { test::expect_plans(*conn, cases); }));
}

// A file of an earlier build, without the list index and the search index, opens with its notes
// and gains both, filled.
TEST_F(NoteStoreTest, AnOlderFileGainsTheListAndSearchIndexesOnOpen) {
  add_notes(3, 7);
  // The triggers go along with the table they feed, and the three notes stay, so the reopened file
  // has rows that no trigger will ever index.
  execute(
      "DROP INDEX idx_notes_list; DROP TRIGGER notes_fts_ai; DROP TRIGGER notes_fts_ad; DROP "
      "TRIGGER notes_fts_au; DROP TABLE notes_fts;");
  close_store();
  open_store();
  EXPECT_EQ(count("sqlite_master WHERE name IN ('idx_notes_list', 'notes_fts', 'notes_fts_ai', "
                  "'notes_fts_ad', 'notes_fts_au')"),
            5);
  // The walk settings are set without a state argument and so outlast the test; a destructor puts
  // them back even when an ASSERT returns early.
  struct Restore {
    ~Restore() { store::set_search_walk(4000, 20); }
  } restore;
  // With the first walk cut this short, finding all three notes depends on the search index having
  // been filled from the existing rows.
  store::set_search_walk(1, 1);
  auto page = store::list(*state_, 0, "note");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].title, "note 3");  // one second: the higher id first
}

// Wherever the first walk ends, a search page is the plain statement's page, also after another
// program changed the file (the walk's end is remembered while the file is unchanged).
TEST_F(NoteStoreTest, SearchPagesAgreeWithThePlainStatementWhereverTheWalkEnds) {
  // 130 notes share 17 timestamps, so ties are common. "Common" is in 32 titles, "kestrel" in four
  // (3, 43, 83, 123) and "quokka" in one, which gives searches with several pages, few hits and a
  // single hit.
  for (int i = 1; i <= 130; ++i) {
    std::string title = i % 4 == 0 ? "Common" : "Other";
    if (i % 40 == 3) title += " kestrel";
    if (i == 2) title = "Rare quokka";
    execute(
        "INSERT INTO notes (url, title, note, keywords, tags, meta, created_at, updated_at) "
        "VALUES ('https://n" +
        std::to_string(i % 7) + ".test/', '" + title + "', 'text " + std::to_string(i) +
        "', '', 'tag" + std::to_string(i % 3) + "', '{}', 1, " + std::to_string(i % 17) + ")");
  }
  struct Restore {
    ~Restore() { store::set_search_walk(4000, 20); }
  } restore;
  // Compares three pages per term and walk length with the full ordered result. It is called again
  // after the outside writes, when a walk's end remembered from the first round would be out of
  // date.
  auto expect_all = [&](const std::string& when) {
    // "tag_" uses LIKE's one-character wildcard and matches every inserted row at first, "zzz"
    // matches none, and "te" is shorter than the three characters a trigram index needs.
    for (const std::string q : {"common", "kestrel", "QUOKKA", "n3.test", "tag_", "zzz", "te"}) {
      std::vector<std::int64_t> truth;
      (void)state_->notes_db.with([&](std::optional<db::Connection>& conn) {
        // One bound pattern serves all five columns through ?1. The id in the ordering settles
        // equal timestamps, without which the two lists could differ by chance.
        auto stmt = conn->prepare(
            "SELECT id FROM notes WHERE title LIKE ?1 OR url LIKE ?1 OR tags LIKE ?1 OR keywords "
            "LIKE "
            "?1 OR note LIKE ?1 ORDER BY updated_at DESC, id DESC");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all({"%" + q + "%"}));
        while (*stmt->step() == db::Statement::Step::Row) truth.push_back(stmt->raw_int(0));
      });
      // 4000 is more than the rows present, while 1 and 9 end the walk early, inside a group of
      // equal timestamps or near one.
      for (std::int64_t walk : {1, 9, 4000}) {
        store::set_search_walk(walk, 1);
        for (std::int64_t page = 0; page < 3; ++page) {
          SCOPED_TRACE(when + ": " + q + " walk " + std::to_string(walk) + " page " +
                       std::to_string(page));
          auto got = store::list(*state_, page, q);
          ASSERT_TRUE(got) << got.error();
          std::vector<std::int64_t> ids;
          for (const auto& n : got->items) ids.push_back(n.id);
          // Both ends are clamped to the result size. With 32 hits, page 1 is 20 to 32 and page 2
          // is 32 to 32, an empty page rather than a range past the end.
          const auto from = std::min<std::size_t>(truth.size(), page * 20);
          const auto to = std::min<std::size_t>(truth.size(), page * 20 + 20);
          EXPECT_EQ(ids, std::vector<std::int64_t>(truth.begin() + from, truth.begin() + to));
          EXPECT_EQ(got->hasMore, truth.size() > to);
        }
      }
    }
  };
  expect_all("as inserted");
  {
    // A second connection stands in for the other program while the store's own stays open; the
    // block closes it before the next comparison.
    auto other = db::Connection::open(dir_ / "notes.db");
    ASSERT_TRUE(other) << other.error();
    // The update lifts notes to the top (note 12 moves from second 12 to 42), the delete removes
    // hits, and the insert adds a newest "common" hit. The triggers are part of the file, so they
    // fire for this connection too.
    ASSERT_TRUE(other->execute(
        "UPDATE notes SET updated_at = 40 + id % 5 WHERE id % 6 = 0;"
        "DELETE FROM notes WHERE id % 11 = 0;"
        "INSERT INTO notes (title, created_at, updated_at) VALUES ('common late', 1, 99);"));
  }
  expect_all("after another program's writes");
}

TEST_F(NoteStoreTest, PagesOfTwentyWithAProbeRow) {
  // 45 notes make pages of 20, 20 and 5. Page -1 acts as page 0, and the largest page number must
  // give an empty page, not an overflowed offset. Exactly 20 notes fill a page with nothing after
  // it, which a full page alone could not tell.
  const struct {
    int notes;
    std::int64_t page;
    std::size_t items;
    bool more;
  } cases[] = {{45, 0, 20, true},  {45, 1, 20, true},
               {45, 2, 5, false},  {45, 3, 0, false},
               {45, -1, 20, true}, {45, std::numeric_limits<std::int64_t>::max(), 0, false},
               {20, 0, 20, false}};
  for (const auto& c : cases) {
    execute("DELETE FROM notes");
    add_notes(c.notes);
    auto page = store::list(*state_, c.page, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->items.size(), c.items) << c.notes << " notes, page " << c.page;
    EXPECT_EQ(page->hasMore, c.more) << c.notes << " notes, page " << c.page;
  }
  execute("DELETE FROM notes");
  add_notes(45);
  auto first = store::list(*state_, 0, std::nullopt);
  EXPECT_EQ(first->items.front().title, "note 45");
}

TEST_F(NoteStoreTest, TiesGoByIdHigherFirst) {
  add_notes(3, 100);
  auto page = store::list(*state_, 0, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].id, 3);
  EXPECT_EQ(page->items[2].id, 1);
}

TEST_F(NoteStoreTest, SearchIsAnUnescapedLike) {
  execute("INSERT INTO notes (title, tags, created_at, updated_at) VALUES ('abc', '', 1, 1)");
  execute("INSERT INTO notes (title, tags, created_at, updated_at) VALUES ('x', 'ABC', 2, 2)");
  execute("INSERT INTO notes (title, keywords, created_at, updated_at) VALUES ('y', 'zzz', 3, 3)");
  // Blank queries list everything, and " zz " is trimmed before it matches the keywords "zzz".
  // "a_c" finds both "abc" in a title and "ABC" in tags, since LIKE ignores ASCII case and treats
  // the underscore as a wildcard.
  const struct {
    std::optional<std::string> q;
    std::size_t found;
  } cases[] = {{std::nullopt, 3}, {"", 3},     {"  \t ", 3},  {"a_c", 2},
               {"%", 3},          {" zz ", 1}, {"nothing", 0}};
  for (const auto& c : cases) {
    auto page = store::list(*state_, 0, c.q);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->items.size(), c.found) << (c.q ? *c.q : "(none)");
  }
}

// A key ends at the end of the text or before a character that is not a letter, digit, underscore
// or hyphen. In "tmp:k1tmp:k1" the first reference runs on into a "t" and stays, while the second
// is rewritten although a "1" precedes it.
TEST(NoteReferences, OnlyWholeReferencesAreRewritten) {
  const struct {
    std::string_view text, key;
    std::string_view want;
  } cases[] = {
      {"![a](tmp:k1) ![b](tmp:k10)", "k1", "![a](asset:7) ![b](tmp:k10)"},
      {"![b](tmp:k10) tmp:k1", "k10", "![b](asset:7) tmp:k1"},
      {"tmp:k1", "k1", "asset:7"},
      {"tmp:k1tmp:k1", "k1", "tmp:k1asset:7"},
      {"tmp:k1 tmp:k1.", "k1", "asset:7 asset:7."},
      {"tmp:k1_x tmp:k1-y tmp:k1Z", "k1", "tmp:k1_x tmp:k1-y tmp:k1Z"},
      {"tmp:k1/more", "k1", "asset:7/more"},
      {"no reference", "k1", "no reference"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store::rewrite_reference(c.text, c.key, 7), c.want) << c.text;
}

TEST_F(NoteStoreTest, SaveStoresAttachmentsAndRewritesTheirReferences) {
  // Attachments get ids in request order: k1 is 1, k10 is 2 and the repeated k1 is 3.
  auto saved = store::save(
      *state_, request("![a](tmp:k1) ![b](tmp:k10) [c](tmp:gone)",
                       {asset("k1", "YWJj"), asset("k10", "YWJj"), asset("k1", "eHl6")}));
  ASSERT_TRUE(saved) << saved.error();
  // A duplicate key is stored too; the text keeps pointing at the first; unknown keys stay.
  EXPECT_EQ(saved->note, "![a](asset:1) ![b](asset:2) [c](tmp:gone)");
  auto note = store::load(*state_, saved->id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->note, saved->note);
  EXPECT_EQ(note->meta, "{}");
  EXPECT_EQ(note->createdAt, note->updatedAt);
  auto assets = store::list_assets(*state_, saved->id);
  ASSERT_TRUE(assets);
  ASSERT_EQ(assets->size(), 3u);
  // The size counts decoded bytes: the four characters "YWJj" hold three.
  EXPECT_EQ((*assets)[0].size, 3);
  // Id 3 is the repeated key's attachment, reachable by id though the text does not mention it.
  auto data = store::get_asset(*state_, 3);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->dataB64, "eHl6");

  // An update keeps created_at and adds attachments; it never removes them.
  auto again = request("text");
  again.id = saved->id;
  ASSERT_TRUE(store::save(*state_, again));
  EXPECT_EQ(store::list_assets(*state_, saved->id)->size(), 3u);
  EXPECT_EQ(store::load(*state_, saved->id)->note, "text");
}

TEST_F(NoteStoreTest, AFailedSaveLeavesNothingBehind) {
  // One good note with one attachment sets the baseline, so both counts must still be 1 after each
  // failure.
  ASSERT_TRUE(store::save(*state_, request("kept", {asset("k0", "YWJj")})));
  // The first case fails only at its second attachment, when earlier work has to be undone. An
  // unknown id is an error and does not turn into a new note.
  const struct {
    const char* what;
    std::optional<std::int64_t> id;
    std::vector<records::AssetIn> assets;
    std::string_view error;
  } cases[] = {
      {"bad Base64 after a good attachment",
       std::nullopt,
       {asset("k1", "YWJj"), asset("k10", "YWJ")},
       "附件数据解码失败"},
      {"white space in Base64", std::nullopt, {asset("k1", "YW Jj")}, "附件数据解码失败"},
      {"no such note", 99, {asset("k1", "YWJj")}, "笔记不存在或已被删除"},
  };
  for (const auto& c : cases) {
    auto req = request("![a](tmp:k1)", c.assets);
    req.id = c.id;
    auto saved = store::save(*state_, req);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error(), c.error) << c.what;
    // The count runs on the store's own connection, which would also see uncommitted rows, so 1
    // means they were rolled back.
    EXPECT_EQ(count("notes"), 1) << c.what;
    EXPECT_EQ(count("assets"), 1) << c.what;
  }
  // The connection is usable again: the transaction ended.
  EXPECT_TRUE(store::save(*state_, request("next")));
}

TEST_F(NoteStoreTest, DeletionCascadesAndMissingAttachmentsAreNamed) {
  // Both notes use the key "k1" without a clash; a's attachment gets id 1 and b's id 2.
  auto a = store::save(*state_, request("a", {asset("k1", "YWJj")}));
  auto b = store::save(*state_, request("b", {asset("k1", "YWJj")}));
  ASSERT_TRUE(a && b);
  // Another note's id: nothing goes.
  auto wrong = store::delete_asset(*state_, 1, b->id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "附件不存在");
  EXPECT_EQ(count("assets"), 2);
  EXPECT_EQ(store::delete_asset(*state_, 1, 99).error(), "附件不存在");
  // SQLite applies ON DELETE CASCADE only where foreign keys are enabled on the connection, so
  // this checks behaviour that the schema text alone cannot show.
  ASSERT_TRUE(store::delete_note(*state_, a->id));
  EXPECT_TRUE(store::list_assets(*state_, a->id)->empty());
  EXPECT_EQ(store::get_asset(*state_, 1).error(), "附件不存在");
  EXPECT_EQ(store::load(*state_, a->id).error(), "笔记不存在或已被删除");
  // Deleting a note that does not exist succeeds, unlike deleting a missing attachment.
  EXPECT_TRUE(store::delete_note(*state_, 12345));
  EXPECT_EQ(count("assets"), 1);
}

TEST_F(NoteStoreTest, GuardTexts) {
  close_store();
  EXPECT_EQ(store::list(*state_, 0, std::nullopt).error(), "阅读笔记数据库未初始化");
  EXPECT_EQ(store::save(*state_, request("x")).error(), "阅读笔记数据库未初始化");
  EXPECT_EQ(store::get_asset(*state_, 1).error(), "阅读笔记数据库未初始化");
  // An exception thrown under the lock poisons it. This comes last because later calls report the
  // poisoning, even though the connection is also still closed.
  try {
    (void)state_->notes_db.with([](std::optional<db::Connection>&) { throw 1; });
  } catch (int) {
  }
  EXPECT_EQ(store::load(*state_, 1).error(), "poisoned lock: another task failed inside");
}

TEST(NoteStoreOpen, OpenFailuresCarryTheirPrefix) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = fs::temp_directory_path() / ("kes-notes-open-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // SQLite creates a missing file but not a missing folder, so this fails in the opening step.
  auto folder = store::open_file(dir / "missing" / "notes.db");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("打开阅读笔记数据库失败: ")) << folder.error();
  fs::create_directories(dir);
  {
    // The file opens, but a view already holds the name "notes" and SQLite cannot index a view, so
    // the failure moves to the schema step and its own prefix.
    auto other = db::Connection::open(dir / "notes.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("CREATE VIEW notes AS SELECT 1 AS updated_at"));
  }
  auto schema = store::open_file(dir / "notes.db");
  ASSERT_FALSE(schema);
  EXPECT_TRUE(schema.error().starts_with("初始化阅读笔记表失败: ")) << schema.error();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kes::mod_notes
