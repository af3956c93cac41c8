/*
 * Checks the history store on a real SQLite file, above all that its search index and its
 * per-character counts give the same answers as a plain LIKE statement. HistoryTest supplies the
 * two halves of that comparison: insert writes through the store, and like_truth asks the same
 * file over a separate connection without the index. Tests open the store, write rows through the
 * store, another connection or the sqlite3 tool, and compare ids and totals. Expected ids rely on
 * a fresh file numbering its rows from 1 in insertion order. The remaining tests cover clamps,
 * query plans, deletions, reopening and error texts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mod_history/history_state.h"
#include "mod_history/search_index.h"
#include "mod_history/store.h"
#include "support/file_helpers.h"
#include "support/query_plan.h"
#include "support/store_fixture.h"
#include "util/unicode.h"

namespace kes::mod_history {
namespace {

using store::Filter;
using Ids = std::vector<std::int64_t>;

// Up to `max_pieces` pieces drawn at random, joined.
std::string random_text(std::mt19937& random, const std::vector<std::string>& pieces,
                        int max_pieces) {
  std::string out;
  // The count runs from 0 to max_pieces inclusive, so empty urls and titles come up too. Using the
  // raw mt19937 output instead of a std distribution makes the text depend on the seed alone and
  // not on the standard library.
  const int n = static_cast<int>(random() % static_cast<unsigned>(max_pieces + 1));
  for (int i = 0; i < n; ++i) out += pieces[random() % pieces.size()];
  return out;
}

// A visit to insert. It carries no id because SQLite assigns that, so tests derive ids from the
// order of the rows.
struct Row {
  std::string url;
  std::string title;
  std::int64_t created_at;
};

// The history store's file and its place in the state; the tests open it themselves, some after
// writing the file another way.
struct HistoryFile {
  static constexpr std::string_view kFolder = "kes-history";
  static constexpr std::string_view kFile = "history.db";
  static constexpr bool kOpenAtStart = false;
  static Result<db::Connection> open_file(const std::filesystem::path& file) {
    return store::open_file(file);
  }
  static Guarded<std::optional<db::Connection>>& slot(HistoryState& state) {
    return state.history_db;
  }
};

class HistoryTest : public test::StoreFixture<HistoryState, HistoryFile> {
 protected:
  // One transaction for the lot: a commit per row would make the larger fixtures slow.
  void insert(const std::vector<Row>& rows) {
    // The guarded lock is taken for one statement and let go again, as insert_visit below reaches
    // the connection through the state by itself. The transaction belongs to the connection, so it
    // stays open between these calls.
    auto run = [&](std::string_view sql) {
      ASSERT_TRUE(state_->history_db.with(
          [&](std::optional<db::Connection>& conn) { ASSERT_TRUE(conn->execute(sql)); }));
    };
    run("BEGIN");
    for (const auto& r : rows) {
      ASSERT_TRUE(store::insert_visit(*state_, r.url, r.title, "user", r.created_at));
    }
    run("COMMIT");
  }

  // Keeps the order of the entries, so comparing the result checks sorting as well as membership.
  static Ids ids_of(const std::vector<records::HistoryEntry>& entries) {
    Ids ids;
    for (const auto& e : entries) ids.push_back(e.id);
    return ids;
  }

  // The plain statement the index must agree with.
  Ids like_truth(std::string_view keyword) {
    // A connection of its own sees committed rows only and shares nothing with the store's query
    // code except like_pattern, so an error in the index cannot hide in the expected result.
    auto plain = db::Connection::open(file());
    EXPECT_TRUE(plain);
    // ?1 stands for both columns, so one bound pattern serves both. The ORDER BY has to be the
    // store's own, newest first and then higher id first, because callers compare the lists
    // element by element.
    auto stmt = plain->prepare(
        "SELECT id FROM history WHERE url LIKE ?1 ESCAPE '\\' OR title LIKE ?1 ESCAPE '\\' "
        "ORDER BY created_at DESC, id DESC");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_all({store::like_pattern(keyword)}));
    Ids ids;
    while (*stmt->step() == db::Statement::Step::Row) ids.push_back(stmt->raw_int(0));
    return ids;
  }

  // The count of every one-character keyword that the character counts answer (and two they
  // do not) is the plain statement's.
  void expect_letter_counts() {
    for (const std::string keyword : {"t", "E", "x", "1", "8", "q", "/", "历"}) {
      // One row per page is enough here: total counts the matches whatever the limit is.
      auto page = store::query(*state_, {std::nullopt, std::nullopt, keyword}, 1, std::nullopt);
      ASSERT_TRUE(page) << page.error();
      EXPECT_EQ(page->total, static_cast<std::int64_t>(like_truth(keyword).size())) << keyword;
    }
  }
};

// ---- the filter clause ----

TEST(HistoryFilterClause, ConditionsInOrderWithTheirValues) {
  const std::string keyword_condition = "(url LIKE ? ESCAPE '\\' OR title LIKE ? ESCAPE '\\')";
  const struct {
    Filter filter;
    std::string text;
    std::vector<db::Param> values;
  } cases[] = {
      {{}, "", {}},
      {{1000, std::nullopt, std::nullopt}, "WHERE created_at >= ?", {std::int64_t{1000}}},
      {{std::nullopt, 2000, std::nullopt}, "WHERE created_at < ?", {std::int64_t{2000}}},
      {{1, 2, "a_%\\"},
       "WHERE created_at >= ? AND created_at < ? AND " + keyword_condition,
       {std::int64_t{1}, std::int64_t{2}, std::string("%a\\_\\%\\\\%"),
        std::string("%a\\_\\%\\\\%")}},
      // Unicode white space at both ends goes; inside it stays.
      {{std::nullopt, std::nullopt, "\u3000\t a b\u00a0\n"},
       "WHERE " + keyword_condition,
       {std::string("%a b%"), std::string("%a b%")}},
      {{std::nullopt, std::nullopt, " \u3000\u2003\t"}, "", {}},
      {{std::nullopt, std::nullopt, ""}, "", {}},
  };
  for (const auto& c : cases) {
    // The text is compared exactly, spacing included. The time values come before the patterns
    // because the placeholders are positional.
    auto clause = store::filter_clause(c.filter);
    EXPECT_EQ(clause.text, c.text);
    EXPECT_EQ(clause.values, c.values) << c.text;
  }
}

// ---- queries over a small fixture ----

class HistoryQueryTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    open_store();
    // The numbers at the right are the ids that the tables below refer to, so a row put in the
    // middle shifts the later ones. Rows 1 to 10 share their second in pairs, which makes the
    // order by id visible. Several rows are decoys: 2 would match "50%" if the percent sign were a
    // wildcard, and 4 would match "a_c" if the underscore were one.
    insert({
        {"https://a.test/50%25", "50% off", 1000},        // 1
        {"https://a.test/500", "500 items", 1000},        // 2: same second as 1
        {"https://b.test/a_c", "a_c", 1500},              // 3
        {"https://b.test/abc", "ABC", 1500},              // 4
        {"file:///C:\\x", "C:\\x drive", 2000},           // 5
        {"https://c.test/ x", " leading", 2000},          // 6
        {"https://d.test/%C3%89", "École", 2500},         // 7
        {"https://d.test/e", "école", 2500},              // 8
        {"https://e.test/ideo", "全角\u3000空格", 3000},  // 9
        {"https://f.test/zh", "历史记录", 3000},          // 10
        {"https://f.test/other", "历代", 3500},           // 11
    });
  }
};

TEST_F(HistoryQueryTest, QueryTable) {
  const std::optional<std::int64_t> none;
  // total counts the matches before limit and offset apply. In "all parts", the range 1000 to 3000
  // holds rows 1 to 8, row 5 has no "test" in it, so 7 match; skipping 8 and taking two gives 7
  // and 6. For "ÉCOLE" only the ASCII letters fold, so É finds row 7 and not the é of row 8.
  const struct {
    const char* name;
    Filter filter;
    std::optional<std::int64_t> limit, offset;
    std::int64_t total;
    Ids ids;
  } cases[] = {
      {"everything, newest first, higher id first in a second",
       {},
       none,
       none,
       11,
       {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"percent is literal", {none, none, "50%"}, none, none, 1, {1}},
      {"underscore is literal", {none, none, "a_c"}, none, none, 1, {3}},
      {"backslash is literal", {none, none, "C:\\"}, none, none, 1, {5}},
      {"ASCII letters fold", {none, none, "abc"}, none, none, 1, {4}},
      {"other letters keep case", {none, none, "é"}, none, none, 1, {8}},
      {"other letters keep case (capital)", {none, none, "ÉCOLE"}, none, none, 1, {7}},
      {"keyword trimmed", {none, none, " x"}, none, none, 2, {6, 5}},
      {"ideographic spaces trimmed", {none, none, "\u3000空格\u3000"}, none, none, 1, {9}},
      {"blank keyword filters nothing", {none, none, " \u3000\t"}, none, none, 11, {}},
      {"two-character word", {none, none, "历史"}, none, none, 1, {10}},
      {"one-character word", {none, none, "历"}, none, none, 2, {11, 10}},
      {"no such text", {none, none, "zzz"}, none, none, 0, {}},
      {"from inclusive, to exclusive", {1000, 2000, std::nullopt}, none, none, 4, {4, 3, 2, 1}},
      {"from after to", {2000, 1000, std::nullopt}, none, none, 0, {}},
      {"all parts, limit and offset", {1000, 3000, "TEST"}, 2, 1, 7, {7, 6}},
      {"limit 0 gives one", {}, 0, none, 11, {11}},
      {"negative limit gives one", {}, -3, none, 11, {11}},
      {"negative offset is 0", {}, 2, -5, 11, {11, 10}},
      {"offset past the end", {}, none, 100, 11, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store::query(*state_, c.filter, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, c.total);
    // This case leaves its ids empty in the table and is judged by the number of rows instead.
    if (std::string(c.name) == "blank keyword filters nothing") {
      EXPECT_EQ(page->items.size(), 11u);
    } else {
      EXPECT_EQ(ids_of(page->items), c.ids);
    }
  }
}

// Unlike query, search does not trim: " x" finds only row 6 here, while the same keyword finds
// rows 6 and 5 in QueryTable.
TEST_F(HistoryQueryTest, SearchKeepsTheKeywordAsGiven) {
  const struct {
    std::string keyword;
    Ids ids;
  } cases[] = {
      {" x", {6}},  // only the text with that blank
      {"\u3000空格\u3000", {}},
      {"\u3000空格", {9}},
      {"50%", {1}},
      {"a_c", {3}},
      {"历史", {10}},
      {"", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    auto found = store::search(*state_, c.keyword, std::nullopt, std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(ids_of(*found), c.ids) << c.keyword;
  }
  auto limited = store::search(*state_, "test", 2, 1);
  ASSERT_TRUE(limited);
  // Row 11 is the newest match and is skipped by the offset of 1, leaving 10 and 9 for the limit
  // of 2.
  EXPECT_EQ(ids_of(*limited), (Ids{10, 9}));
}

TEST_F(HistoryQueryTest, ListingsAndTheirClamps) {
  auto recent = store::list(*state_);
  ASSERT_TRUE(recent);
  // The fixture has 11 rows, so 10 shows the cap of list and not the size of the table; row 1 is
  // the one left out.
  EXPECT_EQ(recent->size(), 10u);
  EXPECT_EQ(recent->front().id, 11);
  auto page = store::list_page(*state_, 3, 2);
  ASSERT_TRUE(page);
  // Offset 2 skips 11 and 10.
  EXPECT_EQ(ids_of(*page), (Ids{9, 8, 7}));
  EXPECT_EQ(page->front().title, "全角\u3000空格");
  EXPECT_EQ(page->front().kind, "user");
  EXPECT_EQ(page->front().created_at, 3000);
  auto query = store::query(*state_, {}, 3, 2);
  ASSERT_TRUE(query);
  // query without a filter and list_page must agree on the same limit and offset.
  EXPECT_EQ(ids_of(query->items), ids_of(*page));
}

TEST_F(HistoryQueryTest, PageClampsAtFiveThousand) {
  // 5100 rows lie just above the cap of 5000, and at second 5000 they are newer than the whole
  // fixture. Only they contain "many", so the totals below are not mixed with fixture rows.
  std::vector<Row> rows(5100, Row{"https://many.test/", "", 5000});
  ASSERT_TRUE(state_->history_db.with([&](std::optional<db::Connection>& conn) {
    ASSERT_TRUE(conn->execute("BEGIN"));
    for (const auto& r : rows) {
      ASSERT_TRUE(conn->run("INSERT INTO history(url,title,kind,created_at) VALUES(?,?,?,?)",
                            {r.url, r.title, std::string("user"), r.created_at}));
    }
    ASSERT_TRUE(conn->execute("COMMIT"));
  }));
  EXPECT_EQ(store::list_page(*state_, 10000, std::nullopt)->size(), 5000u);
  // Without a limit a page holds 500 rows, which is a default apart from the cap.
  EXPECT_EQ(store::list_page(*state_, std::nullopt, std::nullopt)->size(), 500u);
  auto found = store::search(*state_, "many", 10000, std::nullopt);
  EXPECT_EQ(found->size(), 5000u);
  auto page = store::query(*state_, {std::nullopt, std::nullopt, "many"}, 10000, std::nullopt);
  // The cap applies to the items alone; the total still reports all 5100 matches.
  EXPECT_EQ(page->total, 5100);
  EXPECT_EQ(page->items.size(), 5000u);
}

TEST_F(HistoryQueryTest, TitleUpdateTouchesOnlyTheNewestRowOfTheUrl) {
  insert({{"https://t.test/", "old", 4000}, {"https://t.test/", "old", 4000}});  // 12, 13
  ASSERT_TRUE(store::update_title(*state_, "https://t.test/", "new"));
  // An unknown url is a success that changes nothing, so a caller need not check first whether the
  // visit was recorded.
  ASSERT_TRUE(store::update_title(*state_, "https://unknown.test/", "x"));
  auto rows = store::search(*state_, "t.test", std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 13);  // the tie of the second goes to the higher id
  EXPECT_EQ((*rows)[0].title, "new");
  EXPECT_EQ((*rows)[1].title, "old");
  // The index follows the new title.
  EXPECT_EQ(ids_of(*store::search(*state_, "NEW", std::nullopt, std::nullopt)), (Ids{13}));
}

// ---- the index against the plain statement ----

TEST_F(HistoryTest, IndexAgreesWithThePlainStatement) {
  open_store();
  // The pieces are picked to collide with some syntax: LIKE's wildcards and escape character, the
  // quotes, and FTS5 query words and operators such as OR, NEAR, * and ^. Letters come in both
  // cases, within ASCII and beyond it, since LIKE folds only the former.
  const std::vector<std::string> pieces = {"a",      "A",  "é",  "É",  "_",    "%",  "\\", " ",
                                           "\u3000", "历", "史", "\"", "'",    "ab", "B",  "xyz",
                                           "\x01",   "*",  "-",  "OR", "NEAR", ":",  "^",  "."};
  // A fixed seed, so a failing keyword fails again on the next run.
  std::mt19937 random(7);
  auto text = [&](int max_pieces) { return random_text(random, pieces, max_pieces); };
  std::vector<Row> rows;
  // 400 rows over 37 seconds put about eleven rows in each second, so a wrong order among ties
  // would show in many results.
  for (int i = 0; i < 400; ++i) rows.push_back({text(8), text(5), 100 + i % 37});
  insert(rows);

  std::vector<std::string> keywords = pieces;
  for (int i = 0; i < 60; ++i) keywords.push_back(text(4));
  // Added by hand so that adjoining pieces, escaped wildcards and blanks at the ends are tried
  // whatever the random draw brings.
  keywords.insert(keywords.end(), {"aa", "ab", "AB", "历史", "史a", "a a", "é_", "%a", "\\_",
                                   "OR a", "\"a\"", " ", "\u3000a"});
  for (const auto& keyword : keywords) {
    SCOPED_TRACE("keyword [" + keyword + "]");
    const Ids truth = like_truth(keyword);
    // The limit is above the 400 rows, so the whole result is compared and not just its first
    // page.
    auto found = store::search(*state_, keyword, 5000, std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(ids_of(*found), truth);

    // search takes the keyword as given while query trims it, so the two need separate
    // expectations. A keyword of nothing but white space trims to empty and then matches all rows.
    const std::string trimmed(kes::trim_white_space(keyword));
    const Ids trimmed_truth = trimmed.empty() ? like_truth("") : like_truth(trimmed);
    auto page = store::query(*state_, {std::nullopt, std::nullopt, keyword}, 5000, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, static_cast<std::int64_t>(trimmed_truth.size()));
    EXPECT_EQ(ids_of(page->items), trimmed_truth);
  }
}

// A page is walked in the newest rows first and taken from the older rows after; wherever the
// window ends (ties of one second across it included), pages and counts are the plain ones.
TEST_F(HistoryTest, PagesAgreeWithThePlainStatementWhereverTheWalkWindowEnds) {
  open_store();
  const std::vector<std::string> pieces = {"a", "B", "历", "史", "xyz", "q", "_", "%", " "};
  std::mt19937 random(11);
  auto text = [&](int max_pieces) { return random_text(random, pieces, max_pieces); };
  std::vector<Row> rows;
  // Multiplying by 7 before the remainder keeps time order apart from id order: i = 5 gives second
  // 135 and i = 6 gives 101, so the later row is the older one. About seven rows share each of the
  // 41 seconds, which lets the window end inside a tie.
  for (int i = 0; i < 300; ++i) rows.push_back({text(6), text(4), 100 + (i * 7) % 41});
  // A rare keyword only in the oldest rows: the second step must find it among them.
  rows.push_back({"https://rare.test/zqzq", "", 1});
  insert(rows);
  // The walk window is set without reference to any state and would carry over into later tests.
  // Restoring it in a destructor also covers the early return of a failed ASSERT.
  struct Restore {
    ~Restore() { search_index::set_walk_window(4000, 20); }
  } restore;
  // Frequent, rare and absent keywords together reach pages filled from the newest rows alone,
  // pages completed from older rows, and pages that stay short or empty.
  const std::vector<std::string> keywords = {"a",    "b", "历史", "xyz",          "qa",
                                             "zqzq", "_", "%a",   "nothing-here", "Bxyz"};
  const struct { std::int64_t limit, offset; } windows[] = {{5, 0}, {5, 3}, {50, 10}, {1, 0}};
  // 1 and 3 are smaller than some of the pages asked for, and 4000 is more than the 301 rows of
  // the table.
  for (std::int64_t walk : {1, 3, 40, 4000}) {
    search_index::set_walk_window(walk, 1);
    for (const auto& keyword : keywords) {
      const Ids truth = like_truth(keyword);
      for (const auto& w : windows) {
        SCOPED_TRACE("walk " + std::to_string(walk) + " keyword [" + keyword + "] limit " +
                     std::to_string(w.limit) + " offset " + std::to_string(w.offset));
        // Both ends are held to the number of matches, as an iterator past the end would be
        // invalid. With 4 matches, limit 5 and offset 3 give the slice from 3 to 4, one id; offset
        // 10 gives 4 to 4, an empty slice.
        const auto from = std::min<std::size_t>(truth.size(), w.offset);
        const auto to = std::min<std::size_t>(truth.size(), w.offset + w.limit);
        const Ids slice(truth.begin() + from, truth.begin() + to);
        auto found = store::search(*state_, keyword, w.limit, w.offset);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(ids_of(*found), slice);
        auto page = store::query(*state_, {std::nullopt, std::nullopt, keyword}, w.limit, w.offset);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->total, static_cast<std::int64_t>(truth.size()));
        EXPECT_EQ(ids_of(page->items), slice);
        // A time range narrows the walk and the count alike.
        auto ranged = store::query(*state_, {110, 130, keyword}, w.limit, w.offset);
        ASSERT_TRUE(ranged) << ranged.error();
        // The expected ids for the range are the overlap of two lists: the rows of that range,
        // fetched without a keyword, and the keyword's matches. Seconds 110 to 129 count, as the
        // upper end is exclusive.
        auto plain = store::query(*state_, {110, 130, std::nullopt}, 5000, std::nullopt);
        Ids ranged_truth;
        // The matches form the outer loop so that the overlap keeps their newest-first order.
        for (std::int64_t id : truth) {
          for (const auto& e : plain->items) {
            if (e.id == id) ranged_truth.push_back(id);
          }
        }
        EXPECT_EQ(ranged->total, static_cast<std::int64_t>(ranged_truth.size()));
        const auto rfrom = std::min<std::size_t>(ranged_truth.size(), w.offset);
        const auto rto = std::min<std::size_t>(ranged_truth.size(), w.offset + w.limit);
        EXPECT_EQ(ids_of(ranged->items),
                  Ids(ranged_truth.begin() + rfrom, ranged_truth.begin() + rto));
      }
    }
  }
}

// One-letter counts in a time range add the counted buckets inside it to the rows of its partial
// buckets; wherever the range's ends fall (on a bucket's edge, next to it, before zero, within
// one bucket), and after writes that move rows between buckets, the count is the plain one.
TEST_F(HistoryTest, OneLetterCountsInATimeRangeAreThePlainCounts) {
  open_store();
  // Derived from the index's own shift, so the edges tested below move along if the bucket size
  // changes.
  constexpr std::int64_t kBucket = std::int64_t{1} << search_index::kCharBucketShift;
  const std::vector<std::string> pieces = {"a", "B", "x", "1", "_", "历", "Q", " ", "é"};
  std::mt19937 random(5);
  auto text = [&](int max_pieces) { return random_text(random, pieces, max_pieces); };
  std::vector<Row> rows;
  // About eleven buckets, three of them before zero, a few rows on each bucket's first second.
  for (int i = 0; i < 600; ++i) {
    // Every 50th row falls exactly on a bucket's edge: i = 0 gives -3 buckets, i = 150 gives
    // second 0 and i = 550 gives 8 buckets. The rest advance by a 55th of a bucket per row.
    const std::int64_t at =
        i % 50 == 0 ? (i / 50 - 3) * kBucket : -3 * kBucket + i * (kBucket / 55);
    rows.push_back({text(5), text(4), at});
  }
  insert(rows);
  auto plain_total = [&](std::string_view keyword, std::optional<std::int64_t> from,
                         std::optional<std::int64_t> to) {
    // Counts by reading the rows over a separate connection, so the buckets have no part in the
    // expected number.
    auto plain = db::Connection::open(file());
    EXPECT_TRUE(plain);
    // An absent end is bound as NULL and widened by coalesce to the limits of a 64-bit integer.
    // The lowest one is written as a subtraction because its digits without the sign do not fit
    // such an integer.
    auto n = db::query_row(
        *plain,
        "SELECT COUNT(*) FROM history WHERE (url LIKE ?1 ESCAPE '\\' OR title LIKE ?1 ESCAPE "
        "'\\') AND created_at >= coalesce(?2, -9223372036854775807 - 1) AND created_at < "
        "coalesce(?3, 9223372036854775807)",
        {store::like_pattern(keyword), from ? db::Param(*from) : db::Param(nullptr),
         to ? db::Param(*to) : db::Param(nullptr)},
        [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    EXPECT_TRUE(n);
    // No count can be -1, so a failed statement cannot pass for a matching total.
    return n ? *n : -1;
  };
  using Range = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  // The ranges around 1 and 4 buckets come in three forms: exactly on the edges, one second wider
  // at both ends, and one second narrower, so a partial bucket holds a single second or lacks just
  // one. The start near the maximum matters because the next bucket edge above it is 2 to the
  // 63rd, which does not fit the type.
  const std::vector<Range> ranges = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {std::nullopt, 2 * kBucket},
      {kBucket, 4 * kBucket},
      {kBucket - 1, 4 * kBucket + 1},
      {kBucket + 1, 4 * kBucket - 1},
      {-2 * kBucket - 7, 5 * kBucket + 9},
      {-3 * kBucket, -kBucket},
      {3 * kBucket + 5, 3 * kBucket + 900},  // within one bucket
      {2 * kBucket, 2 * kBucket},            // empty
      {5 * kBucket, 2 * kBucket},            // backwards
      {std::numeric_limits<std::int64_t>::max() - 3, std::nullopt},
  };
  auto expect_all = [&](const std::string& when) {
    // Upper and lower case are swapped against the stored pieces for b, X and q, so the counts
    // have to fold ASCII letters.
    for (const char* keyword : {"a", "b", "X", "1", "q", "_", "历"}) {
      for (const auto& [from, to] : ranges) {
        SCOPED_TRACE(when + " [" + std::string(keyword) + "] " +
                     (from ? std::to_string(*from) : "-") + ".." +
                     (to ? std::to_string(*to) : "-"));
        auto page = store::query(*state_, {from, to, keyword}, 1, std::nullopt);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->total, plain_total(keyword, from, to));
      }
    }
  };
  expect_all("as inserted");
  // Three kinds of write overlap by id: multiples of 3 change their time, multiples of 7 change
  // both texts, and multiples of 5 are deleted. Id 21 gets a new time and new texts, and id 105
  // goes through all three, so old counts must be taken out under the values a row had just before
  // each write.
  ASSERT_TRUE(state_->history_db.with([&](std::optional<db::Connection>& conn) {
    ASSERT_TRUE(
        conn->execute("UPDATE history SET created_at = created_at + 3 * 65536 WHERE id % 3 = 0;"
                      "UPDATE history SET title = 'a', url = 'x' WHERE id % 7 = 0;"
                      "DELETE FROM history WHERE id % 5 = 0;"));
  }));
  expect_all("after writes");
}

// The page statements keep their plans on any SQLite: the created_at index walked newest first
// with no sort (a page stops the walk), or the index's candidates looked up by rowid.
TEST_F(HistoryTest, PageStatementsWalkTheirIndexAndStopAtThePage) {
  open_store();
  const std::string columns = "id, url, title, kind, created_at";
  const std::string like = "(url LIKE ? ESCAPE '\\' OR title LIKE ? ESCAPE '\\')";
  // The index only proposes candidates; the statements below still test LIKE on them, which is why
  // this condition is joined with the one above.
  const std::string candidates = "id IN (SELECT rowid FROM history_fts WHERE history_fts MATCH ?)";
  const std::string walk = "USING INDEX idx_history_created_at";
  const std::string sort = "TEMP B-TREE";
  // Each case lists plan fragments to find and then fragments that must be absent. The blank at
  // the end of "SCAN history " matters: without it the ban would also hit the wanted "SCAN
  // history_fts VIRTUAL TABLE". NOT INDEXED in the last case rules out the created_at index but
  // still permits the lookup by rowid.
  const std::vector<test::PlanCase> cases = {
      {"newest page",
       search_index::newest_sql(columns, "") + " OFFSET ?",
       {"SCAN history " + walk},
       {sort}},
      {"keyword page in the window",
       search_index::newest_sql(columns, "WHERE created_at >= ? AND " + like),
       {"SEARCH history " + walk + " (created_at>?)"},
       {sort}},
      {"keyword page in a time range",
       search_index::newest_sql(columns, "WHERE created_at >= ? AND created_at < ? AND " + like),
       {"SEARCH history " + walk + " (created_at>? AND created_at<?)"},
       {sort}},
      {"walk on below the window",
       search_index::newest_sql(columns, "WHERE created_at < ? AND " + like),
       {"SEARCH history " + walk + " (created_at<?)"},
       {sort}},
      {"window's end",
       search_index::cutoff_sql(""),
       {"SCAN history USING COVERING INDEX idx_history_created_at"},
       {sort}},
      {"rows walked",
       search_index::walked_sql("WHERE created_at >= ?"),
       {"SEARCH history USING COVERING INDEX idx_history_created_at (created_at>?)"},
       {sort}},
      {"candidates' page",
       search_index::candidates_sql(columns,
                                    "WHERE " + candidates + " AND created_at < ? AND " + like),
       {"SEARCH history USING INTEGER PRIMARY KEY (rowid=?)", "SCAN history_fts VIRTUAL TABLE"},
       {"SCAN history "}},
      {"one character's count",
       search_index::char_count_sql(),
       {"SEARCH history_char_buckets USING PRIMARY KEY (ch=? AND bucket>? AND bucket<?)"},
       {}},
      {"one character's partial bucket",
       search_index::walked_sql("WHERE created_at >= ? AND created_at < ? AND " + like),
       {"SEARCH history " + walk + " (created_at>? AND created_at<?)"},
       {}},
      {"candidates' count",
       "SELECT COUNT(*) FROM history NOT INDEXED WHERE " + candidates + " AND " + like,
       {"SEARCH history USING INTEGER PRIMARY KEY (rowid=?)"},
       {"SCAN history "}},
  };
  ASSERT_TRUE(state_->history_db.with(
      [&](std::optional<db::Connection>& conn) { test::expect_plans(*conn, cases); }));
}

// FTS5 strings end at U+0000; a keyword holding one is answered as the plain statement answers.
TEST_F(HistoryTest, KeywordsHoldingNulAnswerAsThePlainStatement) {
  open_store();
  using namespace std::string_literals;
  // The s suffix is essential: it makes a std::string of the full length, whereas a plain literal
  // would be cut at its first U+0000.
  insert({{"https://abc.test/"s, "abc\0def"s, 1},
          {"https://x.test/"s, "\0\0\0"s, 2},
          {"https://abcdef.test/"s, "", 3}});
  // U+0000 stands in the middle, at the end, at the start and alone, as each position leaves a
  // different part of the keyword before it.
  for (const std::string keyword : {"abc\0def"s, "\0\0\0"s, "ab\0"s, "abc\0"s, "\0abc"s}) {
    // The trace gives the length because printing the keyword itself could be cut short or
    // unreadable.
    SCOPED_TRACE("keyword of " + std::to_string(keyword.size()) + " bytes");
    const Ids truth = like_truth(keyword);
    auto found = store::search(*state_, keyword, 50, std::nullopt);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(ids_of(*found), truth);
    auto page = store::query(*state_, {std::nullopt, std::nullopt, keyword}, 50, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids_of(page->items), truth);
  }
  auto deleted = store::delete_query(*state_, {std::nullopt, std::nullopt, "abc\0def"s});
  ASSERT_TRUE(deleted) << deleted.error();
}

// narrow has three outcomes besides an error: a condition on candidate ids, the condition "0" when
// no term fits, and no value when the caller has to scan. The test meets each of them and ends by
// checking that the scan still finds everything.
TEST_F(HistoryTest, ShortKeywordsUseTheTermListUntilItGrowsTooLong) {
  open_store();
  insert({{"https://one.test/历史", "", 1}});
  // narrow works on the connection, so it runs inside the lock; store::search goes through the
  // state and is called after the block.
  ASSERT_TRUE(state_->history_db.with([](std::optional<db::Connection>& conn) {
    auto narrowing = search_index::narrow(*conn, "历史");
    ASSERT_TRUE(narrowing) << narrowing.error();
    ASSERT_TRUE(narrowing->has_value());
    EXPECT_EQ((*narrowing)->condition.substr(0, 6), "id IN ");
    auto nothing = search_index::narrow(*conn, "qq");
    ASSERT_TRUE(nothing->has_value());
    // As an SQL condition "0" is false for each row, so a keyword known to be absent yields an
    // empty result without comparing texts.
    EXPECT_EQ((*nothing)->condition, "0");
    // Every character after "s" starts another term: past the limit the plain scan runs.
    ASSERT_TRUE(conn->execute("BEGIN"));
    // The urls run from "s!" at i = 0 to "sf" at i = 69.
    for (int i = 0; i < 70; ++i) {
      std::string url = "s";
      url.push_back(static_cast<char>('!' + i));
      ASSERT_TRUE(conn->run("INSERT INTO history(url,created_at) VALUES(?,1)", {url}));
    }
    ASSERT_TRUE(conn->execute("COMMIT"));
    EXPECT_FALSE(search_index::narrow(*conn, "s")->has_value());
    // An empty keyword gives the index nothing to look up, so it too goes without narrowing.
    EXPECT_FALSE(search_index::narrow(*conn, "")->has_value());
  }));
  // The 70 short urls plus the first row, whose "https" and "test" contain an s.
  EXPECT_EQ(store::search(*state_, "s", 5000, std::nullopt)->size(), 71u);
}

// The other connection runs none of the store's code, so the index and the character counts can
// only stay right through the triggers kept in the file. Inserts, changes of title, url and id,
// and a delete are tried in turn.
TEST_F(HistoryTest, WritesOfAnotherConnectionKeepTheIndexRight) {
  open_store();
  insert({{"https://kept.test/", "kept", 1}});
  auto other = db::Connection::open(file());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute(
      "INSERT INTO history(url,title,created_at) VALUES('https://x.test/','Plain Insert',2),"
      "('https://y.test/','gone soon',3)"));
  EXPECT_EQ(ids_of(*store::search(*state_, "plain insert", 50, std::nullopt)), (Ids{2}));
  ASSERT_TRUE(other->execute("UPDATE history SET title='Retitled' WHERE id=2"));
  // The old title must stop matching as well; an update that only added the new text would still
  // find "plain".
  EXPECT_TRUE(store::search(*state_, "plain", 50, std::nullopt)->empty());
  EXPECT_EQ(ids_of(*store::search(*state_, "retitled", 50, std::nullopt)), (Ids{2}));
  ASSERT_TRUE(other->execute("UPDATE history SET url='https://moved.test/' WHERE id=3"));
  EXPECT_EQ(ids_of(*store::search(*state_, "moved", 50, std::nullopt)), (Ids{3}));
  EXPECT_TRUE(store::search(*state_, "y.test", 50, std::nullopt)->empty());
  // Changing the id moves the row to another rowid, so the index entry has to leave 3 and reappear
  // under 30.
  ASSERT_TRUE(other->execute("UPDATE history SET id=30 WHERE id=3"));
  EXPECT_EQ(ids_of(*store::search(*state_, "gone", 50, std::nullopt)), (Ids{30}));
  expect_letter_counts();
  ASSERT_TRUE(other->execute("DELETE FROM history WHERE id=30"));
  EXPECT_TRUE(store::search(*state_, "gone", 50, std::nullopt)->empty());
  expect_letter_counts();
  // Rows 1 and 2 are left, both with "test" in their url.
  EXPECT_EQ(store::query(*state_, {std::nullopt, std::nullopt, "test"}, 50, std::nullopt)->total,
            2);
}

// A page's statements share one read transaction; a page that fails part way (a keyword longer
// than LIKE accepts) ends it too, so other writers and the next page are not held up.
TEST_F(HistoryTest, AFailedPageLeavesTheFileFreeForWriters) {
  open_store();
  insert({{"https://kept.test/", "kept", 1}});
  // SQLite's LIKE refuses patterns above 50,000 bytes by default, so this keyword makes the
  // statement fail while it runs.
  const std::string too_long(60'000, 'k');
  EXPECT_FALSE(store::search(*state_, too_long, 50, std::nullopt));
  EXPECT_FALSE(store::query(*state_, {std::nullopt, std::nullopt, too_long}, 50, std::nullopt));
  auto other = db::Connection::open(file());
  ASSERT_TRUE(other);
  // This write is the actual check: it has to commit although the store's connection is still open
  // after its two failed pages.
  ASSERT_TRUE(other->execute(
      "INSERT INTO history(url,title,created_at) VALUES('https://x.test/','kept too',2)"));
  EXPECT_EQ(ids_of(*store::search(*state_, "kept", 50, std::nullopt)), (Ids{2, 1}));
  EXPECT_EQ(store::query(*state_, {std::nullopt, std::nullopt, "kept"}, 50, std::nullopt)->total,
            2);
}

// Debian's sqlite3 tool (3.40) must still be able to write the file, triggers and all.
TEST_F(HistoryTest, TheSqliteToolWritesThroughTheIndex) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 tool";
  open_store();
  close_store();
  // The path stands in single quotes for the shell and the statements in double quotes, because
  // the SQL itself needs single quotes for its strings.
  const std::string command =
      "sqlite3 '" + file().string() +
      "' \"INSERT INTO history(url,title,kind,created_at) VALUES ('https://cli.test/','By Tool',"
      "'user',5); UPDATE history SET title='Tool Title' WHERE id=1;\"";
  // The file has no rows before this, so the inserted row gets id 1 and the UPDATE in the same
  // command can name it.
  ASSERT_EQ(std::system(command.c_str()), 0);
  open_store();
  EXPECT_EQ(ids_of(*store::search(*state_, "tool title", 50, std::nullopt)), (Ids{1}));
  expect_letter_counts();
  // The title given at insertion was replaced, so its words must have left the index.
  EXPECT_TRUE(store::search(*state_, "by tool", 50, std::nullopt)->empty());
}

TEST_F(HistoryTest, AFileWithoutTheIndexGainsItOnOpen) {
  {
    // The block closes this connection before the store opens the file. The table is made without
    // index or triggers, and its rows exist before either does.
    auto plain = db::Connection::open(file());
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->execute(
        "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, title "
        "TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'user', created_at INTEGER NOT "
        "NULL);"
        "INSERT INTO history(url,title,created_at) VALUES('https://old.test/','Older Build',1),"
        "('https://two.test/','历史',2);"));
  }
  open_store();
  auto names = db::Connection::open(file());
  // Ten names are asked for, so 10 means none is missing.
  auto count = db::query_row(
      *names,
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('history_fts','history_fts_ai',"
      "'history_fts_ad','history_fts_au','idx_history_created_at','idx_history_url',"
      "'history_char_buckets','history_char_buckets_ai','history_char_buckets_ad',"
      "'history_char_buckets_au')",
      {}, [](const db::Statement& row) { return row.get<std::int64_t>(0); });
  EXPECT_EQ(*count, 10);
  // Triggers act only on later writes; these two rows are counted and found only if opening the
  // file also fills the index from what is already there.
  expect_letter_counts();
  EXPECT_EQ(ids_of(*store::search(*state_, "older", 50, std::nullopt)), (Ids{1}));
  EXPECT_EQ(ids_of(*store::search(*state_, "历史", 50, std::nullopt)), (Ids{2}));
}

// The character counts made at open (of a file whose counts are missing) are LIKE's verdicts
// for values another program can leave: either case, a text cut short by U+0000 (LIKE reads up
// to it), characters beyond ASCII, numbers.
TEST_F(HistoryTest, CountsMadeAtOpenAreLikesOwnForOddValues) {
  // Opening and closing once creates the full set of tables and triggers, which the next block
  // then partly removes.
  open_store();
  close_store();
  {
    auto other = db::Connection::open(file());
    ASSERT_TRUE(other);
    // The triggers have to go along with the table: they hang on history, so dropping the counts
    // alone would leave them behind and make the INSERT fail on the missing table.
    ASSERT_TRUE(other->execute(
        "DROP TRIGGER history_char_buckets_ai; DROP TRIGGER history_char_buckets_ad; "
        "DROP TRIGGER history_char_buckets_au; DROP TABLE history_char_buckets;"
        "INSERT INTO history(url, title, created_at) VALUES "
        "('HTTPS://UPPER.TEST/', 'Mixed Case', 1), (CAST(X'61620078797A' AS TEXT), '', 2),"
        "('Ünïcödé', 'é', 70000), (CAST(X'005A' AS TEXT), 'Q', 200000), (12345, 6.5, 200001),"
        "('', '', 300000);"));
  }
  // The counts table is gone, so this open has to compute the counts from the rows.
  open_store();
  // The keyword 5 occurs in both the url 12345 and the title 6.5 of one row, which must count
  // once, as the plain statement does.
  for (const std::string keyword :
       {"h", "T", "x", "y", "z", "a", "b", "k", "1", "5", "6", "q", "é", "."}) {
    auto page = store::query(*state_, {std::nullopt, std::nullopt, keyword}, 1, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, static_cast<std::int64_t>(like_truth(keyword).size())) << keyword;
  }
}

TEST_F(HistoryTest, ReopenKeepsRowsAndIdsGrowAfterClear) {
  open_store();
  insert({{"https://a.test/", "A", 1}, {"https://b.test/", "B", 2}});
  close_store();
  open_store();
  EXPECT_EQ(ids_of(*store::list(*state_)), (Ids{2, 1}));
  EXPECT_EQ(ids_of(*store::search(*state_, "b.test", 50, std::nullopt)), (Ids{2}));
  // Without a bound, clear removes all rows and returns how many there were.
  EXPECT_EQ(*store::clear(*state_, std::nullopt), 2);
  EXPECT_TRUE(store::search(*state_, "test", 50, std::nullopt)->empty());
  insert({{"https://c.test/", "C", 3}});
  // The new row gets 3 and not 1: ids of deleted rows are not handed out again, so an id kept
  // elsewhere cannot come to mean another visit.
  EXPECT_EQ(ids_of(*store::list(*state_)), (Ids{3}));
  EXPECT_EQ(ids_of(*store::search(*state_, "c.test", 50, std::nullopt)), (Ids{3}));
}

// ---- deletions ----

class HistoryDeleteTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    open_store();
    for (int i = 1; i <= 10; ++i) {
      // Row i has second 100 * i and host site(i % 3), so site1 holds 1, 4, 7 and 10, and ids can
      // be worked out from times.
      insert({{"https://site" + std::to_string(i % 3) + ".test/" + std::to_string(i),
               "page " + std::to_string(i), 100 * i}});
    }
  }
  std::int64_t total() { return store::query(*state_, {}, 1, 0)->total; }
};

TEST_F(HistoryDeleteTest, CountsOfEachDeletion) {
  // The result counts rows removed and not ids given: 5 is listed twice but goes once, and 99 does
  // not exist.
  EXPECT_EQ(*store::delete_many(*state_, {5, 5, 99}), 1);
  // An empty list deletes nothing, in contrast to delete_query with an empty filter and clear
  // without a bound, which delete everything.
  EXPECT_EQ(*store::delete_many(*state_, {}), 0);
  EXPECT_TRUE(store::delete_one(*state_, 5));  // already gone: still a success
  EXPECT_EQ(total(), 9);
  // Rows at exactly `before` stay.
  EXPECT_EQ(*store::clear(*state_, 300), 2);
  // 0 is an ordinary bound with no rows before it; only nullopt means no bound.
  EXPECT_EQ(*store::clear(*state_, 0), 0);
  // Of the ten rows, id 5 went first and then 1 and 2, leaving 7.
  EXPECT_EQ(total(), 7);
  // Row 3 lies at exactly 300 and is now the oldest, so it ends the list.
  EXPECT_EQ(ids_of(*store::list(*state_)).back(), 3);
}

TEST_F(HistoryDeleteTest, DeleteQueryRemovesWhatQueryCounts) {
  // The blanks around the host check that deletion trims as query does; untrimmed, the keyword
  // would match no row. Of site1's rows, 1 lies before 200 and 10 lies after 900, which leaves 7
  // and 4.
  const Filter filter{200, 900, " site1.test "};
  const auto expected = store::query(*state_, filter, 50, 0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(ids_of(expected->items), (Ids{7, 4}));
  // Both operations have to read the filter alike, or a user would delete other rows than the ones
  // shown.
  EXPECT_EQ(*store::delete_query(*state_, filter), expected->total);
  EXPECT_EQ(store::query(*state_, filter, 50, 0)->total, 0);
  EXPECT_EQ(total(), 10 - expected->total);
}

TEST_F(HistoryDeleteTest, DeletingMostRowsLeavesTheIndexRight) {
  // Most rows at once (the index is refilled), then a few (row by row).
  EXPECT_EQ(*store::clear(*state_, 900), 8);
  // The deleted rows are looked up by title and by url, so leftovers of either column would be
  // noticed.
  for (const auto* gone : {"page 4", "page 5", "site2.test/8"}) {
    EXPECT_TRUE(store::search(*state_, gone, 50, std::nullopt)->empty()) << gone;
  }
  // Row 9 lies at exactly 900 and therefore survives the clear.
  EXPECT_EQ(ids_of(*store::search(*state_, "page", 50, std::nullopt)), (Ids{10, 9}));
  expect_letter_counts();
  EXPECT_EQ(*store::delete_many(*state_, {9, 10}), 2);
  expect_letter_counts();
  EXPECT_TRUE(store::search(*state_, "page", 50, std::nullopt)->empty());
  insert({{"https://new.test/", "page new", 2000}});
  // This row is written after the index was refilled and then emptied, so finding it shows that
  // the triggers still work.
  EXPECT_EQ(ids_of(*store::search(*state_, "page", 50, std::nullopt)), (Ids{11}));
  EXPECT_EQ(*store::delete_query(*state_, {}), 1);
  EXPECT_EQ(total(), 0);
  expect_letter_counts();
}

TEST_F(HistoryDeleteTest, TooManyIdsFailWithoutDeleting) {
  // All 40,000 entries name the existing row 1, so an unchanged total proves that nothing was
  // deleted. Repeated ids are bound one by one, which is how a list naming a single row can exceed
  // the limit on variables.
  std::vector<std::int64_t> ids(40000, 1);
  auto r = store::delete_many(*state_, ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too many SQL variables");
  EXPECT_EQ(total(), 10);
}

// ---- the access rule ----

TEST_F(HistoryTest, EveryOperationAnswersTheStoreState) {
  // Calls the operations in a fixed order and notes "ok" or the error text of each. The arguments
  // are chosen so that an open store accepts them all, even when the row they name is absent.
  auto texts_of_all = [&] {
    std::vector<std::string> texts;
    auto add = [&](const auto& r) { texts.push_back(r ? "ok" : r.error()); };
    add(store::list(*state_));
    add(store::list_page(*state_, 1, 0));
    add(store::search(*state_, "a", 1, 0));
    add(store::update_title(*state_, "u", "t"));
    add(store::insert_visit(*state_, "u", "", "user", 1));
    add(store::query(*state_, {}, 1, 0));
    add(store::clear(*state_, std::nullopt));
    add(store::delete_one(*state_, 1));
    // Even with nothing to delete, the state of the store must be reported instead of an early
    // success.
    add(store::delete_many(*state_, {}));
    add(store::delete_query(*state_, {}));
    return texts;
  };
  EXPECT_EQ(texts_of_all(), std::vector<std::string>(10, "历史数据库未初始化"));
  open_store();
  EXPECT_EQ(texts_of_all(), std::vector<std::string>(10, "ok"));
  // Throwing while the lock is held marks the data as poisoned when the lock is released during
  // unwinding. From then on the operations must refuse, although the connection itself was not
  // touched.
  try {
    auto held = state_->history_db.lock();
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(texts_of_all(),
            std::vector<std::string>(10, "poisoned lock: another task failed inside"));
}

TEST_F(HistoryTest, OpenFailuresNameTheirStep) {
  { std::ofstream(file()) << "not a database, just some text that is long enough to be read"; }
  // SQLite reads a file's header only when the first statement runs, so text in place of a
  // database passes the opening and fails at creating the tables. A missing folder fails at the
  // opening itself, hence the two different prefixes.
  auto broken = store::open_file(file());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "初始化历史表失败: file is not a database");
  // open_file does not create missing parent folders; the caller has to provide them.
  auto missing = store::open_file(dir_ / "no-such-folder" / "history.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "打开历史数据库失败: unable to open database file");
}

}  // namespace
}  // namespace kes::mod_history
