/*
 * Exercises the bookmark module from its pure helpers up to whole-file import and export. The key,
 * tag, icon and reader tests call functions with tables of inputs and expected outputs. The rest
 * run on a fixture that holds one open store in state_, with helpers that add nodes through the
 * store and an sql helper that writes rows the store itself would not produce. Expected values pin
 * exact error texts, order positions and file layouts, so a change in wording or spacing shows up
 * here. Tests that need a reopened, damaged or foreign file close the store or open a second
 * connection to the same file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "events/events.h"
#include "json/json.h"
#include "mod_bookmarks/bookmark_files.h"
#include "mod_bookmarks/bookmarks_state.h"
#include "mod_bookmarks/html_import_export.h"
#include "mod_bookmarks/json_import_export.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "support/bookmark_store_fixture.h"
#include "support/file_helpers.h"
#include "support/query_plan.h"
#include "util/atomic_file.h"
#include "util/clock.h"

namespace kes::mod_bookmarks {
namespace {

using records::DupOptions;
using store::Id;
using Ids = std::vector<Id>;

// ---- the model ----

TEST(BookmarkModel, DupUrlKeys) {
  // The positional flags are, in order, case folding, trailing slashes, fragment and tracking
  // parameters. The last member is the folder that limits a duplicate scan, which has no bearing
  // on the key of a single address, so it stays empty here.
  const DupOptions all{true, true, true, true, std::nullopt};
  const DupOptions tracking_slash{false, true, false, true, std::nullopt};
  const DupOptions tracking{false, false, false, true, std::nullopt};
  const DupOptions slash{false, true, false, false, std::nullopt};
  const DupOptions fragment_tracking{false, false, true, true, std::nullopt};
  const DupOptions case_only{true, false, false, false, std::nullopt};
  const DupOptions none{};
  const struct {
    const char* url;
    DupOptions options;
    const char* key;
  } cases[] = {
      {" https://H/a/?utm_source=x&id=3#top ", all, "https://h/a/?id=3"},
      {"https://h/?utm_medium=mail", tracking_slash, "https://h"},
      {"https://h/?utm_medium=mail", tracking, "https://h/"},
      {"https://h/?", tracking_slash, "https://h"},
      {"https://h/?a=1&&b=2&", tracking, "https://h/?a=1&b=2"},
      {"https://h/?UTM_Source=1&Gclid=2&gclid_x=3", tracking, "https://h/?gclid_x=3"},
      {"https://h/?=x&spm=1", tracking, "https://h/?=x"},
      {"http://", slash, "http://"},
      {"https://h///", slash, "https://h"},
      {"https://h/#x?utm_source=1", tracking, "https://h/#x"},
      {"https://h/#x?utm_source=1", fragment_tracking, "https://h/"},
      {"HTTPS://H/Ä", case_only, "https://h/ä"},
      {"\u3000 HTTPS://H/a/?utm_source=1#x/ \u00a0", none, "HTTPS://H/a/?utm_source=1#x/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::dup_url_key(c.url, c.options), c.key) << c.url;
  }
}

TEST(BookmarkModel, TagsColumnTrimsDropsAndFoldsCase) {
  const struct {
    std::vector<std::string> tags;
    const char* column;
  } cases[] = {
      {{" A ", "a", "", "B"}, R"(["A","B"])"},
      {{}, ""},
      {{"", " ", "\u3000\u00a0"}, ""},
      {{"İstanbul", "i̇stanbul"}, R"(["İstanbul"])"},
      {{"Ä", "ä", "ß"}, R"(["Ä","ß"])"},
      {{"\u3000新闻\u00a0", "News", "NEWS"}, R"(["新闻","News"])"},
      {{"say \"hi\""}, R"(["say \"hi\""])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::tags_to_column(c.tags), c.column) << c.column;
  }
}

// ---- icons (pure parts) ----

TEST(BookmarkIcons, Crc16) {
  // The digits 1 to 9 are the customary check input for CRC variants, so this one value fixes
  // polynomial, start value and bit order together. Empty bytes leave the start value 0xFFFF
  // untouched, while absent bytes give 0; the two must stay distinct because an icon row stores
  // this number beside its bytes.
  const std::string digits = "123456789";
  EXPECT_EQ(store::icon_crc16(db::Blob(digits.begin(), digits.end())), 0x29B1);
  EXPECT_EQ(store::icon_crc16(db::Blob{}), 0xFFFF);
  EXPECT_EQ(store::icon_crc16(std::nullopt), 0);
}

TEST(BookmarkIcons, DataUriReader) {
  // The media type is what stands before the first semicolon, and other parameters are passed
  // over. Blanks around the payload are trimmed, but a line break inside it is refused. Decoding
  // is strict: padding is required, the URL alphabet with "-" and "_" is refused, and so is
  // "QR==", because R leaves a set bit among the four that a single byte does not use, where
  // "QQ==" leaves zeros. The "data:" prefix is case-sensitive and the type may not be empty,
  // though the payload may.
  const struct {
    const char* text;
    bool read;
    const char* type;
    const char* bytes;
  } cases[] = {
      {"data:image/png;base64,iVBO", true, "image/png", "\x89PN"},
      {"data:image/svg+xml;charset=utf-8;base64, QUI= ", true, "image/svg+xml", "AB"},
      {"data:image/png;base64;base64,QQ==", true, "image/png", "A"},
      {"data:image/png;base64,", true, "image/png", ""},
      {"DATA:image/png;base64,QQ==", false, "", ""},
      {"data:;base64,QQ==", false, "", ""},
      {"data:image/png,QQ==", false, "", ""},
      {"data:image/png;base64", false, "", ""},
      {"data:image/png;base64,QQ", false, "", ""},
      {"data:image/png;base64,QR==", false, "", ""},
      {"data:image/png;base64,QQ\n==", false, "", ""},
      {"data:image/png;base64,-_8=", false, "", ""},
      {"https://h/favicon.ico", false, "", ""},
  };
  for (const auto& c : cases) {
    auto uri = store::parse_data_uri(c.text);
    // Whether the text was read is asserted first, so the refused rows can skip the comparison of
    // type and bytes below instead of reading an empty optional.
    ASSERT_EQ(uri.has_value(), c.read) << c.text;
    if (!uri) continue;
    EXPECT_EQ(uri->media_type, c.type) << c.text;
    EXPECT_EQ(std::string(uri->bytes.begin(), uri->bytes.end()), c.bytes) << c.text;
  }
}

// ---- the store ----

class BookmarkStoreTest : public kes::test::BookmarkStoreFixture<BookmarksState> {};

// Ten names are listed and ten must be found, so a table or index that is renamed or no longer
// created fails here. The second half writes one node, closes the store and opens the same file
// again, which shows that creating the schema on open leaves existing rows alone.
TEST_F(BookmarkStoreTest, SchemaHasTheTablesAndIndexesAndSurvivesReopen) {
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('bookmarks', "
                  "'bookmark_icons', 'linkcheck_cache', 'idx_bookmark_icons_uri_crc', "
                  "'idx_bookmarks_keyword', 'idx_bookmarks_parent', 'idx_linkcheck_cache_expires', "
                  "'idx_bookmarks_order', 'idx_bookmarks_folders', 'idx_bookmarks_links')"),
            10);
  const Id id = add(0, "Kept", "https://kept.example/", {"x"});
  close_store();
  open_store();
  // The lookup result has two layers: the outer one says whether the query ran, the inner one
  // whether a row matched. Both need testing before the row is read.
  auto found = store::find_by_url(*state_, "https://kept.example/");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, id);
  EXPECT_EQ((*found)->tags, std::vector<std::string>{"x"});
  EXPECT_EQ((*found)->guid.size(), 36u);
  EXPECT_EQ((*found)->created_at, (*found)->updated_at);
}

// A file of an earlier build (without the search's order index and search index) opens with its
// rows and gains both, filled.
TEST_F(BookmarkStoreTest, AnOlderFileGainsTheSearchIndexesOnOpen) {
  // These rows are written before the indexes are removed, so after reopening they can be found
  // through the search index only if opening the file also fills it from the rows already there.
  // Triggers alone would cover later writes only.
  const Id first = folder(0, "First");
  const Id second = folder(0, "Second");
  add(first, "Plain", "https://plain.example/");
  add(second, "Old quokka page", "https://old.example/");
  close_store();
  {
    // The store is closed at this point, and this separate connection ends with its block, so the
    // reopening below sees the stripped file with nobody else holding it.
    auto raw = db::Connection::open(file());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(
        raw->execute("DROP INDEX idx_bookmarks_order; DROP INDEX idx_bookmarks_folders; DROP INDEX "
                     "idx_bookmarks_links; DROP TRIGGER bookmarks_fts_ai; DROP TRIGGER "
                     "bookmarks_fts_ad; DROP TRIGGER bookmarks_fts_au; DROP TABLE bookmarks_fts; "
                     "DROP TRIGGER bookmarks_folders_fts_ai; DROP TABLE bookmarks_folders_fts;"));
  }
  open_store();
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_bookmarks_order', "
                  "'idx_bookmarks_folders', 'idx_bookmarks_links', 'bookmarks_fts', "
                  "'bookmarks_fts_ai', 'bookmarks_fts_ad', 'bookmarks_fts_au', "
                  "'bookmarks_folders_fts', 'bookmarks_folders_fts_ai', "
                  "'bookmarks_folders_fts_ad', 'bookmarks_folders_fts_au')"),
            11);
  // The match asks for the trigram "eco", which is in "Second" but not in "First". One hit
  // therefore proves both that the folder index was filled from old rows and that it works on
  // pieces of words.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks_folders_fts WHERE bookmarks_folders_fts MATCH "
                  "'\"eco\"'"),
            1);
  // The walk setting takes no store argument and so outlives this test's store. The destructor
  // puts 4000 and 20 back even when a failed ASSERT leaves the test early; without it later tests
  // would search with the tiny walk.
  struct Restore {
    ~Restore() { store::set_search_walk(4000, 20); }
  } restore;
  // A walk of one row leaves the second folder to the search index.
  store::set_search_walk(1, 1);
  auto hits = store::search(*state_, "quokka", {0, 1});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].bm.title, "Old quokka page");
}

// The search walks the folders' and the bookmarks' order indexes with no sort, so a page of hits
// stops each walk; hits the walk would seek far come from a search index's candidates, looked up
// by id.
TEST_F(BookmarkStoreTest, SearchWalksTheOrderIndexesAndStopsAtThePage) {
  // The links index leads with an expression, which SQLite prints as <expr>, followed by
  // parent_id. The planner uses an expression index only when the statement spells the expression
  // the same way, so an edit to either the index or the search SQL can silently lose the plan
  // checked here.
  const std::string links = "USING INDEX idx_bookmarks_links";
  const std::string tree = "USING INDEX idx_bookmarks_order";
  // Each case gives a label, the statement, the plan lines it must show and the text it must not
  // show. "TEMP B-TREE" is SQLite's mark for a separate sort, which would have to read every hit
  // before giving out the first one. For the candidate statements "SCAN b " is the unwanted part,
  // since it would mean reading the whole table instead of looking rows up by id.
  const std::vector<test::PlanCase> cases = {
      {"folders walked",
       store::search_sql("", store::SearchRoad::kFolders, true),
       {"SCAN b USING INDEX idx_bookmarks_folders", "SEARCH i USING INTEGER PRIMARY KEY"},
       {"TEMP B-TREE"}},
      {"folders' candidates",
       store::search_sql(" AND " + db::trigram_candidates(store::folder_search_index(), "b."),
                         store::SearchRoad::kFolderCandidates, true),
       {"SEARCH b USING INTEGER PRIMARY KEY (rowid=?)", "SCAN bookmarks_folders_fts VIRTUAL TABLE"},
       {"SCAN b "}},
      {"the first walk's end",
       store::link_cut_sql(),
       {"SEARCH b USING COVERING INDEX idx_bookmarks_links (<expr>=?)"},
       {"TEMP B-TREE"}},
      {"the first bookmarks",
       store::search_sql(" AND b.parent_id <= ?", store::SearchRoad::kLinks, true),
       {"SEARCH b " + links + " (<expr>=? AND parent_id<?)", "SEARCH i USING INTEGER PRIMARY KEY"},
       {"TEMP B-TREE"}},
      {"walked on",
       store::search_sql(" AND b.parent_id > ?", store::SearchRoad::kLinks, true),
       {"SEARCH b " + links + " (<expr>=? AND parent_id>?)"},
       {"TEMP B-TREE"}},
      {"every hit",
       store::search_sql("", store::SearchRoad::kTree, false),
       {"SCAN b " + tree},
       {"TEMP B-TREE"}},
      {"candidates",
       store::search_sql(
           " AND b.parent_id > ? AND " + db::trigram_candidates(store::search_index(), "b."),
           store::SearchRoad::kLinkCandidates, true),
       {"SEARCH b USING INTEGER PRIMARY KEY (rowid=?)", "SCAN bookmarks_fts VIRTUAL TABLE"},
       {"SCAN b "}},
  };
  ASSERT_TRUE(store::with_store(*state_, [&](db::Connection& conn) -> Result<void> {
    test::expect_plans(conn, cases);
    return {};
  }));
}

// Wherever the first walk ends, a page is the plain statement's page: the same hits in the same
// order, the search index's candidates and the walk on alike.
TEST_F(BookmarkStoreTest, PagesAgreeWithThePlainStatementWhereverTheWalkEnds) {
  // The folders here are laid out so that hits of different kinds interleave: indexes 0 to 5 are
  // root folders, and 6 to 8 are the subfolders of folders 0, 2 and 4.
  std::vector<Id> folders;
  for (int f = 0; f < 6; ++f) folders.push_back(folder(0, "Folder " + std::to_string(f)));
  // Folders that hit, among the bookmarks of their parents and before and after them.
  for (int f = 0; f < 6; f += 2) {
    folders.push_back(
        folder(folders[static_cast<std::size_t>(f)], "Sub page " + std::to_string(f)));
  }
  // A title says "Common page" when i is a multiple of 3, so with i % 6 as the folder those 80
  // titles fall in folders 0 and 3 alone. "kestrel" occurs five times, at 7, 57, 107, 157 and 207,
  // and "quokka" once, near the end at 233. Together they give a dense, a thin and a single-hit
  // keyword for the walks below.
  for (int i = 0; i < 240; ++i) {
    std::string title = (i % 3 == 0) ? "Common page" : "Other";
    if (i % 50 == 7) title += " kestrel";
    if (i == 233) title = "Rare quokka";
    add(folders[static_cast<std::size_t>(i % 6)], title + " " + std::to_string(i),
        "https://s" + std::to_string(i % 9) + ".test/" + std::to_string(i),
        {"t" + std::to_string(i % 4)});
  }
  // Two more folders are made after all bookmarks, so their ids are the highest while their places
  // in the tree are not last. The second one lies under "Sub page 0", a folder that is itself
  // below a root folder.
  folder(folders[1], "Late page folder");
  folder(folders[6], "Deeper kestrel");
  struct Restore {
    ~Restore() { store::set_search_walk(4000, 20); }
  } restore;
  // The keywords cover many, few, one and no hits, another letter case, a LIKE wildcard in "t_",
  // and a match across a blank in "b p". "er" and "t_" have fewer than three characters, so no
  // trigram can be formed from them and a search index over trigrams cannot narrow them.
  for (const std::string keyword :
       {"page", "kestrel", "quokka", "KESTREL", "s3.test", "t_", "zzz", "er", "sub", "b p"}) {
    // A search without a window is taken as the truth. Each window below is compared with a slice
    // of it, so the test needs no hand-written list of hits.
    auto all = store::search(*state_, keyword);
    ASSERT_TRUE(all) << all.error();
    Ids truth;
    for (const auto& h : *all) truth.push_back(h.bm.id);
    // The tree holds 251 nodes in all. A walk of 1 or 5 stops almost at once and leaves the rest
    // to the later steps, 60 stops in the middle, and 4000 covers everything without them.
    for (std::int64_t walk : {1, 5, 60, 4000}) {
      store::set_search_walk(walk, 1);
      for (const auto [offset, limit] :
           {std::pair<std::int64_t, std::int64_t>{0, 5}, {3, 7}, {0, 200}, {40, 2}}) {
        SCOPED_TRACE(keyword + " walk " + std::to_string(walk) + " offset " +
                     std::to_string(offset));
        auto page = store::search(*state_, keyword, {offset, limit});
        ASSERT_TRUE(page) << page.error();
        Ids got;
        for (const auto& h : *page) got.push_back(h.bm.id);
        // Both ends are clamped to the number of hits, so a window past the end expects an empty
        // page. For "quokka" with its one hit, offset 3 and limit 7 give from = to = 1.
        const auto from = std::min<std::size_t>(truth.size(), offset);
        const auto to = std::min<std::size_t>(truth.size(), offset + limit);
        EXPECT_EQ(got, Ids(truth.begin() + from, truth.begin() + to));
      }
    }
  }
}

// Where the first walk ends is remembered while the file is unchanged; pages after writes of this
// store and of another program still are the plain statement's.
TEST_F(BookmarkStoreTest, PagesAgreeWithThePlainStatementAfterTheFileChanges) {
  struct Restore {
    ~Restore() { store::set_search_walk(4000, 20); }
  } restore;
  // The walk is shorter than the twelve hits made below, so its end falls among them and any
  // remembered end matters to the pages that follow.
  store::set_search_walk(6, 1);
  // The tree order is by parent first: bookmarks added to the first folder later come first.
  const Id first = folder(0, "First");
  const Id second = folder(0, "Second");
  for (int i = 0; i < 12; ++i) add(second, "late page " + std::to_string(i), "https://l.test/");
  // The truth is read anew at every call, because the hits change between calls. The limits 3, 8
  // and 30 ask for a page inside the six-row walk, one that crosses its end, and one larger than
  // the number of hits.
  auto expect_plain = [&](const std::string& when) {
    auto all = store::search(*state_, "page");
    ASSERT_TRUE(all) << all.error();
    Ids truth;
    for (const auto& h : *all) truth.push_back(h.bm.id);
    for (const std::int64_t limit : {3, 8, 30}) {
      SCOPED_TRACE(when + ", first " + std::to_string(limit));
      auto page = store::search(*state_, "page", {0, limit});
      ASSERT_TRUE(page) << page.error();
      Ids got;
      for (const auto& h : *page) got.push_back(h.bm.id);
      EXPECT_EQ(got,
                Ids(truth.begin(), truth.begin() + std::min<std::size_t>(truth.size(), limit)));
    }
  };
  expect_plain("as made");
  // These ten bookmarks go into the folder that sorts before the one already filled. They push the
  // earlier hits back, so an end remembered from the first round would now be in the wrong place.
  for (int i = 0; i < 10; ++i) add(first, "early page " + std::to_string(i), "https://e.test/");
  expect_plain("after this store's writes");
  {
    // A second connection to the same file plays the other program, so the store sees none of this
    // through its own calls. The new row gets position -1 and sorts ahead of the early pages,
    // which start at 1. One row comes and one goes, so the total stays at 22 and a row count could
    // not reveal the change.
    auto other = db::Connection::open(file());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute(
        "INSERT INTO bookmarks (parent_id, title, url, order_pos, created_at, updated_at) "
        "SELECT " +
        std::to_string(first) +
        ", 'first page', 'https://f.test/', -1, 0, 0;"
        "DELETE FROM bookmarks WHERE title = 'early page 2';"));
  }
  expect_plain("after another program's");
}

// The first text says that the bookmark database is not initialized. The exception thrown inside
// the locked section then poisons the lock for good. The store is still closed at that point, so
// the last check also pins the order of the guards: the poisoned lock is reported before the
// closed store.
TEST_F(BookmarkStoreTest, GuardTexts) {
  close_store();
  auto unopened = store::list_children(*state_, 0);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), "书签数据库未初始化");
  try {
    (void)state_->bookmarks_db.with([](std::optional<db::Connection>&) { throw 1; });
  } catch (int) {
  }
  auto poisoned = store::search(*state_, "x");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

// The two prefixes tell apart which step failed: the first says that initializing the bookmark
// table failed, the second that opening the database failed. SQLite does not read a file's header
// when it opens it, so junk bytes pass the open and fail at the first statement. A missing folder
// fails at the open itself, since SQLite can create a file but no directory.
TEST_F(BookmarkStoreTest, OpenFailuresCarryTheirPrefix) {
  {
    std::ofstream junk(dir_ / "junk.db");
    junk << std::string(4096, 'x');
  }
  auto broken = store::open_file(dir_ / "junk.db");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "初始化书签表失败: file is not a database");
  auto missing = store::open_file(dir_ / "no-such-folder" / "bookmarks.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "打开书签数据库失败: unable to open database file");
}

// Reading forgives some damage and refuses other. Tags that are not JSON read as no tags, and an
// icon id without a row is kept with no address, so the node still shows. A title stored as a blob
// fails the whole listing, with the column's index and name in the error; index 3 is the title's
// place in the select list, so moving columns changes this text.
TEST_F(BookmarkStoreTest, RowsAreReadStrictly) {
  const Id id = add(0, "T", "https://t/");
  sql("UPDATE bookmarks SET tags='not json', icon_id=77 WHERE id=" + std::to_string(id));
  auto lax = store::list_children(*state_, 0);
  ASSERT_TRUE(lax) << lax.error();
  EXPECT_TRUE(lax->at(0).tags.empty());
  EXPECT_EQ(lax->at(0).icon_id, 77);
  EXPECT_EQ(lax->at(0).icon_uri, std::nullopt);
  sql("UPDATE bookmarks SET title=x'41' WHERE id=" + std::to_string(id));
  auto strict = store::list_children(*state_, 0);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "Invalid column type Blob at index: 3, name: title");
}

// The first child gets position 1 and each later one the highest position plus 1000. The gaps let
// a later move slip a node between two others without touching them. The step counts from the
// highest position and not from the number of children: with "c" put at 5000, "d" gets 6000.
TEST_F(BookmarkStoreTest, NewNodesGoLastWithSpacing) {
  const Id f = folder(0, "F");
  add(f, "a", "https://a/");
  add(f, "b", "https://b/");
  add(f, "c", "https://c/");
  EXPECT_EQ(positions(f), (std::vector<std::int64_t>{1, 1001, 2001}));
  sql("UPDATE bookmarks SET order_pos=5000 WHERE title='c'");
  add(f, "d", "https://d/");
  EXPECT_EQ(positions(f).back(), 6000);
}

TEST_F(BookmarkStoreTest, HeldKeywordUndoesTheWholeInsert) {
  store::NewBookmark first;
  first.title = "first";
  first.url = "https://first/";
  // The outer blanks are there to show that a keyword is trimmed before it is stored. That is also
  // why the plain "kw" further down collides with it.
  first.keyword = "  kw ";
  auto made = store::create(*state_, first);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->keyword, "kw");

  // Both tables are counted because creating a node with an icon writes to both. The refused node
  // brings a new icon address, so an insert that undid only the bookmark would leave one extra
  // icon row.
  const auto bookmarks = count("SELECT count(*) FROM bookmarks");
  const auto icons = count("SELECT count(*) FROM bookmark_icons");
  store::NewBookmark second;
  second.title = "second";
  second.url = "https://second/";
  second.keyword = "kw";
  second.favicon = "https://second/favicon.ico";
  auto refused = store::create(*state_, second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UNIQUE constraint failed: bookmarks.keyword");
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), bookmarks);
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_icons"), icons);

  // A blank keyword stays NULL, and any number of nodes may have none.
  second.keyword = " \u3000";
  auto blank = store::create(*state_, second);
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->keyword, std::nullopt);
  // Uniqueness does not apply between NULLs in SQLite, so this second node without a keyword goes
  // in. Were blank keywords stored as empty strings, the second of them would be refused.
  add(0, "third", "https://third/");
}

TEST_F(BookmarkStoreTest, UpdateRewritesTextFieldsOnly) {
  const Id id = add(0, "old", "https://old/", {"t"});
  // The old time is forced to 1 so that the later check for a newer time cannot fail by both
  // writes falling in the same second. The note and keyword are set so that their clearing can be
  // seen.
  sql("UPDATE bookmarks SET note='n', keyword='k', updated_at=1 WHERE id=" + std::to_string(id));
  // The last two arguments are the keyword and the note, and leaving them out clears the stored
  // values instead of keeping them. A caller that edits only the title must therefore pass the
  // current keyword and note along.
  auto changed =
      store::update(*state_, id, "new", "https://new/", {" B ", "b"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->title, "new");
  EXPECT_EQ(changed->tags, std::vector<std::string>{"B"});
  EXPECT_EQ(changed->note, "");
  EXPECT_EQ(changed->keyword, std::nullopt);
  EXPECT_GT(changed->updated_at, 1);
  auto missing = store::update(*state_, 9999, "x", "", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");

  const Id other = add(0, "other", "https://other/");
  sql("UPDATE bookmarks SET keyword='taken' WHERE id=" + std::to_string(other));
  // The keyword belongs to another node, so the update is refused as a whole: the title stays
  // "new" although the title itself was acceptable.
  auto clash = store::update(*state_, id, "clash", "https://new/", {}, "taken", "kept?");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "UNIQUE constraint failed: bookmarks.keyword");
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title='new'"), 1);
}

// Addresses are compared letter for letter, without the folding that the duplicate scan offers, so
// a missing slash or a capital scheme finds nothing. An empty address finds nothing either,
// although the folder made above has one. Keywords are trimmed before the lookup, but their case
// counts.
TEST_F(BookmarkStoreTest, LookupsAreExact) {
  const Id id = add(0, "Page", "https://page/");
  sql("UPDATE bookmarks SET keyword='pg' WHERE id=" + std::to_string(id));
  folder(0, "Folder");
  const struct {
    const char* url;
    bool found;
  } urls[] = {
      {"https://page/", true}, {"https://page", false}, {"HTTPS://page/", false}, {"", false}};
  for (const auto& c : urls) {
    auto r = store::find_by_url(*state_, c.url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.found) << c.url;
  }
  auto padded = store::find_by_keyword(*state_, " pg\u3000");
  ASSERT_TRUE(padded && *padded);
  EXPECT_EQ((*padded)->id, id);
  auto other_case = store::find_by_keyword(*state_, "PG");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(*other_case);
}

// The address bar gets a plain optional with no error channel, so a closed store looks the same as
// an unknown keyword. A keyword on a node without an address gives an empty string, which the
// caller has to tell apart from no match.
TEST_F(BookmarkStoreTest, KeywordLookupOfTheAddressBar) {
  const Id id = add(0, "Page", "https://page/");
  const Id empty = add(0, "Folder kw");
  sql("UPDATE bookmarks SET keyword='pg' WHERE id=" + std::to_string(id));
  sql("UPDATE bookmarks SET keyword='fk' WHERE id=" + std::to_string(empty));
  // The lookup the program's wiring hands the address bar.
  auto lookup = [&](std::string_view keyword) { return store::lookup_keyword(*state_, keyword); };
  EXPECT_EQ(lookup("pg"), "https://page/");
  EXPECT_EQ(lookup("fk"), "");
  EXPECT_EQ(lookup("nothing"), std::nullopt);
  close_store();
  EXPECT_EQ(lookup("pg"), std::nullopt);
}

// Twelve bookmarks and a folder compete for ten places. After all times are made equal, b3 is
// lifted above the rest, and the ties go to the higher id, so b11 and b10 follow. The folder has
// the highest id of all and would stand second if folders were listed.
TEST_F(BookmarkStoreTest, RecentListsTenBookmarksNewestFirst) {
  for (int i = 0; i < 12; ++i) add(0, "b" + std::to_string(i), "https://b/" + std::to_string(i));
  folder(0, "folder");
  sql("UPDATE bookmarks SET updated_at=100");
  sql("UPDATE bookmarks SET updated_at=200 WHERE title='b3'");
  auto list = store::recent(*state_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 10u);
  EXPECT_EQ(list->at(0).title, "b3");
  EXPECT_EQ(list->at(1).title, "b11");
  EXPECT_EQ(list->at(2).title, "b10");
}

TEST_F(BookmarkStoreTest, FolderChains) {
  const Id outer = folder(0, "Outer");
  const Id inner = folder(outer, "Inner");
  const Id leaf = add(inner, "leaf", "https://leaf/");
  // A failed query yields the single entry "!", which no expected chain contains, so the
  // comparison fails without reading an empty result.
  auto chain = [&](Id start) {
    auto c = store::with_store(
        *state_, [&](db::Connection& conn) { return store::folder_chain(conn, start); });
    EXPECT_TRUE(c) << c.error();
    return c ? *c : std::vector<std::string>{"!"};
  };
  // A chain runs from the outermost folder down to the start node and includes that node. The
  // root, id 0, and an unknown id both give an empty chain rather than an error. A parent id that
  // matches no row simply ends the walk, so what was found up to there is kept.
  EXPECT_EQ(chain(0), std::vector<std::string>{});
  EXPECT_EQ(chain(inner), (std::vector<std::string>{"Outer", "Inner"}));
  EXPECT_EQ(chain(leaf), (std::vector<std::string>{"Outer", "Inner", "leaf"}));
  EXPECT_EQ(chain(424242), std::vector<std::string>{});
  sql("UPDATE bookmarks SET parent_id=-7 WHERE id=" + std::to_string(outer));
  EXPECT_EQ(chain(inner), (std::vector<std::string>{"Outer", "Inner"}));
}

TEST_F(BookmarkStoreTest, DeletesTakeWholeSubtreesAndKeepIcons) {
  const Id f = folder(0, "F");
  const Id sub = folder(f, "Sub");
  store::NewBookmark with_icon;
  with_icon.parent_id = sub;
  with_icon.title = "deep";
  with_icon.url = "https://deep/";
  with_icon.favicon = "https://deep/favicon.ico";
  ASSERT_TRUE(store::create(*state_, with_icon));
  const Id kept = add(0, "kept", "https://kept/");
  // Deleting the outer folder must also take the bookmark two levels below it. The icon row stays,
  // because icon rows are shared by address and deleting a node does not collect them.
  ASSERT_TRUE(store::delete_node(*state_, f));
  EXPECT_EQ(children_ids(0), Ids{kept});
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_icons"), 1);
  // Deleting an id that does not exist counts as success, so a repeated delete does no harm. Id 0
  // stands for the root, and deleting it empties the whole tree.
  EXPECT_TRUE(store::delete_node(*state_, 31337));
  ASSERT_TRUE(store::delete_node(*state_, 0));
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
}

// The trigger refuses only the second child, so other rows of the subtree may already be gone when
// the error comes. That both children and the folder are still there shows that the delete runs as
// one transaction. The trigger's own text is handed on without a prefix.
TEST_F(BookmarkStoreTest, FailedSubtreeDeleteLeavesEverything) {
  const Id f = folder(0, "F");
  const Id a = add(f, "a", "https://a/");
  const Id b = add(f, "b", "https://b/");
  sql("CREATE TRIGGER refuse BEFORE DELETE ON bookmarks WHEN old.id=" + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = store::delete_node(*state_, f);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(children_ids(f), (Ids{a, b}));
  EXPECT_EQ(children_ids(0), Ids{f});
}

// The child lies inside the folder deleted just before it, yet its report still carries its title,
// time and full chain and counts as done. The details therefore have to be collected before
// anything is removed. The unknown id 777 gets its own failed entry, saying that the bookmark does
// not exist, and does not undo the others.
TEST_F(BookmarkStoreTest, DeleteManyReportsEachIdAsItWas) {
  const Id outer = folder(0, "Outer");
  const Id f = folder(outer, "F");
  const Id child = add(f, "child", "https://child/");
  sql("UPDATE bookmarks SET created_at=42 WHERE id=" + std::to_string(child));
  auto reports = store::delete_many(*state_, {f, child, 777});
  ASSERT_TRUE(reports) << reports.error();
  ASSERT_EQ(reports->size(), 3u);
  EXPECT_EQ(json::write(*reports),
            "[{\"id\":" + std::to_string(f) + ",\"title\":\"F\",\"url\":\"\",\"created_at\":" +
                std::to_string(reports->at(0).created_at) +
                ",\"chain\":[\"Outer\"],\"ok\":true,\"error\":null},"
                "{\"id\":" +
                std::to_string(child) +
                ",\"title\":\"child\",\"url\":\"https://child/\",\"created_at\":42,"
                "\"chain\":[\"Outer\",\"F\"],\"ok\":true,\"error\":null},"
                "{\"id\":777,\"title\":\"\",\"url\":\"\",\"created_at\":0,\"chain\":[],"
                "\"ok\":false,\"error\":\"书签不存在\"}]");
  EXPECT_EQ(children_ids(0), Ids{outer});
  auto none = store::delete_many(*state_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Siblings are laid out with SQL so each case starts from exact positions.
class BookmarkMoveTest : public BookmarkStoreTest {
 protected:
  // Children of folder 1 named s0, s1, ... at the given positions; the node to move is "m".
  void layout(const std::vector<std::int64_t>& sibling_positions, Id mover_parent) {
    // The ids are fixed so that tests can name them: 1 is the target folder, 2 the other one,
    // siblings count up from 10, and the node to move is 99. Because 99 is above the sibling ids,
    // the mover sorts behind a sibling where positions tie and the id decides. Clearing the table
    // first lets one test lay out many cases.
    sql("DELETE FROM bookmarks");
    sql("INSERT INTO bookmarks (id, parent_id, title, order_pos, created_at, updated_at) "
        "VALUES (1, 0, 'F', 1, 0, 0), (2, 0, 'Other', 2, 0, 0)");
    Id id = 10;
    for (std::size_t i = 0; i < sibling_positions.size(); ++i, ++id) {
      sql("INSERT INTO bookmarks (id, parent_id, title, url, order_pos, created_at, updated_at) "
          "VALUES (" +
          std::to_string(id) + ", 1, 's" + std::to_string(i) + "', 'https://s/', " +
          std::to_string(sibling_positions[i]) + ", 0, 0)");
    }
    sql("INSERT INTO bookmarks (id, parent_id, title, url, order_pos, created_at, updated_at) "
        "VALUES (99, " +
        std::to_string(mover_parent) + ", 'm', 'https://m/', 500, 0, 0)");
  }
  // Each child is given as title@position, so one comparison checks order and stored numbers
  // together. A failed listing gives an empty list, which then differs from the expected one.
  std::vector<std::string> titles(Id parent) {
    std::vector<std::string> out;
    auto list = store::list_children(*state_, parent);
    if (list)
      for (const auto& b : *list) out.push_back(b.title + "@" + std::to_string(b.order_pos));
    return out;
  }
};

TEST_F(BookmarkMoveTest, PositionsAndRenumbering) {
  using V = std::vector<std::string>;
  // At the front the new position is the first one less 1000, so 1 gives -999; at the end it is
  // the last one plus 1000, so 2001 gives 3001; in between it is the middle, so 1001 and 2001 give
  // 1501. Negative targets mean the front and too large ones the end. When the neighbours stand
  // too close, as 1 and 5 do, the whole folder is numbered anew as 1, 1001, 2001. An empty folder
  // starts at 1.
  const struct {
    const char* what;
    std::vector<std::int64_t> siblings;
    Id position;
    V after;
  } cases[] = {
      {"front of 1", {1}, 0, {"m@-999", "s0@1"}},
      {"front of -999", {-999, 1}, 0, {"m@-1999", "s0@-999", "s1@1"}},
      {"negative is front", {1, 1001}, -4, {"m@-999", "s0@1", "s1@1001"}},
      {"past the end", {1, 1001, 2001}, 5, {"s0@1", "s1@1001", "s2@2001", "m@3001"}},
      {"midpoint", {1, 1001, 2001}, 2, {"s0@1", "s1@1001", "m@1501", "s2@2001"}},
      {"crowded 1/5", {1, 5}, 1, {"s0@1", "m@1001", "s1@2001"}},
      {"tie 5/6", {5, 6}, 1, {"s0@1", "m@1001", "s1@2001"}},
      {"tie -6/-5", {-6, -5}, 1, {"s0@1", "s1@1001", "m@2001"}},
      {"empty folder", {}, 7, {"m@1"}},
  };
  for (const auto& c : cases) {
    // The mover starts in folder 2 each time, and a successful move returns the parent it came
    // from, which a caller needs in order to put the node back.
    layout(c.siblings, 2);
    auto former = store::move_to(*state_, 99, 1, c.position);
    ASSERT_TRUE(former) << c.what << ": " << former.error();
    EXPECT_EQ(*former, 2) << c.what;
    EXPECT_EQ(titles(1), c.after) << c.what;
  }
}

TEST_F(BookmarkMoveTest, WithinOneFolderCountsWithoutTheNode) {
  layout({1, 1001, 2001}, 1);  // m sits at 500: s0, m, s1, s2
  // The target index counts the siblings as if the mover had already been taken out: among s0, s1,
  // s2, index 2 lies between s1 and s2, hence 1501. Counting with the mover included would have
  // put it between s0 and s1.
  auto former = store::move_to(*state_, 99, 1, 2);
  ASSERT_TRUE(former);
  EXPECT_EQ(*former, 1);
  EXPECT_EQ(titles(1), (std::vector<std::string>{"s0@1", "s1@1001", "m@1501", "s2@2001"}));
}

// Folder 1 holds 3, which holds 4, so the cases try a folder into itself, into its child and into
// its grandchild. Each would cut the branch off the root in a ring. A refused loop and a missing
// node give different texts, and the lists afterwards show that nothing moved.
TEST_F(BookmarkMoveTest, LoopsAndMissingNodesAreRefused) {
  layout({1}, 2);
  sql("INSERT INTO bookmarks (id, parent_id, title, order_pos, created_at, updated_at) "
      "VALUES (3, 1, 'Sub', 9, 0, 0), (4, 3, 'SubSub', 9, 0, 0)");
  const struct {
    Id id;
    Id parent;
    const char* error;
  } cases[] = {
      {1, 1, "Query is not read-only"},
      {1, 3, "Query is not read-only"},
      {1, 4, "Query is not read-only"},
      {555, 1, "Query returned no rows"},
  };
  for (const auto& c : cases) {
    auto refused = store::move_to(*state_, c.id, c.parent, 0);
    ASSERT_FALSE(refused) << c.id << " into " << c.parent;
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_EQ(titles(0), (std::vector<std::string>{"F@1", "Other@2"}));
  EXPECT_EQ(titles(3), std::vector<std::string>{"SubSub@9"});
}

TEST_F(BookmarkMoveTest, FailedRenumberingUndoesTheMove) {
  layout({1, 5}, 2);
  // The move into the crowded pair 1 and 5 renumbers three nodes as 1, 1001 and 2001, and the
  // trigger refuses the last of these numbers. The mover must then be back in folder 2 at its old
  // 500, so the change of parent and the renumbering have to share one transaction.
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF order_pos ON bookmarks WHEN new.order_pos=2001 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = store::move_to(*state_, 99, 1, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "refused");
  EXPECT_EQ(titles(1), (std::vector<std::string>{"s0@1", "s1@5"}));
  EXPECT_EQ(titles(2), std::vector<std::string>{"m@500"});
}

// The keyword is trimmed and then used as a LIKE pattern without escaping, so "_" stands for one
// character and "%" finds all four nodes. SQLite's LIKE folds ASCII letters only, which is why
// "abc" finds "ABC" but "ä" does not find "Ä". Tags and notes are searched as well as titles. A
// keyword of blanks finds nothing rather than everything.
TEST_F(BookmarkStoreTest, SearchMatchesLikeWithChains) {
  const Id work = folder(0, "Work");
  add(work, "ABC report", "https://r/");
  add(0, "other", "https://x/", {"abc"});
  const Id noted = add(0, "plain", "https://p/");
  sql("UPDATE bookmarks SET note='Ä note' WHERE id=" + std::to_string(noted));
  auto titles_of = [&](std::string_view keyword) {
    auto hits = store::search(*state_, keyword);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) {
        std::string chain;
        for (const auto& c : h.chain) chain += c + "/";
        out.push_back(chain + h.bm.title);
      }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles_of("  abc "), (V{"other", "Work/ABC report"}));
  EXPECT_EQ(titles_of("a_c"), (V{"other", "Work/ABC report"}));
  EXPECT_EQ(titles_of(" \u3000"), V{});
  EXPECT_EQ(titles_of("%").size(), 4u);
  EXPECT_EQ(titles_of("ä"), V{});
  EXPECT_EQ(titles_of("Ä"), V{"plain"});
}

TEST_F(BookmarkStoreTest, SearchWindowsAreSlicesOfTheWholeAnswer) {
  const Id work = folder(0, "Work");
  for (int i = 0; i < 3; ++i) add(work, "page " + std::to_string(i), "https://w/");
  for (int i = 3; i < 6; ++i) add(0, "page " + std::to_string(i), "https://r/");
  auto whole = store::search(*state_, "page");
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), 6u);
  // The folder chain is put in front of each id, so two answers count as equal only when their
  // chains agree too.
  auto ids_of = [](const std::vector<records::BookmarkHit>& hits, std::size_t from,
                   std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < std::min(to, hits.size()); ++i) {
      std::string chain;
      for (const auto& c : hits[i].chain) chain += c + "/";
      out.push_back(chain + std::to_string(hits[i].bm.id));
    }
    return out;
  };
  struct Case {
    std::int64_t offset;
    std::optional<std::int64_t> limit;
    std::size_t from, to;  // the slice of the whole answer
  };
  // A negative offset reads as 0, so offset -3 with limit 2 gives the first two hits. A negative
  // limit gives an empty page and must not mean "no limit", which is what SQLite itself makes of a
  // negative LIMIT. An offset at or past the end gives an empty page and no error.
  const Case cases[] = {
      {0, std::nullopt, 0, 6}, {0, 2, 0, 2}, {2, 2, 2, 4}, {4, 10, 4, 6},
      {2, std::nullopt, 2, 6}, {6, 1, 6, 6}, {1, 0, 1, 1}, {-3, 2, 0, 2},
      {0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    auto page = store::search(*state_, "page", {c.offset, c.limit});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids_of(*page, 0, page->size()), ids_of(*whole, c.from, c.to))
        << "offset " << c.offset << " limit " << (c.limit ? std::to_string(*c.limit) : "none");
  }
  // Pages read one after another give the whole answer.
  std::vector<std::string> paged;
  // Six hits in steps of four give pages of four and two, and the short page ends the loop. Were
  // the total a multiple of four, one more, empty page would end it.
  for (std::int64_t offset = 0;; offset += 4) {
    auto page = store::search(*state_, "page", {offset, 4});
    ASSERT_TRUE(page) << page.error();
    for (auto& id : ids_of(*page, 0, page->size())) paged.push_back(id);
    if (page->size() < 4) break;
  }
  EXPECT_EQ(paged, ids_of(*whole, 0, whole->size()));
  auto blank = store::search(*state_, "  ", {0, 3});
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

// With no options the addresses still meet after trimming, so "three" and "one" form a group while
// the slash keeps "two" apart. Ignoring slashes brings it in. Items follow the tree, root
// bookmarks before those of A and then B, whatever the order of adding. Limited to folder A, only
// "two" is left, and a single item is no group.
TEST_F(BookmarkStoreTest, DuplicateScanGroupsByKeyInTreeOrder) {
  const Id a = folder(0, "A");
  const Id b = folder(0, "B");
  add(b, "one", "https://h/page");
  add(a, "two", "https://h/page/");
  add(0, "three", " https://h/page");
  add(0, "single", "https://h/single");
  auto scan = [&](DupOptions options) {
    auto groups = store::dup_scan(*state_, options);
    EXPECT_TRUE(groups) << groups.error();
    std::vector<std::string> out;
    if (groups)
      for (const auto& g : *groups) {
        std::string line = g.key + ":";
        for (const auto& h : g.items)
          line += " " + (h.chain.empty() ? std::string() : h.chain[0] + "/") + h.bm.title;
        out.push_back(line);
      }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(scan({}), V{"https://h/page: three B/one"});
  EXPECT_EQ(scan({false, true, false, false, std::nullopt}),
            V{"https://h/page: three A/two B/one"});
  EXPECT_EQ(scan({false, true, false, false, a}), V{});
}

// A folder counts as empty when no bookmark lies anywhere below it, so Outer is listed although it
// holds a folder, while Full is not, thanks to a bookmark three levels down. A folder whose parent
// does not exist is still found by the whole scan. A scan limited to one folder includes that
// folder itself.
TEST_F(BookmarkStoreTest, EmptyFolderScan) {
  const Id outer = folder(0, "Outer");
  const Id inner = folder(outer, "Inner");
  const Id full = folder(0, "Full");
  const Id mid = folder(full, "Mid");
  const Id low = folder(mid, "Low");
  add(low, "deep", "https://deep/");
  const Id orphan = folder(0, "Orphan");
  sql("UPDATE bookmarks SET parent_id=9999 WHERE id=" + std::to_string(orphan));
  auto scan = [&](std::optional<Id> scope) {
    auto hits = store::empty_scan(*state_, scope);
    EXPECT_TRUE(hits) << hits.error();
    Ids ids;
    if (hits)
      for (const auto& h : *hits) ids.push_back(h.bm.id);
    return ids;
  };
  EXPECT_EQ(scan(std::nullopt), (Ids{outer, inner, orphan}));
  EXPECT_EQ(scan(inner), Ids{inner});
  EXPECT_EQ(scan(full), Ids{});
}

TEST_F(BookmarkStoreTest, LinksInScope) {
  const Id f = folder(0, "F");
  const Id in = add(f, "in", "https://in/");
  const Id out = add(0, "out", "https://out/");
  auto links = [&](std::optional<Id> scope) {
    auto list = store::with_store(
        *state_, [&](db::Connection& c) { return store::query_links_in_scope(c, scope); });
    EXPECT_TRUE(list) << list.error();
    Ids ids;
    if (list)
      for (const auto& b : *list) ids.push_back(b.id);
    return ids;
  };
  // Without a scope all bookmarks come back, those of the root first, and folders are left out. A
  // scope that does not exist gives an empty list, not an error.
  EXPECT_EQ(links(std::nullopt), (Ids{out, in}));
  EXPECT_EQ(links(f), Ids{in});
  EXPECT_EQ(links(12345), Ids{});
}

TEST_F(BookmarkStoreTest, IconRows) {
  auto create_with = [&](std::optional<std::string> favicon, std::optional<std::string> data) {
    store::NewBookmark node;
    node.title = "i";
    node.url = "https://i/";
    node.favicon = std::move(favicon);
    node.favicon_data = std::move(data);
    auto bm = store::create(*state_, node);
    EXPECT_TRUE(bm) << bm.error();
    return bm ? bm->icon_id : std::nullopt;
  };
  // The row is flattened to address|type|bytes|checksum. SQL's quote() writes the bytes, so absent
  // bytes read NULL and empty ones X'', a difference that plain text would hide. A missing row
  // gives a text starting with "!" and cannot match any case.
  auto row = [&](std::optional<Id> id) {
    auto r = store::with_store(*state_, [&](db::Connection& c) {
      return db::query_row(c,
                           "SELECT icon_uri, icon_type, quote(icon), crc16 FROM bookmark_icons "
                           "WHERE icon_id=?1",
                           {id ? db::Param(*id) : db::Param(nullptr)},
                           [](const db::Statement& s) -> Result<std::string> {
                             return s.raw_text(0) + "|" + s.raw_text(1) + "|" + s.raw_text(2) +
                                    "|" + std::to_string(s.raw_int(3));
                           });
    });
    return r ? *r : "!" + r.error();
  };
  const std::string png = "data:image/png;base64,QUI=";
  // Unreadable data is dropped without failing the node, leaving an address with NULL bytes and
  // checksum 0. Readable data fills in type, bytes and checksum: "AB" is X'4142' with 19316, and
  // empty bytes carry the CRC's start value 65535. An address that is itself a data URI serves as
  // both address and data.
  const struct {
    const char* what;
    std::optional<std::string> favicon;
    std::optional<std::string> data;
    const char* row;
  } cases[] = {
      {"address only", " https://h/f.ico ", std::nullopt, "https://h/f.ico||NULL|0"},
      {"data under the address", "https://h/f.ico", png, "https://h/f.ico|image/png|X'4142'|19316"},
      {"data URI as the address", png, std::nullopt,
       "data:image/png;base64,QUI=|image/png|X'4142'|19316"},
      {"line break in the payload", "https://h/g.ico",
       "data:image/png;base64,QU\nI=", "https://h/g.ico||NULL|0"},
      {"header of ;base64 alone", "https://h/k.ico",
       "data:;base64,QUI=", "https://h/k.ico||NULL|0"},
      {"no ;base64", "https://h/n.ico", "data:image/png,AB", "https://h/n.ico||NULL|0"},
      {"empty bytes", "https://h/e.ico", "data:image/png;base64,",
       "https://h/e.ico|image/png|X''|65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(row(create_with(c.favicon, c.data)), c.row) << c.what;
  // The same address without data gives the same row twice instead of a new one. Data without an
  // address, or with a blank one, makes no icon at all, since there would be nothing to file it
  // under.
  EXPECT_EQ(create_with("https://h/f.ico", std::nullopt),
            create_with("https://h/f.ico", std::nullopt));
  EXPECT_EQ(create_with(std::nullopt, png), std::nullopt);
  EXPECT_EQ(create_with(" ", png), std::nullopt);
  // The cases name six addresses but leave seven rows: f.ico has one row with no bytes and
  // checksum 0, and another with bytes and checksum 19316. Rows are therefore told apart by
  // address and checksum together.
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_icons"), 7);
}

// A damaged file: parent links in a cycle, and a chain deeper than any stack.
TEST_F(BookmarkStoreTest, CyclesAndDeepChainsEnd) {
  // Nodes 1 and 2 are each other's parent and 3 hangs on 1, so none of them can be reached from
  // the root. Every walk up or down must notice a node it has already met, or it would never end.
  sql("INSERT INTO bookmarks (id, parent_id, title, order_pos, created_at, updated_at) VALUES "
      "(1, 2, 'one', 1, 0, 0), (2, 1, 'two', 1, 0, 0), (3, 1, 'leaf', 1, 0, 0)");
  auto chain =
      store::with_store(*state_, [](db::Connection& c) { return store::folder_chain(c, 3); });
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->back(), "leaf");
  EXPECT_TRUE(store::search(*state_, "e"));
  EXPECT_TRUE(store::empty_scan(*state_, std::nullopt));
  EXPECT_TRUE(store::empty_scan(*state_, 1));
  // The ancestor walk meets 1 again without meeting 3: the cycle has left the tree.
  EXPECT_TRUE(store::move_to(*state_, 3, 2, 0));
  // Deleting one member of the ring takes everything that hangs together with it, and the delete
  // itself has to stop when it comes round to its start.
  ASSERT_TRUE(store::delete_node(*state_, 1));
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);

  constexpr int kDepth = 100'000;
  sql("BEGIN");
  // The rows get ids 11 to 100010, each the child of the id before it. The first would point at id
  // 10, which does not exist, so the update below hangs it on the root. The last is turned into a
  // bookmark by giving it an address.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kDepth) +
      ") INSERT INTO bookmarks (id, parent_id, title, order_pos, created_at, updated_at) "
      "SELECT i + 10, i + 9, 'f', 1, 0, 0 FROM n");
  sql("UPDATE bookmarks SET parent_id=0 WHERE id=11");
  sql("UPDATE bookmarks SET url='https://bottom/' WHERE id=" + std::to_string(kDepth + 10));
  sql("COMMIT");
  auto deep = store::with_store(
      *state_, [](db::Connection& c) { return store::folder_chain(c, kDepth + 10); });
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->size(), static_cast<std::size_t>(kDepth));
  // The bookmark at the bottom marks every folder above it as holding one.
  auto empty = store::empty_scan(*state_, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Refusing this move means walking up from the very bottom to the folder being moved, past every
  // level between them. A recursive walk or one with a fixed step limit would fail here.
  auto loop = store::move_to(*state_, 11, kDepth + 10, 0);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "Query is not read-only");
  ASSERT_TRUE(store::delete_node(*state_, 11));
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
}

// ---- bookmark files ----

class BookmarkFilesTest : public BookmarkFilesFixture<BookmarkStoreTest> {};

TEST(BookmarkJson, DatesAndTheIntegerRule) {
  namespace jie = json_import_export;
  // File dates are microseconds since 1601 written as text, and 11644473600 seconds lie between
  // that and the Unix epoch. So 1700000000 becomes 13344473600 seconds, with six zeros added. A
  // time before 1601 simply comes out negative.
  EXPECT_EQ(jie::to_file_date(1700000000), "13344473600000000");
  EXPECT_EQ(jie::to_file_date(0), "11644473600000000");
  // 9e18 + the gap overflows 64 bits once multiplied.
  EXPECT_EQ(jie::to_file_date(9000000000000000000), "9000000011644473600000000");
  EXPECT_EQ(jie::to_file_date(-11644473601), "-1000000");
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  // Integers are taken from JSON numbers and from strings, where a sign is allowed but blanks are
  // not. Whatever does not fit in a signed 64-bit value, has a fraction or holds no digits gives
  // nothing; it is never rounded or cut to the nearest limit, so the importer can fall back to its
  // default.
  const Case cases[] = {{"5", 5},
                        {"-5", -5},
                        {"1.5", std::nullopt},
                        {"18446744073709551615", std::nullopt},
                        {R"("+12")", 12},
                        {R"("-9223372036854775808")", std::numeric_limits<std::int64_t>::min()},
                        {R"("9223372036854775808")", std::nullopt},
                        {R"("abc")", std::nullopt},
                        {R"("+")", std::nullopt},
                        {R"("")", std::nullopt},
                        {R"(" 1")", std::nullopt},
                        {"true", std::nullopt}};
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(jie::value_as_i64(&*v), c.want) << c.json;
  }
}

TEST_F(BookmarkFilesTest, JsonExportGolden) {
  // The second node tests two things at once: quotation marks that need escaping in title and
  // GUID, and a creation time whose file form no longer fits in 64 bits.
  const Id f = node(0, "F", "", 1700000000, 1700000001, {"t"});
  node(f, "B \"q\"", "https://a/?x=1&y", 9000000000000000000, 5);
  node(0, "Empty", "", 1, 2);
  auto text = store::export_json(*state_);
  ASSERT_TRUE(text) << text.error();
  // Root GUIDs are fresh at every export; check their form, then compare the rest whole.
  const std::regex guid(
      R"("guid": "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  // Exactly three matches are expected, one for each root folder. The nodes' own GUIDs, such as
  // "guid-F", do not have this form, so they escape the masking and are compared literally below.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text->begin(), text->end(), guid), std::sregex_iterator()),
      3);
  const std::string masked = std::regex_replace(*text, guid, R"("guid": "G")");
  // This is 1800000000 in file form, the time the fixture's clock gives; the three root folders
  // take it as their dates. The ids in the expected text are counted by the export itself: the
  // roots take 1 to 3, and the nodes follow from 4 in tree order, whatever their ids in the store.
  const std::string now = "\"13444473600000000\"";
  const std::string expected = R"({
  "roots": {
    "bookmark_bar": {
      "children": [],
      "date_added": )" + now + R"(,
      "date_last_used": "0",
      "date_modified": )" + now +
                               R"(,
      "guid": "G",
      "id": "1",
      "name": "书签栏",
      "type": "folder"
    },
    "other": {
      "children": [
        {
          "children": [
            {
              "date_added": "9000000011644473600000000",
              "date_last_used": "0",
              "date_modified": "11644473605000000",
              "guid": "guid-B \"q\"",
              "id": "5",
              "name": "B \"q\"",
              "type": "url",
              "url": "https://a/?x=1&y"
            }
          ],
          "date_added": "13344473600000000",
          "date_last_used": "0",
          "date_modified": "13344473601000000",
          "guid": "guid-F",
          "id": "4",
          "name": "F",
          "tags": [
            "t"
          ],
          "type": "folder"
        },
        {
          "children": [],
          "date_added": "11644473601000000",
          "date_last_used": "0",
          "date_modified": "11644473602000000",
          "guid": "guid-Empty",
          "id": "6",
          "name": "Empty",
          "type": "folder"
        }
      ],
      "date_added": )" + now + R"(,
      "date_last_used": "0",
      "date_modified": )" + now +
                               R"(,
      "guid": "G",
      "id": "2",
      "name": "其他书签",
      "type": "folder"
    },
    "synced": {
      "children": [],
      "date_added": )" + now + R"(,
      "date_last_used": "0",
      "date_modified": )" + now +
                               R"(,
      "guid": "G",
      "id": "3",
      "name": "移动设备书签",
      "type": "folder"
    }
  },
  "version": 1
})";
  EXPECT_EQ(masked, expected);
}

TEST_F(BookmarkFilesTest, JsonImportReadsWhatItCanAndSkipsDuplicates) {
  // Dates of zero, below zero, with a fraction or not numeric fall back to the current time. A
  // missing modified date takes the added date, as on "blank". Among tags only the strings are
  // kept. A link without an address is skipped along with any children it has, and so is a root
  // entry without a folder type. Only the known root names are read, so "extra" adds nothing.
  const std::string file = R"({"roots": {
    "bookmark_bar": {"type": "folder", "name": "Bar", "children": [
      {"type": "url", "name": "d0", "url": "https://d/0", "date_added": "0"},
      {"type": "url", "name": "dneg", "url": "https://d/1", "date_added": -5},
      {"type": "url", "name": "dfrac", "url": "https://d/2", "date_added": 1.5},
      {"type": "url", "name": "dabc", "url": "https://d/3", "date_added": "abc"},
      {"type": "url", "name": "dplus", "url": "https://d/4", "date_added": "+13344473600000000",
       "date_modified": "13344473700000000", "tags": ["a", 5, "b"], "guid": "  kept  "},
      {"type": "url", "name": "dplus", "url": "https://d/4"},
      {"type": "url", "name": "blank", "url": "https://d/5", "guid": " ",
       "date_added": "13344473600000000"},
      {"type": "url", "name": "nourl", "children": [{"type": "url", "name": "x", "url": "https://x/"}]},
      {"type": "url", "name": "emptyurl", "url": ""}
    ]},
    "other": {"name": "NoType", "children": [{"type": "url", "name": "lost", "url": "https://l/"}]},
    "extra": {"type": "folder", "name": "ignored"}
  }, "version": 1})";
  auto added = import_text(file);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 7u);  // Bar and six bookmarks
  using V = std::vector<std::string>;
  EXPECT_EQ(tree(), (V{"0|Bar|||1800000000|1800000000", "1|d0|https://d/0||1800000000|1800000000",
                       "1|dneg|https://d/1||1800000000|1800000000",
                       "1|dfrac|https://d/2||1800000000|1800000000",
                       "1|dabc|https://d/3||1800000000|1800000000",
                       "1|dplus|https://d/4|a,b,|1700000000|1700000100",
                       "1|blank|https://d/5||1700000000|1700000000"}));
  // A given GUID is trimmed and kept, while a blank one is replaced by a fresh one of the usual 36
  // characters.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE guid='kept'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE title='blank' AND length(guid)=36"), 1);
  // The second run finds each node by its folder path, title and address and adds none. The
  // repeated "dplus" inside the file was left out by the same rule, although its other fields
  // differ.
  auto again = import_text(file);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);

  struct Refusal {
    const char* text;
    const char* error;  // empty: succeeds with 0
  };
  // A text without "roots" is refused with the message that it is not Chrome bookmark JSON,
  // whereas "roots" of the wrong kind passes and adds nothing. Broken JSON hands on the parser's
  // message with its position.
  const Refusal refusals[] = {{"[]", "不是 Chrome 书签 JSON"},
                              {"{}", "不是 Chrome 书签 JSON"},
                              {R"({"roots": 5})", ""},
                              {"{", "EOF while parsing an object at line 1 column 1"}};
  for (const auto& r : refusals) {
    auto out = store::import_json_file(*state_, r.text);
    if (*r.error) {
      ASSERT_FALSE(out) << r.text;
      EXPECT_EQ(out.error(), r.error);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, 0u);
    }
  }
}

TEST_F(BookmarkFilesTest, JsonRoundTripIntoAFreshStore) {
  const Id f = node(0, "F", "", 1700000000, 1700000001, {"t"});
  node(f, "B", "https://a/", 1700000002, 1700000003, {"x", "y"});
  auto text = store::export_json(*state_);
  ASSERT_TRUE(text);
  // The export puts the store's whole top level inside one of three root folders, so importing it
  // again does not meet the originals. Five nodes are new: the three roots, F and B.
  auto into_same = import_text(*text);
  ASSERT_TRUE(into_same);
  EXPECT_EQ(*into_same, 5u);  // under 其他书签 the path of F and B is a new one
  close_store();
  // The file can be removed only between closing and reopening. Opening then creates an empty
  // store, so all that the tree shows below came from the exported text.
  std::filesystem::remove(file());
  open_store();
  auto fresh = import_text(*text);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, 5u);
  using V = std::vector<std::string>;
  EXPECT_EQ(tree(), (V{"0|书签栏|||1800000000|1800000000", "0|其他书签|||1800000000|1800000000",
                       "1|F||t,|1700000000|1700000001", "2|B|https://a/|x,y,|1700000002|1700000003",
                       "0|移动设备书签|||1800000000|1800000000"}));
}

TEST_F(BookmarkFilesTest, HtmlExportLines) {
  auto empty = store::export_html(*state_);
  ASSERT_TRUE(empty);
  const std::string head =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<TITLE>书签</TITLE>\n<H1>书签</H1>\n<DL><p>\n";
  EXPECT_EQ(*empty, head + "</DL><p>\n");

  // The titles cover the characters that need care: "<", "&" and the double quotation mark are
  // escaped and the apostrophe is not. The title "&lt;" must come out as "&amp;lt;", or reading it
  // back would turn it into "<". Times are written as stored, even negative ones.
  const Id a = node(0, "A<&\"'", "", 1, 2, {"x", "y&"});
  node(a, "&lt;", "https://q/?a=1&b=2", -3, 4, {"t"});
  const Id e = node(0, "E", "", 5, 6);
  (void)e;
  auto text = store::export_html(*state_);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, head +
                       "    <DT><H3 ADD_DATE=\"1\" LAST_MODIFIED=\"2\" TAGS=\"x,y&amp;\">"
                       "A&lt;&amp;&quot;'</H3>\n"
                       "    <DL><p>\n"
                       "        <DT><A HREF=\"https://q/?a=1&amp;b=2\" ADD_DATE=\"-3\" "
                       "LAST_MODIFIED=\"4\" TAGS=\"t\">&amp;lt;</A>\n"
                       "    </DL><p>\n"
                       "    <DT><H3 ADD_DATE=\"5\" LAST_MODIFIED=\"6\">E</H3>\n"
                       "    <DL><p>\n"
                       "    </DL><p>\n"
                       "</DL><p>\n");
  // And it reads back into the same tree, adding nothing.
  auto again = import_text(*text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
}

TEST_F(BookmarkFilesTest, HtmlExportIconChoice) {
  struct Case {
    const char* icon;  // SQL of the icon column
    const char* type;
    const char* uri;
    const char* attribute;  // expected ICON value, empty for none
  };
  // Bytes with a type win over the address and become a data URI, even when the bytes are empty.
  // If either the bytes or the type is missing, the address is used, escaped for HTML. With
  // neither there is no ICON attribute at all.
  const Case cases[] = {{"x'414243'", "image/png", "https://i/", "data:image/png;base64,QUJD"},
                        {"x''", "image/png", "", "data:image/png;base64,"},
                        {"x'41'", "", "https://i/", "https://i/"},
                        {"x'41'", "", "", ""},
                        {"NULL", "image/png", "https://i/&", "https://i/&amp;"}};
  for (const auto& c : cases) {
    sql("DELETE FROM bookmarks; DELETE FROM bookmark_icons");
    sql(std::string("INSERT INTO bookmark_icons(icon_id, icon, icon_type, icon_uri, created_at) "
                    "VALUES (7, ") +
        c.icon + ", '" + c.type + "', '" + c.uri + "', 0)");
    const Id id = node(0, "b", "https://b/", 1, 1);
    sql("UPDATE bookmarks SET icon_id=7 WHERE id=" + std::to_string(id));
    auto text = store::export_html(*state_);
    ASSERT_TRUE(text) << text.error();
    // The expected text is tied to the attribute before it and to the closing bracket, so the last
    // part proves that no ICON attribute was written when none is wanted, not merely that no value
    // was found.
    const std::string want =
        *c.attribute ? std::string(" ICON=\"") + c.attribute + "\">" : std::string(">");
    EXPECT_NE(text->find("LAST_MODIFIED=\"1\"" + want), std::string::npos)
        << c.icon << " " << c.uri;
  }
}

TEST(BookmarkHtml, TextAndAttributeReaders) {
  namespace hie = html_import_export;
  struct Case {
    std::string_view in;
    std::string_view text;
  };
  // Tags go, then references are decoded once, then outer blanks are trimmed: "&amp;lt;" ends as
  // "&lt;" and not as "<". A stray ">" is dropped, leaving two blanks in "x  y". Number references
  // to zero, to surrogates or beyond the last code point stay as written, as do unknown names and
  // references without a semicolon.
  const Case texts[] = {
      {" a<b>c</b>d ", "acd"},
      {"x > y", "x  y"},
      {"&amp;lt; &lt;&gt;&quot;&nbsp;.", "&lt; <>\" ."},
      {"&#39;&#x27;&#20013;&#X4E2D;", "''中中"},
      {"&#0; &#xD800; &#x110000; &#12 &copy;", "&#0; &#xD800; &#x110000; &#12 &copy;"},
      {"open <never closed", "open"}};
  for (const auto& c : texts) EXPECT_EQ(hie::html_to_text(c.in), c.text) << c.in;

  const std::string_view tag = R"(<A XHREF="a" HREF="h&amp;&#39;" ADD_DATE="+5" LAST="x)";
  EXPECT_EQ(hie::attr_value(tag, "HREF"), "a");           // a name that merely ends in HREF counts
  EXPECT_EQ(hie::attr_value(tag, "LAST"), std::nullopt);  // no closing quotation mark
  EXPECT_EQ(hie::attr_value("<A href=\"x\">", "HREF"), std::nullopt);
  EXPECT_EQ(hie::attr_i64(tag, "ADD_DATE"), 5);
  EXPECT_EQ(hie::attr_i64(R"(A="-" B="9223372036854775808" C="-9223372036854775808" D="1e3")", "A"),
            std::nullopt);
  EXPECT_EQ(hie::attr_i64(R"(B="9223372036854775808")", "B"), std::nullopt);
  EXPECT_EQ(hie::attr_i64(R"(C="-9223372036854775808")", "C"),
            std::numeric_limits<std::int64_t>::min());
  // The reader only splits at commas and keeps blanks, empty pieces and repeats. Cleaning them up
  // is left to the step that builds the tags column.
  EXPECT_EQ(hie::attr_tags(R"(TAGS="a, b,,a")"), (std::vector<std::string>{"a", " b", "", "a"}));
  EXPECT_EQ(hie::attr_tags("X"), std::vector<std::string>{});
  // The key is the folder path and title joined by " > ", then a tab and the address. A folder has
  // no address, so its key ends with the tab and cannot equal that of a bookmark with the same
  // title.
  EXPECT_EQ(store::import_key("", "F", ""), "F\t");
  EXPECT_EQ(store::import_key("Daily > Work", "News", "A"), "Daily > Work > News\tA");
}

TEST_F(BookmarkFilesTest, HtmlReaderEdgeCases) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> tree;  // depth|title|url
  };
  const std::string dl = "<DL><p>\n";
  // The reader goes line by line and knows upper-case tags only, which is why a whole list on one
  // line adds nothing and a folder title split over two lines makes no folder. In the last case
  // import_key would spell the folder titled "A > B" just like B inside A, yet both must appear,
  // so the key's text alone cannot decide whether a folder is already there.
  const std::vector<Case> cases = {
      {"lower case imports nothing", "<dl><p>\n<dt><a href=\"https://x/\">x</a>\n</dl>", {}},
      {"one line imports nothing", "<DL><p><DT><A HREF=\"https://x/\">x</A></DL>", {}},
      {"no closing A gives an empty title",
       dl + "<DT><A HREF=\"https://x/\">x\n",
       {"0||https://x/"}},
      {"empty or missing HREF is ignored", dl + "<DT><A HREF=\"\">e</A>\n<DT><A>n</A>\n", {}},
      {"no end of the start tag is ignored", dl + "<DT><A HREF=\"https://x/\"\n", {}},
      {"javascript kept verbatim",
       dl + "<DT><A HREF=\"javascript:alert(1)\">j</A>\n",
       {"0|j|javascript:alert(1)"}},
      {"split folder line is no folder",
       dl + "<DT><H3>F\n</H3>\n<DT><A HREF=\"https://a/\">a</A>\n</DL><p>\n<DT><A "
            "HREF=\"https://b/\">b</A>\n",
       {"0|a|https://a/", "0|b|https://b/"}},
      {"same folder twice merges",
       dl + "<DT><H3>F</H3>\n<DL><p>\n<DT><A HREF=\"https://a/\">a</A>\n</DL><p>\n"
            "<DT><H3>F</H3>\n<DL><p>\n<DT><A HREF=\"https://a/\">a</A>\n<DT><A "
            "HREF=\"https://b/\">b</A>\n</DL><p>\n",
       {"0|F|", "1|a|https://a/", "1|b|https://b/"}},
      {"missing close keeps the folder, surplus closes never pop the root",
       dl + "<DT><H3>F</H3>\n<DL><p>\n<DT><A HREF=\"https://a/\">a</A>\n</DL>\n</DL>\n</DL>\n"
            "<DT><A HREF=\"https://b/\">b</A>\n",
       {"0|F|", "1|a|https://a/", "0|b|https://b/"}},
      {"CRLF lines and references",
       dl + "<DT><A HREF=\"https://a/?x=1&amp;y=2\" ADD_DATE=\"7\">It&#39;s &lt;b&gt;</A>\r\n",
       {"0|It's <b>|https://a/?x=1&y=2"}},
      {"a title holding the separator is no nested path",
       dl + "<DT><H3>A &gt; B</H3>\n<DL><p>\n<DT><A HREF=\"https://a/\">a</A>\n</DL><p>\n"
            "<DT><H3>A</H3>\n<DL><p>\n<DT><H3>B</H3>\n<DL><p>\n<DT><A HREF=\"https://a/\">a</A>\n",
       {"0|A > B|", "1|a|https://a/", "0|A|", "1|B|", "2|a|https://a/"}},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM bookmarks");
    auto n = import_text(c.file);
    ASSERT_TRUE(n) << c.name << ": " << n.error();
    EXPECT_EQ(shapes(), c.tree) << c.name;
    // The number returned counts nodes really added, so it must equal the size of the tree; a
    // folder met twice counts once.
    EXPECT_EQ(*n, c.tree.size()) << c.name;
  }
}

TEST_F(BookmarkFilesTest, HtmlReaderTimesTagsAndIcons) {
  // The HTML route uses the same rule for dates as the JSON route: zero, negative or unreadable
  // means the current time. A good modified date is kept even when the added date was replaced, so
  // "a" ends with 9 beside 1800000000. A missing modified date copies the added one, giving the
  // folder 10 twice.
  const std::string file =
      "<DL><p>\n"
      "<DT><H3 ADD_DATE=\"10\" TAGS=\"f\">F</H3>\n<DL><p>\n"
      "<DT><A HREF=\"https://a/\" ADD_DATE=\"0\" LAST_MODIFIED=\"9\" TAGS=\"b, a,,b\" "
      "ICON=\"data:image/png;base64,QUJD\">a</A>\n"
      "<DT><A HREF=\"https://b/\" ADD_DATE=\"-1\" ICON=\"https://icon/\">b</A>\n"
      "<DT><A HREF=\"https://c/\" ADD_DATE=\"x\" LAST_MODIFIED=\"20\">c</A>\n"
      "</DL><p>\n";
  auto n = import_text(file);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);
  using V = std::vector<std::string>;
  EXPECT_EQ(tree(), (V{"0|F||f,|10|10", "1|a|https://a/|b,a,|1800000000|9",
                       "1|b|https://b/||1800000000|1800000000", "1|c|https://c/||1800000000|20"}));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM bookmark_icons WHERE icon=x'414243' AND icon_type='image/png'"),
      1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM bookmark_icons WHERE icon IS NULL AND icon_uri='https://icon/'"),
      1);
}

TEST_F(BookmarkFilesTest, HtmlDepthIsCappedAndLongTitlesStayLinear) {
  // Of 300 nested folders the first 256 are kept, and what lies deeper goes into the last kept
  // one, so "deep" stands at depth 256. The closing lines of the dropped folders must still be
  // counted, or they would close kept folders too early. "top" at depth 0 shows that the count
  // comes out even.
  std::string deep = "<DL><p>\n";
  for (int i = 0; i < 300; ++i) deep += "<DT><H3>d" + std::to_string(i) + "</H3>\n<DL><p>\n";
  deep += "<DT><A HREF=\"https://deep/\">deep</A>\n";
  for (int i = 0; i < 300; ++i) deep += "</DL><p>\n";
  deep += "<DT><A HREF=\"https://top/\">top</A>\n</DL><p>\n";
  auto n = import_text(deep);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 256u + 2u);
  const auto lines = tree();
  ASSERT_EQ(lines.size(), 258u);
  EXPECT_TRUE(lines[256].starts_with("256|deep|https://deep/|")) << lines[256];
  EXPECT_EQ(lines.back().substr(0, 16), "0|top|https://to");

  sql("DELETE FROM bookmarks");
  // The title is 2 MiB long and 5000 links lie below it. Writing the full path into the key of
  // every link would copy about 10 GB, so the path has to be held once and shared. The second
  // import covers the same cost when looking for duplicates.
  const std::string title(2 << 20, 'T');
  std::string wide = "<DL><p>\n<DT><H3>" + title + "</H3>\n<DL><p>\n";
  for (int i = 0; i < 5000; ++i)
    wide += "<DT><A HREF=\"https://w/" + std::to_string(i) + "\">w</A>\n";
  wide += "</DL><p>\n</DL><p>\n";
  auto w = import_text(wide);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, 5001u);
  auto again = import_text(wide);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
}

// The format is chosen from the first character that is not a blank, not from a file name. An
// empty text counts as HTML with no entries and succeeds with 0. Calling the JSON reader directly
// skips this choice, so HTML given to it is an error.
TEST_F(BookmarkFilesTest, FormatDetection) {
  const std::string json = R"({"roots": {"other": {"type": "folder", "name": "J"}}})";
  auto as_json = import_text(" \n\t" + json);
  ASSERT_TRUE(as_json) << as_json.error();
  EXPECT_EQ(*as_json, 1u);
  // A byte-order mark is no white space: the text goes to the HTML reader and adds nothing.
  auto with_bom = import_text("\xEF\xBB\xBF" + json);
  ASSERT_TRUE(with_bom) << with_bom.error();
  EXPECT_EQ(*with_bom, 0u);
  auto empty = import_text("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  auto html_as_json = store::import_json_file(*state_, "<DL><p>");
  EXPECT_FALSE(html_as_json);
}

// An import that fails halfway keeps the nodes already added, unlike a move or a delete, which
// undo everything. The reader stops at the refused node, so "c" is not reached. The count of 2 at
// the end is "a" from the first run and "c" from the second.
TEST_F(BookmarkFilesTest, FailedInsertKeepsWhatCameBefore) {
  sql("CREATE TRIGGER no_b BEFORE INSERT ON bookmarks WHEN NEW.title='b' "
      "BEGIN SELECT RAISE(ABORT, 'refused b'); END");
  auto n = import_text(
      "<DL><p>\n<DT><A HREF=\"https://a/\">a</A>\n<DT><A HREF=\"https://b/\">b</A>\n"
      "<DT><A HREF=\"https://c/\">c</A>\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "refused b");
  EXPECT_EQ(tree(), std::vector<std::string>{"0|a|https://a/||1800000000|1800000000"});
  // No transaction is left open behind the failure.
  EXPECT_TRUE(import_text("<DL><p>\n<DT><A HREF=\"https://c/\">c</A>\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks"), 2);
}

// ---- Deep trees and other exporters' files ------------------------------------------------------

class BookmarkDeepTreeTest : public BookmarkFilesTest {
 protected:
  // A chain of `depth` folders made by SQL, as the sqlite3 tool would, with a bookmark at its foot.
  void chain(int depth) {
    // The rows take the fixed ids 1 to depth, each pointing at the id before it, so the first
    // hangs on the root id 0. The table must be emptied first, or a second chain in the same test
    // would meet those ids again.
    sql("DELETE FROM bookmarks");
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(depth) +
        ") INSERT INTO bookmarks(id, parent_id, guid, title, url, order_pos, created_at, "
        "updated_at) SELECT i, i - 1, 'g' || i, 'f' || i, '', 0, 1, 1 FROM n");
    sql("INSERT INTO bookmarks(parent_id, guid, title, url, created_at, updated_at) VALUES (" +
        std::to_string(depth) + ", 'leaf', 'leaf', 'https://leaf.test/', 1, 1)");
  }
};

TEST_F(BookmarkDeepTreeTest, DeepChainsExportThroughBothRoutes) {
  // The sizes go far beyond what a recursive export could count on from its stack. With four
  // blanks more per level and no limit, the opening lines alone of 100000 folders would take about
  // 20 GB, while the bound below allows 60 MB.
  for (const int depth : {8000, 10000, 100000}) {
    chain(depth);
    auto html = store::export_html(*state_);
    ASSERT_TRUE(html) << depth << ": " << html.error();
    EXPECT_NE(html->find("https://leaf.test/"), std::string::npos) << depth;
    auto json = store::export_json(*state_);
    ASSERT_TRUE(json) << depth << ": " << json.error();
    EXPECT_NE(json->find("\"name\": \"f" + std::to_string(depth) + "\""), std::string::npos);
    // Indentation stops growing, so the text grows with the tree, not with its depth squared.
    EXPECT_LT(html->size(), static_cast<std::size_t>(depth) * 600) << depth;
    EXPECT_LT(json->size(), static_cast<std::size_t>(depth) * 3000) << depth;
  }
}

TEST_F(BookmarkDeepTreeTest, JsonExportsOfDeepTreesImportBack) {
  struct Case {
    int depth;
    std::uint64_t created;  // the three roots, the folders kept and the bookmark
  };
  // Every case expects its depth plus four. At 256 the exported root folder adds one more level
  // above the chain, and still no folder may be lost. The reader therefore has to accept JSON
  // nested much deeper than the folders themselves, since each level adds an object and an array.
  const Case cases[] = {{60, 64}, {62, 66}, {100, 104}, {256, 260}};
  for (const auto& c : cases) {
    chain(c.depth);
    auto json = store::export_json(*state_);
    ASSERT_TRUE(json) << c.depth << ": " << json.error();
    sql("DELETE FROM bookmarks");
    auto n = store::import_json_file(*state_, *json);
    ASSERT_TRUE(n) << c.depth << ": " << n.error();
    EXPECT_EQ(*n, c.created) << c.depth;
    EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE url='https://leaf.test/'"), 1) << c.depth;
  }
}

TEST_F(BookmarkDeepTreeTest, ShallowExportsKeepTheirLayout) {
  const Id f = node(0, "F", "", 1, 2, {"t"});
  node(f, "a", "https://a/", 3, 4);
  auto html = store::export_html(*state_);
  ASSERT_TRUE(html) << html.error();
  EXPECT_NE(
      html->find("    <DT><H3 ADD_DATE=\"1\" LAST_MODIFIED=\"2\" TAGS=\"t\">F</H3>\n"
                 "    <DL><p>\n"
                 "        <DT><A HREF=\"https://a/\" ADD_DATE=\"3\" LAST_MODIFIED=\"4\">a</A>\n"
                 "    </DL><p>\n"),
      std::string::npos)
      << *html;
  auto json = store::export_json(*state_);
  ASSERT_TRUE(json) << json.error();
  auto parsed = json::parse(*json);
  ASSERT_TRUE(parsed) << parsed.error();
  // The text is the pretty form of its own value: same keys, order and indentation.
  EXPECT_EQ(json::to_string(*parsed, json::Layout::Pretty), *json);
  // These pointers lead into the parsed value, which has to stay alive while they are used. The
  // ids 4 and 5 follow the three root folders, as in the full comparison of the export.
  const json::Value* other = parsed->find("roots")->find("other");
  const auto& folder = other->find("children")->as_array().at(0);
  EXPECT_EQ(folder.find("id")->as_string(), "4");
  EXPECT_EQ(folder.find("children")->as_array().at(0).find("id")->as_string(), "5");
  EXPECT_EQ(folder.find("tags")->as_array().at(0).as_string(), "t");
}

TEST_F(BookmarkFilesTest, HtmlFromOtherExporters) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> tree;  // depth|title|url
  };
  const std::string dl = "<DL><p>\n";
  // A folder line may open its list on the same line, and even close it there, and the depth must
  // follow: "out" lands at the root both times. A "<" starts a tag only when something like a tag
  // name follows, so "<3" and "< x >" stay in the title. A ">" within quotation marks belongs to
  // the value, otherwise the address would be cut off at "<b>".
  const std::vector<Case> cases = {
      {"a folder line opening its own list",
       dl + "<DT><H3 ADD_DATE=\"1\">Bar</H3><DL><p>\n<DT><A HREF=\"https://in/\">in</A>\n"
            "</DL><p>\n<DT><A HREF=\"https://out/\">out</A>\n</DL><p>\n",
       {"0|Bar|", "1|in|https://in/", "0|out|https://out/"}},
      {"an empty folder on one line",
       dl + "<DT><H3>E</H3><DL><p></DL><p>\n<DT><A HREF=\"https://out/\">out</A>\n",
       {"0|E|", "0|out|https://out/"}},
      {"a < that opens no tag is text",
       dl + "<DT><A HREF=\"https://c/\"><详解>C语言 & <3</A>\n<DT><H3>< x ></H3>\n",
       {"0|<详解>C语言 & <3|https://c/", "0|< x >|"}},
      {"a > inside a quoted value ends no tag",
       dl + "<DT><A HREF=\"data:text/html,<b>x</b>\" ADD_DATE=\"1\">data</A>\n",
       {"0|data|data:text/html,<b>x</b>"}},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM bookmarks");
    auto n = import_text(c.file);
    ASSERT_TRUE(n) << c.name << ": " << n.error();
    EXPECT_EQ(shapes(), c.tree) << c.name;
  }
}

TEST_F(BookmarkFilesTest, BothRoutesTrimTitlesAlike) {
  // Both the folder and the link have padded names. They are stored trimmed, and the folder's name
  // is part of the path that later imports compare, so both have to be trimmed alike for the
  // repeated imports below to add nothing.
  const std::string json = R"({"roots": {"other": {"type": "folder", "name": " O ", "children": [)"
                           R"({"type": "url", "name": "  padded  ", "url": "https://p/"}]}}})";
  auto first = import_text(json);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bookmarks WHERE title='padded'"), 1);
  // A stored title with outer blanks (an older import, the sqlite3 tool) still meets itself.
  sql("UPDATE bookmarks SET title=' padded ' WHERE url='https://p/'");
  auto html = store::export_html(*state_);
  ASSERT_TRUE(html) << html.error();
  auto again = import_text(*html);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  auto json_again = import_text(json);
  ASSERT_TRUE(json_again) << json_again.error();
  EXPECT_EQ(*json_again, 0u);
}

}  // namespace
}  // namespace kes::mod_bookmarks
