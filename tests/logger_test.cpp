/*
 * Exercises the logger from the queue to the files: messages are queued under a clock that the
 * tests move by hand, written out by tick(), flush_now() or the writer thread, and the files are
 * then read back as raw bytes. LoggerTest owns a fresh folder and the clock, and its tests build
 * their own Logger on the two. ProcessLogger adds an installed process-wide logger so that the
 * free functions can be tested, and puts the earlier global state back afterwards. TZ is set to
 * UTC before any of these loggers exist, which makes file dates and line prefixes fixed strings.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "data/data.h"
#include "json/json.h"
#include "logger/logger.h"
#include "support/file_helpers.h"
#include "support/wait.h"
#include "util/atomic_file.h"

namespace kes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger::Level;

// Wall and steady time stand still until advance() moves both by the same amount. There is no
// lock, so advance() must not run while a writer thread may be reading the clock.
class FakeClock final : public logger::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : wall_(start) {}
  std::chrono::system_clock::time_point wall() override { return wall_; }
  std::chrono::steady_clock::time_point steady() override { return steady_; }
  void advance(std::chrono::milliseconds d) {
    wall_ += d;
    steady_ += d;
  }

 private:
  std::chrono::system_clock::time_point wall_;
  // Starting far from zero leaves room to step backwards, as the writer thread test does with
  // advance(-3s).
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

// 2026-01-31 14:03:07.123 UTC.
std::chrono::system_clock::time_point at(int year, int month, int day, int h, int m, int s,
                                         int ms) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says. It yields whole seconds, so the milliseconds
  // are added afterwards.
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Reads up to end of file without asking for a size first, which also suits /proc entries. A file
// that cannot be opened gives an empty string, so a comparison fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir_ = kes::test::fresh_test_dir("kes-logger");
    // Only the path is set; the folder is left for the logger to create, which lets tests check
    // when that happens.
    logs_ = dir_ / "logs";
    // This start time is where the "14:03:07.123" prefix and the 2026-01-31 file name in the
    // expectations come from.
    clock_ = std::make_shared<FakeClock>(at(2026, 1, 31, 14, 3, 7, 123));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path logs_;
  // Shared with the Logger under test, so advancing it here moves the time that logger sees. A
  // test that wants another start time must replace it before constructing the logger.
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(LoggerTest, WritesTimeBlankMessageLinesPerLevelAndDate) {
  logger::Logger log(logs_, clock_);
  log.log(Level::Debug, "[bootstrap] first");
  // The two later records share 14:03:07.124 although they go to different files.
  clock_->advance(1ms);
  log.log(Level::Debug, "second");
  log.log(Level::Error, "[log] broken");
  EXPECT_EQ(log.queued(), 3u);
  EXPECT_FALSE(fs::exists(logs_));  // nothing touches the disk before a write
  log.flush_now();
  EXPECT_EQ(slurp(logs_ / "debug" / "2026-01-31.log"),
            "14:03:07.123 [bootstrap] first\n14:03:07.124 second\n");
  EXPECT_EQ(slurp(logs_ / "error" / "2026-01-31.log"), "14:03:07.124 [log] broken\n");
  // A level without records gets no folder.
  EXPECT_FALSE(fs::exists(logs_ / "app"));
  // Appends to the existing file.
  log.log(Level::Debug, "third");
  log.flush_now();
  EXPECT_EQ(slurp(logs_ / "debug" / "2026-01-31.log"),
            "14:03:07.123 [bootstrap] first\n14:03:07.124 second\n14:03:07.124 third\n");
  // The count runs over the logger's whole life: three records from the first flush and one from
  // the second.
  EXPECT_EQ(log.written(), 4u);
}

TEST_F(LoggerTest, KeepsTheLoggingOrderAcrossThreadsAndLongMessages) {
  logger::Logger log(logs_, clock_);
  std::string expected;
  // One thread after the other, so the order is defined; each thread queues apart from the others.
  for (int i = 0; i < 40; ++i) {
    const std::string message = i == 7 ? std::string(200'000, 'x') : "t" + std::to_string(i);
    // Joining inside the loop makes each message finish queueing before the next thread starts, so
    // the expected text has one possible order.
    std::thread([&] { log.log(Level::Debug, message); }).join();
    // Message 7 is over the length limit: its first kMaxMessageBytes bytes are kept and the
    // ellipsis comes on top of them.
    expected += "14:03:07.123 " +
                (i == 7 ? std::string(logger::kMaxMessageBytes, 'x') + "…" : message) + "\n";
  }
  log.flush_now();
  EXPECT_EQ(slurp(logs_ / "debug" / "2026-01-31.log"), expected);
}

// Every message is one line: a line feed in it cannot forge a record of its own.
TEST_F(LoggerTest, EachMessageIsOneLineOfBoundedLength) {
  const std::size_t cap = logger::kMaxMessageBytes;
  std::string han;  // three bytes a character: the cap falls inside one
  while (han.size() < cap + 10) han += "中";
  // Line breaks are escaped before the limit applies. In the last but one case cap - 1 letters
  // plus an escaped line feed make cap + 1 bytes, and the two-byte escape is dropped whole instead
  // of being cut after its backslash. In the last case cap / 3 * 3 rounds down to whole
  // characters: a cap of 100 would keep 99 bytes.
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      {"a\n14:03:07.123 forged", "a\\n14:03:07.123 forged"},
      {"a\r\nb\r", "a\\r\\nb\\r"},
      {"\n", "\\n"},
      {std::string(cap, 'x'), std::string(cap, 'x')},
      {std::string(cap + 1, 'x'), std::string(cap, 'x') + "…"},
      {std::string(cap - 1, 'x') + "\n", std::string(cap - 1, 'x') + "…"},
      {han, han.substr(0, cap / 3 * 3) + "…"},
  };
  logger::Logger log(logs_, clock_);
  std::string expected;
  for (const auto& c : cases) {
    log.log(Level::Debug, c.message);
    expected += "14:03:07.123 " + c.written + "\n";
  }
  log.flush_now();
  EXPECT_EQ(slurp(logs_ / "debug" / "2026-01-31.log"), expected);
}

// Drives tick() by hand in place of the writer thread; it returns true when it wrote something.
TEST_F(LoggerTest, WriterWaitsTwoSecondsAfterTheLastWrite) {
  logger::Logger log(logs_, clock_);
  log.log(Level::App, "one");
  // Checks every 0.5 s: 0.5, 1.0, 1.5 s after the logger started hold the record back.
  for (int i = 0; i < 3; ++i) {
    clock_->advance(500ms);
    EXPECT_FALSE(log.tick()) << i;
  }
  // This is the 2.0 s mark, counted from the logger's construction because nothing has been
  // written yet.
  clock_->advance(500ms);
  EXPECT_TRUE(log.tick());
  EXPECT_EQ(log.queued(), 0u);
  // An empty queue never writes, however long it has been quiet.
  clock_->advance(10s);
  // An empty check does not count as a write. If it restarted the wait, the next record would not
  // go out after only 500 ms below.
  EXPECT_FALSE(log.tick());
  // After a quiet period a record goes out at the next check.
  log.log(Level::App, "two");
  clock_->advance(500ms);
  EXPECT_TRUE(log.tick());
  // Right after that write the two-second rule holds again.
  log.log(Level::App, "three");
  clock_->advance(500ms);
  EXPECT_FALSE(log.tick());
  // 500 ms and 1500 ms add up to exactly two seconds since the last write, so the limit itself is
  // enough.
  clock_->advance(1500ms);
  EXPECT_TRUE(log.tick());
  // Each line carries the time its message was logged, not when it was written: "two" is stamped
  // 19.123 but went out at 19.623.
  EXPECT_EQ(slurp(logs_ / "app" / "2026-01-31.log"),
            "14:03:07.123 one\n14:03:19.123 two\n14:03:19.623 three\n");
}

TEST_F(LoggerTest, BurstOfTwoHundredIsWrittenAtTheNextCheck) {
  logger::Logger log(logs_, clock_);
  // One record short of the burst size, so the check half a second later still waits.
  for (int i = 0; i < 199; ++i) log.log(Level::Debug, "m" + std::to_string(i));
  clock_->advance(500ms);
  EXPECT_FALSE(log.tick());
  log.log(Level::Debug, "m199");
  clock_->advance(500ms);
  // Only one second has passed since the start, so it is the 200th queued record that releases the
  // batch.
  EXPECT_TRUE(log.tick());
  const std::string text = slurp(logs_ / "debug" / "2026-01-31.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_TRUE(text.starts_with("14:03:07.123 m0\n"));
  EXPECT_TRUE(text.ends_with("14:03:07.623 m199\n"));
}

TEST_F(LoggerTest, RecordBeforeMidnightGoesToTheEarlierDate) {
  // Replaced before the logger is built, so the logger starts 100 ms before midnight.
  clock_ = std::make_shared<FakeClock>(at(2026, 1, 31, 23, 59, 59, 900));
  logger::Logger log(logs_, clock_);
  log.log(Level::Error, "late");
  clock_->advance(500ms);
  // 23:59:59.900 plus 500 ms is 00:00:00.400 on 1 February. Both records leave in one batch, so
  // the file must be chosen by each record's own time and not by the time of writing.
  log.log(Level::Error, "early");
  clock_->advance(2s);
  ASSERT_TRUE(log.tick());
  EXPECT_EQ(slurp(logs_ / "error" / "2026-01-31.log"), "23:59:59.900 late\n");
  EXPECT_EQ(slurp(logs_ / "error" / "2026-02-01.log"), "00:00:00.400 early\n");
}

TEST_F(LoggerTest, FailedFileIsReportedOnStderrAndOthersAreStillWritten) {
  fs::create_directories(logs_);
  // A regular file in the folder's place makes the debug log impossible to open, even for a user
  // whom permissions would not stop.
  std::ofstream(logs_ / "debug") << "a file where the folder should be";
  logger::Logger log(logs_, clock_);
  log.log(Level::Debug, "lost");
  log.log(Level::App, "kept");
  ::testing::internal::CaptureStderr();
  log.flush_now();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string file = (logs_ / "debug" / "2026-01-31.log").string();
  // The message must name the file that failed; the reason after the colon is left open and only
  // the final line feed is checked.
  EXPECT_TRUE(err.starts_with("[log] 写日志失败 " + file + ": ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
  EXPECT_EQ(slurp(logs_ / "app" / "2026-01-31.log"), "14:03:07.123 kept\n");
}

// Without a folder the calls still have to work: flushing writes nothing, listing is empty and
// deleting reports zero.
TEST_F(LoggerTest, WithoutLogsFolderRecordsAreDroppedAndListsAreEmpty) {
  logger::Logger log(std::nullopt, clock_);
  log.log(Level::Debug, "x");
  log.flush_now();
  EXPECT_EQ(log.written(), 0u);
  EXPECT_TRUE(log.list_files().empty());
  const std::vector<std::string> paths{(dir_ / "x").string()};
  EXPECT_EQ(log.delete_files(paths), 0u);
}

TEST_F(LoggerTest, ClearDropsTheQueueAndTheFolder) {
  logger::Logger log(logs_, clock_);
  log.log(Level::Debug, "written");
  log.flush_now();
  log.log(Level::Debug, "never written");
  // One record is on disk and one is still queued, so both halves of clear() have something to
  // remove.
  log.clear();
  EXPECT_EQ(log.queued(), 0u);
  EXPECT_FALSE(fs::exists(logs_));
  log.log(Level::App, "after");
  log.flush_now();
  EXPECT_EQ(slurp(logs_ / "app" / "2026-01-31.log"), "14:03:07.123 after\n");
  // The logger stays usable after clear() and recreates only what it needs. A debug folder here
  // would mean that the queued record had survived.
  EXPECT_FALSE(fs::exists(logs_ / "debug"));
}

// Sets access and modification time to the same whole second. ASSERT in a helper leaves only the
// helper, so the calling test runs on after a failure.
void set_mtime(const fs::path& p, std::time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(LoggerTest, ListsFilesPerCategoryWithDateAndExpiry) {
  fs::create_directories(logs_ / "app" / "nested");
  std::ofstream(logs_ / "app" / "2026-01-01.log") << "x";
  std::ofstream(logs_ / "app" / "notes.txt") << "y";
  std::ofstream(logs_ / "stray.log") << "not in a category";
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_->wall());
  // Files expire after seven days, 604,800 seconds. The two files lie one second on either side of
  // that, measured from the fake clock and not from the real date.
  set_mtime(logs_ / "app" / "2026-01-01.log", now - 604'801);
  set_mtime(logs_ / "app" / "notes.txt", now - 604'799);

  logger::Logger log(logs_, clock_);
  auto entries = log.list_files();
  // Directory order is not defined, so the entries are sorted before they are addressed by index.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  // The nested folder and the file lying directly under the logs folder are left out, while
  // notes.txt is listed despite its name.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, (logs_ / "app" / "2026-01-01.log").string());
  EXPECT_EQ(entries[0].category, "app");
  EXPECT_EQ(entries[0].date, "2026-01-01");
  EXPECT_EQ(entries[0].modified, static_cast<std::uint64_t>(now - 604'801));
  EXPECT_TRUE(entries[0].expired);
  EXPECT_EQ(entries[1].category, "app");
  EXPECT_EQ(entries[1].date, "");
  EXPECT_FALSE(entries[1].expired);

  // The JSON form keeps the declared key order.
  EXPECT_EQ(json::write(entries[1]), "{\"path\":\"" + entries[1].path +
                                         "\",\"category\":\"app\",\"date\":\"\",\"modified\":" +
                                         std::to_string(now - 604'799) + ",\"expired\":false}");
}

TEST_F(LoggerTest, DeletesOnlyFilesInsideTheLogsFolder) {
  fs::create_directories(logs_ / "debug");
  fs::create_directories(dir_ / "outside");
  std::ofstream(logs_ / "debug" / "a.log") << "a";
  std::ofstream(logs_ / "debug" / "b.log") << "b";
  std::ofstream(dir_ / "outside" / "keep.txt") << "k";
  std::ofstream(dir_ / "logs-sibling.txt") << "s";
  // A link inside the logs folder that leads outside, so a check of the path's text alone would
  // accept linked/keep.txt.
  fs::create_directory_symlink(dir_ / "outside", logs_ / "linked");

  logger::Logger log(logs_, clock_);
  // Only the first path may be deleted. The others cover a repeat, an outside file, a climb
  // through "..", a symlink, a sibling whose name also begins with "logs", a folder and a relative
  // path.
  const std::vector<std::string> paths{
      (logs_ / "debug" / "a.log").string(),
      (logs_ / "debug" / "a.log").string(),  // already gone: not counted twice
      (dir_ / "outside" / "keep.txt").string(),
      (logs_ / "debug" / ".." / ".." / "outside" / "keep.txt").string(),
      (logs_ / "linked" / "keep.txt").string(),
      (dir_ / "logs-sibling.txt").string(),
      (logs_ / "debug").string(),
      "debug/b.log",
  };
  EXPECT_EQ(log.delete_files(paths), 1u);
  EXPECT_FALSE(fs::exists(logs_ / "debug" / "a.log"));
  EXPECT_TRUE(fs::exists(logs_ / "debug" / "b.log"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "logs-sibling.txt"));
  EXPECT_TRUE(fs::is_directory(logs_ / "debug"));
  EXPECT_EQ(log.delete_files(std::vector<std::string>{}), 0u);
}

TEST_F(LoggerTest, WriterThreadWritesOnItsOwn) {
  // The logger is built three seconds in the past and the clock then returns to 14:03:07.123.
  // Nothing moves the clock later, so without this the two-second wait would never end.
  clock_->advance(-3s);
  logger::Logger log(logs_, clock_);
  clock_->advance(3s);  // quiet long enough: the first check writes
  log.log(Level::Debug, "from the writer");
  log.start_writer();
  // Poll for the outcome, not for a duration: the writer checks every half second.
  kes::test::poll_until([&] { return log.written() != 0; }, 10s);
  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // The kernel ends the name in comm with a line feed. A thread that exits during the scan reads
    // as empty and simply does not match.
    named = named || slurp(task.path() / "comm") == "kes-log-flush\n";
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(slurp(logs_ / "debug" / "2026-01-31.log"), "14:03:07.123 from the writer\n");
}

// The process-wide entry points, with a logger of the test installed.
class ProcessLogger : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    logger_ = std::make_unique<logger::Logger>(logs_, clock_);
    // install() takes a plain pointer and hands back the one it replaces; logger_ keeps ownership,
    // so the pointer must be uninstalled before the fixture is destroyed.
    previous_ = logger::install(logger_.get());
    was_enabled_ = logger::is_enabled();
  }
  void TearDown() override {
    logger::install(previous_);
    logger::set_enabled(was_enabled_);
    // The hooks may hold references to a finished test's locals, such as `asked`, so they must not
    // outlive the test.
    logger::set_temp_cleanup({});
    LoggerTest::TearDown();
  }
  // Flushes first, then returns the whole file for that level, not just the new lines. A missing
  // file reads as empty. The date is fixed, so these tests must not move the clock past midnight.
  std::string written(Level level) {
    logger::flush_now();
    const auto file = logs_ / std::string(logger::level_name(level)) / "2026-01-31.log";
    return fs::exists(file) ? slurp(file) : "";
  }

  std::unique_ptr<logger::Logger> logger_;
  logger::Logger* previous_ = nullptr;
  bool was_enabled_ = true;
};

TEST_F(ProcessLogger, SwitchGovernsAppAndErrorButNotDebug) {
  logger::set_enabled(false);
  logger::debug("[x] debug");
  logger::app("[x] app");
  logger::error("[x] error");
  EXPECT_EQ(written(Level::Debug), "14:03:07.123 [x] debug\n");
  EXPECT_EQ(written(Level::App), "");
  EXPECT_EQ(written(Level::Error), "");

  logger::set_enabled(true);
  EXPECT_TRUE(logger::is_enabled());
  logger::error("[x] error");
  // Switching on logs a line of its own. The app and error messages sent while it was off are
  // gone, not held back.
  EXPECT_EQ(written(Level::App), "14:03:07.123 [log] 日志记录已开启\n");
  EXPECT_EQ(written(Level::Error), "14:03:07.123 [x] error\n");
}

TEST_F(ProcessLogger, SubmitLogsChecksTheCategoryAndTheSwitch) {
  logger::set_enabled(true);
  (void)written(Level::App);  // the switch's own line
  const std::vector<std::string> lines{"a", "b", "c"};
  // Category names are case-sensitive, and a refused call queues none of its lines.
  auto refused = logger::submit_logs("App", lines);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "非法日志分类: App");
  EXPECT_EQ(logger_->queued(), 0u);

  ASSERT_TRUE(logger::submit_logs("error", lines));
  EXPECT_EQ(written(Level::Error), "14:03:07.123 a\n14:03:07.123 b\n14:03:07.123 c\n");

  logger::set_enabled(false);
  // With the switch off the call still succeeds but drops the lines, debug included, unlike
  // logger::debug().
  ASSERT_TRUE(logger::submit_logs("debug", lines));
  EXPECT_EQ(written(Level::Debug), "");
}

TEST_F(ProcessLogger, CleanupListAndDeleteCombineLogsAndTemp) {
  logger::debug("x");
  logger::flush_now();
  auto list = logger::log_cleanup_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->logs.size(), 1u);
  EXPECT_TRUE(list->temp.empty());  // no page-source cache yet

  std::vector<std::string> asked;
  // The first hook lists cache files and the second deletes them, returning how many it removed.
  logger::set_temp_cleanup({[]() -> Result<std::vector<logger::CleanupFile>> {
                              return std::vector<logger::CleanupFile>{{"/t/a.html", 10, 20}};
                            },
                            [&](std::span<const std::string> paths) -> std::uint64_t {
                              asked.assign(paths.begin(), paths.end());
                              return 1;
                            }});
  list = logger::log_cleanup_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->temp.size(), 1u);
  // Cache entries are built as in-memory values (byte order); log entries keep their own order.
  EXPECT_EQ(json::write(list->temp[0]), R"({"modified":20,"path":"/t/a.html","size":10})");
  EXPECT_TRUE(json::write(*list).starts_with(R"({"logs":[{"path":)"));

  const std::vector<std::string> paths{list->logs[0].path, "/t/a.html"};
  auto deleted = logger::log_cleanup_delete(paths);
  ASSERT_TRUE(deleted);
  // One log file deleted by the logger plus the one reported by the hook.
  EXPECT_EQ(*deleted, 2u);
  // The hook receives the complete list, log paths included, so it has to pick out its own.
  EXPECT_EQ(asked, paths);

  logger::set_temp_cleanup(
      {[]() -> Result<std::vector<logger::CleanupFile>> { return fail("缓存目录读取失败"); }, {}});
  // A failing cache listing fails the whole call with its own error; the log entries are not
  // returned on their own.
  auto failed = logger::log_cleanup_list();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "缓存目录读取失败");
}

TEST_F(ProcessLogger, SubmittedLinesCannotForgeLines) {
  logger::set_enabled(true);
  (void)written(Level::App);
  ASSERT_TRUE(logger::submit_logs("error", std::vector<std::string>{"x\n14:03:07.123 [app] 伪造"}));
  EXPECT_EQ(written(Level::Error), "14:03:07.123 x\\n14:03:07.123 [app] 伪造\n");
}

TEST(LoggerPathText, EscapesOnlyPercentAndBytesThatAreNotUtf8) {
  // The percent sign is escaped as well, which keeps the mapping reversible: the byte 0xFF becomes
  // "%FF", while a name that really contains "%FF" becomes "%25FF".
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"/d/logs/debug/2026-01-31.log", "/d/logs/debug/2026-01-31.log"},
      {"/d/中文/a.log", "/d/中文/a.log"},
      {"/d/100%/a.log", "/d/100%25/a.log"},
      {"/d/r\xffoot/a.log", "/d/r%FFoot/a.log"},
      {"\xe4\xb8", "%E4%B8"},         // a character cut short
      {"\xc0\xaf", "%C0%AF"},         // an overlong "/"
      {"\xed\xa0\x80", "%ED%A0%80"},  // a surrogate
      {"%FF", "%25FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::escape_path_text(c.bytes), c.text) << c.text;
    EXPECT_EQ(logger::unescape_path_text(c.text), c.bytes) << c.text;
  }
  // An escape that is cut short or not hexadecimal stays as it is, and lower-case digits are
  // accepted.
  EXPECT_EQ(logger::unescape_path_text("a%2"), "a%2");
  EXPECT_EQ(logger::unescape_path_text("a%zz%ff"), "a%zz\xff");
}

// A log file whose name is not UTF-8 is listed in a reply that is still valid JSON, and the name
// given there deletes it.
TEST_F(ProcessLogger, CleanupNamesFilesWhoseNamesAreNotUtf8) {
  const fs::path odd = logs_ / "debug" / "2026-01-3\xff.log";
  fs::create_directories(odd.parent_path());
  std::ofstream(odd) << "x";
  auto list = logger::log_cleanup_list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->logs.size(), 1u);
  EXPECT_EQ(list->logs[0].path, (logs_ / "debug").string() + "/2026-01-3%FF.log");
  EXPECT_EQ(list->logs[0].date, "2026-01-3%FF");
  const std::string reply = json::write(*list);
  ASSERT_TRUE(json::parse(reply)) << reply;

  // The path goes back exactly as the list gave it, so deletion has to undo the escaping to find
  // the real name.
  const std::vector<std::string> paths{list->logs[0].path};
  auto deleted = logger::log_cleanup_delete(paths);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
  EXPECT_FALSE(fs::exists(odd));
}

TEST_F(ProcessLogger, ClearLogsCommandEmptiesQueueAndFolder) {
  logger::debug("written");
  logger::flush_now();
  logger::debug("queued");
  ASSERT_TRUE(logger::clear_logs_command());
  EXPECT_FALSE(fs::exists(logs_));
  EXPECT_EQ(logger_->queued(), 0u);
}

TEST(LoggerBeforeInit, MessagesAreDropped) {
  // With no logger installed the free functions do nothing and listing gives an empty result.
  // There is no fixture here, so the test restores the pointer itself.
  logger::Logger* previous = logger::install(nullptr);
  logger::debug("nowhere");
  logger::flush_now();
  EXPECT_TRUE(logger::list_log_files().empty());
  logger::install(previous);
}

TEST(LoggerLevels, NamesAreExact) {
  EXPECT_EQ(logger::level_from_name("debug"), Level::Debug);
  EXPECT_EQ(logger::level_from_name("app"), Level::App);
  EXPECT_EQ(logger::level_from_name("error"), Level::Error);
  EXPECT_EQ(logger::level_from_name("Error"), std::nullopt);
  EXPECT_EQ(logger::level_from_name(""), std::nullopt);
  EXPECT_EQ(logger::level_name(Level::App), "app");
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

TEST(LoggerInit, FixesTheLogsFolderUnderTheDataFolderOnce) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path root =
      fs::temp_directory_path() / ("kes-logger-init-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  app::AppState state;
  ASSERT_TRUE(state.data_root.with([&](auto& r) { r = root; }));
  // Starts with no logger installed, so the line written below has to come through the one init()
  // sets up.
  logger::Logger* before = logger::install(nullptr);
  logger::init(state, false);
  EXPECT_FALSE(logger::is_enabled());
  app::AppState other;
  ASSERT_TRUE(other.data_root.with([&](auto& r) { r = root / "elsewhere"; }));
  logger::init(other, true);  // a second call only sets the switch
  EXPECT_TRUE(logger::is_enabled());

  logger::debug("[test] line");
  logger::flush_now();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // Ten characters for the date and one for the terminating zero.
  char today[11];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  const std::string text = slurp(root / "1" / "logs" / "debug" / (std::string(today) + ".log"));
  // This logger runs on the real clock, so only the shape of the time can be checked.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] \\[test\\] line\n"));
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  logger::install(before);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kes
