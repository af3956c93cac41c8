/*
 * Follows the download list through its life: a start puts an item in front, an end report marks
 * it and a clear empties the list, with the changes written to downloads.json and sent to windows
 * as events. Loading is checked against damaged and oversized files. The fixture joins a
 * TableState, whose window table the test fills, with a shell that supplies popups and a record of
 * emitted events. Progress counts are kept by engine id apart from the list, and a watcher begun
 * by on_started turns them into events until the item ends or the list is cleared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "json/json.h"
#include "mod_downloads/downloads_state.h"
#include "mod_downloads/progress.h"
#include "mod_downloads/store.h"
#include "platform/headless/headless_shell.h"
#include "runtime/runtime.h"
#include "support/downloads_fixture.h"
#include "util/guarded.h"

namespace kes::mod_downloads {
namespace {

using records::DownloadItem;
using namespace std::chrono_literals;

using test::Emitted;

// Success, size and interrupted stay unset, which is what marks an item as running. The shared
// default address lets tests put several downloads of one address in the list.
DownloadItem item(std::string id, std::string url = "http://x.test/a.zip") {
  DownloadItem d;
  d.id = std::move(id);
  d.url = std::move(url);
  d.filename = "a.zip";
  d.destination = "/tmp/a.zip";
  d.created_at = 1700000000;
  d.win_id = "win-1";
  return d;
}

// The download store's part of the state over a window table that the test fills.
struct TableState : DownloadsState {
  Guarded<std::vector<std::string>> labels;
  std::vector<std::string> window_labels() override {
    // Copies the table under its lock and lets go before returning, so the caller can walk the
    // labels and send events without holding it.
    return *labels.with([](std::vector<std::string>& l) { return l; });
  }
};

class DownloadsTest : public test::DownloadsFixture<TableState> {
 protected:
  // Gives a copy, not a view: later store calls do not change it, so tests fetch the list again
  // after each step.
  std::vector<DownloadItem> items() { return *store::list(state_); }

  // Appends, and the order counts: events reach windows in the order of this table.
  void add_window_entry(const std::string& label) {
    (void)state_.labels.with([&](std::vector<std::string>& l) { l.push_back(label); });
  }
};

// ---- downloads.json ----------------------------------------------------------------------------

TEST_F(DownloadsTest, FileBytesAreSortedPrettyAndWithoutFinalLineBreak) {
  ASSERT_TRUE(store::save(state_, {}));
  EXPECT_EQ(read(file()), "{\n  \"items\": []\n}");

  // The four items cover the states the file can tell apart: running has a null success, completed
  // and failed have true and false, and interrupted has a null success with interrupted set to
  // true.
  DownloadItem running = item("r");
  DownloadItem completed = item("c");
  completed.success = true;
  completed.size = 1024;
  completed.filename = "报告.pdf";
  completed.destination = "C:\\Users\\u\\下载\\报告.pdf";
  DownloadItem failed = item("f");
  failed.success = false;
  failed.win_id.reset();
  DownloadItem interrupted = item("i");
  interrupted.interrupted = true;
  ASSERT_TRUE(store::save(state_, {running, completed, failed, interrupted}));
  // Spells out one item by hand instead of calling the serializer, so a change in key order,
  // indent or null handling shows up. Keys are alphabetical and unset fields are written as null.
  // Arguments are raw JSON: callers bring the quotes of win and the doubled backslashes of dest
  // themselves.
  auto entry = [](std::string_view id, std::string_view dest, std::string_view name,
                  std::string_view interrupted_v, std::string_view size, std::string_view success,
                  std::string_view win) {
    return "    {\n      \"created_at\": 1700000000,\n      \"destination\": \"" +
           std::string(dest) + "\",\n      \"filename\": \"" + std::string(name) +
           "\",\n      \"id\": \"" + std::string(id) +
           "\",\n      \"interrupted\": " + std::string(interrupted_v) +
           ",\n      \"size\": " + std::string(size) +
           ",\n      \"success\": " + std::string(success) +
           ",\n      \"url\": \"http://x.test/a.zip\",\n      \"win_id\": " + std::string(win) +
           "\n    }";
  };
  const std::string expected =
      "{\n  \"items\": [\n" +
      entry("r", "/tmp/a.zip", "a.zip", "null", "null", "null", "\"win-1\"") + ",\n" +
      entry("c", "C:\\\\Users\\\\u\\\\下载\\\\报告.pdf", "报告.pdf", "null", "1024", "true",
            "\"win-1\"") +
      ",\n" + entry("f", "/tmp/a.zip", "a.zip", "null", "null", "false", "null") + ",\n" +
      entry("i", "/tmp/a.zip", "a.zip", "true", "null", "null", "\"win-1\"") + "\n  ]\n}";
  EXPECT_EQ(read(file()), expected);
}

// The two flags exclude each other; with both false the file must keep its exact bytes.
struct LoadCase {
  std::string name;
  std::string text;
  std::size_t count;  // items loaded
  bool rewritten;     // the file was rewritten (interrupted items)
  bool set_aside;     // the file went to downloads.json.bad
};

TEST_F(DownloadsTest, LoadTable) {
  // A null success with no interrupted mark means the download was still running when the file was
  // written, so loading has to mark it and save again.
  const std::string running =
      R"({"items":[{"id":"11111111-1111-4111-8111-111111111111","url":"http://x.test/a.zip","filename":"a.zip","destination":"/tmp/a.zip","success":null,"created_at":1700000000}]})";
  // Also holds a negative created_at and an unknown key. Both are accepted, and as nothing needs
  // marking, the file with its extra key is left alone.
  const std::string ended =
      R"({"items":[{"id":"a","url":"u","filename":"f","destination":"d","success":true,"size":3,"created_at":1},{"id":"b","url":"u","filename":"f","destination":"d","success":false,"created_at":-5,"extra":1}]})";
  // An item may also be an array of its nine fields in record order: id, url, filename,
  // destination, success, size, created_at, interrupted, win_id. The eight-element case below
  // lacks win_id and is refused, although an object may leave that key out.
  const std::string positional = R"({"items":[["i","u","f","d",true,12,1,null,"w"]]})";
  const std::vector<LoadCase> cases = {
      {"running item", running, 1, true, false},
      {"only ended items", ended, 2, false, false},
      {"positional item", positional, 1, false, false},
      {"item without created_at", R"({"items":[{"id":"x"}]})", 0, false, true},
      {"eight-element array", R"({"items":[["i","u","f","d",true,12,1,null]]})", 0, false, true},
      {"size -1",
       R"({"items":[{"id":"a","url":"u","filename":"f","destination":"d","size":-1,"created_at":1}]})",
       0, false, true},
      {"created_at 1.5",
       R"({"items":[{"id":"a","url":"u","filename":"f","destination":"d","created_at":1.5}]})", 0,
       false, true},
      {"byte-order mark", "\xEF\xBB\xBF" + ended, 0, false, true},
      {"not JSON", "{items", 0, false, true},
      {"no items", R"({"list":[]})", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so the previous case's bad file has to go before this one is
    // judged.
    std::filesystem::remove(bad_file());
    write(file(), c.text);
    auto loaded = store::load(state_);
    EXPECT_EQ(loaded.size(), c.count);
    if (c.set_aside) {
      EXPECT_FALSE(std::filesystem::exists(file()));
      // The refused file is moved, not rewritten: its text survives byte for byte, including a
      // byte-order mark.
      EXPECT_EQ(read(bad_file()), c.text);
    } else if (c.rewritten) {
      // Comparing with the returned list proves that the interrupted mark reached both memory and
      // disk.
      EXPECT_EQ(read(file()), records::download_list_file_text(loaded));
    } else {
      EXPECT_EQ(read(file()), c.text);
    }
  }
}

TEST_F(DownloadsTest, LoadMarksRunningItemsInterrupted) {
  write(
      file(),
      R"({"items":[{"id":"11111111-1111-4111-8111-111111111111","url":"http://x.test/a.zip","filename":"a.zip","destination":"/tmp/a.zip","success":null,"created_at":1700000000}]})");
  auto loaded = store::load(state_);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].interrupted, true);
  // json::write keeps the record's own field order, with id first, while the file text sorts its
  // keys. The win_id missing from the input comes out as null.
  EXPECT_EQ(
      json::write(loaded),
      R"([{"id":"11111111-1111-4111-8111-111111111111","url":"http://x.test/a.zip","filename":"a.zip","destination":"/tmp/a.zip","success":null,"size":null,"created_at":1700000000,"interrupted":true,"win_id":null}])");
}

// A missing file is an ordinary first start: the list is empty, and neither load nor init_list
// creates anything on disk.
TEST_F(DownloadsTest, MissingFileLoadsEmptyAndWritesNothing) {
  EXPECT_TRUE(store::load(state_).empty());
  ASSERT_TRUE(store::init_list(state_));
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(bad_file()));
}

// Just one bad file is kept, the latest. Setting a file aside leaves no downloads.json until the
// next change, here a clear, writes one, and that write leaves the bad file alone.
TEST_F(DownloadsTest, BadFileReplacesOlderBadFileAndNextChangeWritesAnew) {
  write(bad_file(), "older");
  write(file(), R"({"items":[{"id":"x"}]})");
  ASSERT_TRUE(store::init_list(state_));
  EXPECT_EQ(read(bad_file()), R"({"items":[{"id":"x"}]})");
  ASSERT_TRUE(store::clear(state_));
  EXPECT_EQ(read(file()), "{\n  \"items\": []\n}");
  EXPECT_EQ(read(bad_file()), R"({"items":[{"id":"x"}]})");
}

// ---- The list ----------------------------------------------------------------------------------

TEST_F(DownloadsTest, StartsPutNewestFirstAndTheFiveHundredFirstDropsTheOldest) {
  // d0 to d500 are 501 starts. Each goes to the front, so the 501st pushes d0 off the end and
  // leaves d500 to d1.
  for (int i = 0; i < 501; ++i)
    store::on_started(state_, item("d" + std::to_string(i)), "win-1", std::nullopt);
  auto list = items();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, "d500");
  EXPECT_EQ(list.back().id, "d1");
  // The limit holds for the file as well, not just for the list in memory.
  auto saved = records::read_download_list_file(read(file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 500u);
}

TEST_F(DownloadsTest, FinishByEngineIdNeverSwapsTwoDownloadsOfOneAddress) {
  // A real file of five bytes, because the size of a finished item is taken from its destination
  // on disk; it shows up as 5 below.
  const std::string dest = (root_ / "older.bin").string();
  write(dest, "12345");
  DownloadItem older = item("older");
  older.destination = dest;
  store::on_started(state_, older, "win-1", 7);
  store::on_started(state_, item("newer"), "win-1", 8);
  // Engine id 7 belongs to the older item. Matching by address would have picked the newer one,
  // which stands first in the list.
  store::on_finished(state_, older.url, true, "win-1", 7);
  auto list = items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "newer");
  EXPECT_FALSE(list[0].success.has_value());
  EXPECT_EQ(list[1].success, true);
  EXPECT_EQ(list[1].size, 5u);

  // An id the list never saw changes nothing.
  store::on_finished(state_, older.url, false, "win-1", 99);
  // The newer item is still running at this very address, so an unknown id must not fall back to
  // matching by address.
  EXPECT_FALSE(items()[0].success.has_value());
}

TEST_F(DownloadsTest, FinishWithoutIdMarksTheNewestRunningItemOfTheAddress) {
  store::on_started(state_, item("older"), "win-1", std::nullopt);
  store::on_started(state_, item("newer"), "win-1", std::nullopt);
  store::on_started(state_, item("other", "http://x.test/b.zip"), "win-1", std::nullopt);
  clear_emitted();
  store::on_finished(state_, "http://x.test/a.zip", false, "win-1", std::nullopt);
  // The list now reads other, newer, older. The first report ends newer; the second, further down,
  // passes over it because it has ended and takes older.
  auto list = items();
  EXPECT_EQ(list[1].id, "newer");
  EXPECT_EQ(list[1].success, false);
  EXPECT_FALSE(list[1].size.has_value());
  EXPECT_FALSE(list[2].success.has_value());
  // A successful end whose file is gone: success, no size.
  store::on_finished(state_, "http://x.test/a.zip", true, "win-1", std::nullopt);
  EXPECT_EQ(items()[2].success, true);
  EXPECT_FALSE(items()[2].size.has_value());
  // No running item of the address left: nothing is sent.
  const auto sent = emitted(store::kUpdatedEvent).size();
  store::on_finished(state_, "http://x.test/a.zip", true, "win-1", std::nullopt);
  EXPECT_EQ(emitted(store::kUpdatedEvent).size(), sent);
}

TEST_F(DownloadsTest, AFileOfMoreThanFiveHundredItemsLoadsItsNewest) {
  std::vector<DownloadItem> many;
  for (int i = 0; i < 700; ++i) {
    DownloadItem d = item("d" + std::to_string(i));
    // Ended items, so that loading has nothing to mark as interrupted.
    d.success = true;
    many.push_back(d);
  }
  std::filesystem::create_directories(file().parent_path());
  write(file(), records::download_list_file_text(many));
  auto loaded = store::load(state_);
  ASSERT_EQ(loaded.size(), 500u);
  // The file is stored newest first, so the cut falls on its tail. Here d0 is the newest, the
  // reverse of the test that adds items through on_started.
  EXPECT_EQ(loaded.front().id, "d0");
  EXPECT_EQ(loaded.back().id, "d499");
}

// A save that fails (here the file's place is taken by a folder, which no rename replaces, root
// or not) is the reply of download_clear, and the list stays whole so nothing returns unasked.
TEST_F(DownloadsTest, AClearThatCannotBeWrittenFailsAndKeepsTheList) {
  // Needs a window: without one to send to, the check for no events below would prove nothing.
  add_window_entry("win-1");
  store::on_started(state_, item("d"), "win-1", std::nullopt);
  clear_emitted();
  // The start above already wrote the file, so it has to make way for the folder.
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "taken");
  auto cleared = store::clear(state_);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with(store::kClearFailedPrefix)) << cleared.error();
  ASSERT_EQ(items().size(), 1u);
  // No window may be told of a clear that did not happen, or it would drop an item that the list
  // still holds.
  EXPECT_TRUE(emitted(store::kUpdatedEvent).empty());
  std::filesystem::remove_all(file());
  // The failure leaves nothing behind: once the path is free, the same call succeeds.
  ASSERT_TRUE(store::clear(state_));
  EXPECT_TRUE(items().empty());
}

TEST_F(DownloadsTest, ClearDuringARunningDownload) {
  add_window_entry("win-1");
  store::on_started(state_, item("d"), "win-1", 3);
  clear_emitted();
  ASSERT_TRUE(store::clear(state_));
  EXPECT_TRUE(items().empty());
  auto sent = emitted(store::kUpdatedEvent);
  // A clear sends one event for the whole list, not one per item, so item and win_id are both
  // null.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, R"({"item":null,"reason":"cleared","win_id":null})");
  EXPECT_EQ(read(file()), "{\n  \"items\": []\n}");
  // The late end report finds nothing to mark.
  store::on_finished(state_, "http://x.test/a.zip", true, "win-1", 3);
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(emitted(store::kUpdatedEvent).size(), 1u);
}

TEST_F(DownloadsTest, EventsGoToWindowsThenPopupsWithoutSettingsAndWithNoLockHeld) {
  add_window_entry("win-2");
  add_window_entry("app-settings");
  add_window_entry("win-1");
  platform::WindowSpec popup;
  popup.label = "popup-downloads-4-win-1";
  ASSERT_TRUE(shell_.create_window(popup));
  platform::WindowSpec other;
  other.label = "popup-toast-5-win-1";
  ASSERT_TRUE(shell_.create_window(other));
  // Table windows come first in table order, without app-settings. Popups follow from the shell,
  // and there popup-toast-5-win-1 is passed over because it is not a downloads popup.
  EXPECT_EQ(store::event_targets(state_),
            (std::vector<std::string>{"win-2", "win-1", "popup-downloads-4-win-1"}));

  store::on_started(state_, item("d"), "win-1", std::nullopt);
  auto sent = emitted(store::kUpdatedEvent);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "win-2");
  EXPECT_EQ(sent[2].target, "popup-downloads-4-win-1");
  EXPECT_EQ(
      sent[0].payload,
      R"({"item":{"created_at":1700000000,"destination":"/tmp/a.zip","filename":"a.zip","id":"d","interrupted":null,"size":null,"success":null,"url":"http://x.test/a.zip","win_id":"win-1"},"reason":"started","win_id":"win-1"})");
  // Events must go out after the locks are released; a receiver that calls back into the store
  // could otherwise block on a lock its own sender holds.
  for (const auto& e : sent) EXPECT_EQ(e.locks_held, 0) << e.target;
}

// ---- Progress ----------------------------------------------------------------------------------

TEST(ProgressSampler, FirstTickUnknownSpeedThenOnlyChanges) {
  progress::Sampler s;
  // Time is passed in, so the speeds below are exact and the test never sleeps.
  const auto t0 = progress::Clock::time_point{} + 10s;
  EXPECT_EQ(s.tick(1000, t0), (progress::Report{1000, std::nullopt}));
  // 513000 − 1000 = 512000 bytes in half a second make 1024000 a second.
  EXPECT_EQ(s.tick(513000, t0 + 500ms), (progress::Report{513000, 1024000}));
  // An unchanged count gives no report but still moves the starting point to 1000 ms. The next
  // tick therefore divides 1000 bytes by 1 s; counted from the last report it would be 1.5 s and
  // about 667.
  EXPECT_EQ(s.tick(513000, t0 + 1000ms), std::nullopt);
  // The speed runs over the last interval, not since the last report.
  EXPECT_EQ(s.tick(514000, t0 + 2000ms), (progress::Report{514000, 1000}));
  // No time elapsed: the count is sent without a speed.
  EXPECT_EQ(s.tick(515000, t0 + 2000ms), (progress::Report{515000, std::nullopt}));
}

TEST(ProgressSamples, TotalIsFixedAtTheFirstReport) {
  // A first total of 0 means unknown and stays that way, even when 500 is reported later. Id 42
  // likewise keeps 300 and ignores 900.
  progress::record_sample(41, 10, 0);
  progress::record_sample(41, 20, 500);
  EXPECT_EQ(progress::sample(41)->received, 20u);
  EXPECT_FALSE(progress::sample(41)->total.has_value());
  progress::record_sample(42, 10, 300);
  progress::record_sample(42, 20, 900);
  EXPECT_EQ(progress::sample(42)->total, 300u);
  // The samples do not belong to a fixture, so the test removes its own. Tests here also use
  // separate engine ids.
  progress::forget_sample(41);
  progress::forget_sample(42);
  EXPECT_FALSE(progress::sample(41).has_value());
}

TEST_F(DownloadsTest, WatcherReportsEngineCountsAndStopsWhenTheItemEnds) {
  add_window_entry("win-1");
  // Recorded before the start, so the watcher's first tick already finds the count and the total.
  progress::record_sample(51, 100, 4096);
  store::on_started(state_, item("w"), "win-1", 51);
  ASSERT_TRUE(wait_for(progress::kProgressEvent, 1));
  EXPECT_EQ(emitted(progress::kProgressEvent)[0].payload,
            R"({"bytes":100,"id":"w","speed":null,"total":4096,"win_id":"win-1"})");
  // The total of 9999 must be ignored; the event below still carries 4096.
  progress::record_sample(51, 600, 9999);
  ASSERT_TRUE(wait_for(progress::kProgressEvent, 2));
  auto second = json::parse(emitted(progress::kProgressEvent)[1].payload);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::to_string(*second->find("bytes")), "600");
  EXPECT_EQ(json::to_string(*second->find("total")), "4096");
  // This speed depends on real time between ticks, so the test asks only that there is one.
  EXPECT_FALSE(second->find("speed")->is_null());

  store::on_finished(state_, "http://x.test/a.zip", true, "win-1", 51);
  // A tick already past its look-up may still send; after one interval none can.
  std::this_thread::sleep_for(progress::kInterval);
  const auto count = emitted(progress::kProgressEvent).size();
  // The count has to change here: a sampler stays silent on an equal count, so a watcher still
  // alive would otherwise go unnoticed.
  progress::record_sample(51, 900, 9999);
  std::this_thread::sleep_for(progress::kInterval * 3);
  EXPECT_EQ(emitted(progress::kProgressEvent).size(), count);
}

TEST_F(DownloadsTest, WatcherStopsSilentlyWhenTheListIsCleared) {
  add_window_entry("win-1");
  store::on_started(state_, item("w"), "win-1", 61);
  // Engine id 61 has no sample yet, and a first event is still expected. Waiting for it makes sure
  // that the watcher is running before the clear.
  ASSERT_TRUE(wait_for(progress::kProgressEvent, 1));
  ASSERT_TRUE(store::clear(state_));
  std::this_thread::sleep_for(progress::kInterval);
  const auto count = emitted(progress::kProgressEvent).size();
  // As in the test before, a new count gives a surviving watcher something to send during the
  // three intervals that follow.
  progress::record_sample(61, 900, std::nullopt);
  std::this_thread::sleep_for(progress::kInterval * 3);
  EXPECT_EQ(emitted(progress::kProgressEvent).size(), count);
}

}  // namespace
}  // namespace kes::mod_downloads
