/*
 * Exercises the stored source text of pages: writing an entry, reading its line index and slices,
 * decoding raw bytes, saving, deleting, and the requests that start a capture. The fixture gives
 * each test its own data folder, state, headless shell and event sink, installs them process-wide
 * and restores the earlier ones afterwards. Text passed to write_entry lands as an .html file
 * beside an .off.bin index, and the tests compare both files and the reader calls with it. Capture
 * tests register a tab first, call a request or result function, run the shell's pending work
 * where the outcome arrives later, then look at events and files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "mod_view_source/cache.h"
#include "mod_view_source/decode.h"
#include "mod_view_source/reader.h"
#include "mod_view_source/view.h"
#include "platform/headless/headless_shell.h"
#include "support/file_helpers.h"

namespace kes::mod_view_source {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" as two bytes, which the byte offsets depend on. A file that cannot be
// opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Reads the index as consecutive 8-byte numbers, lowest byte first, whatever the byte order of the
// machine: the bytes 03 00 00 00 00 00 00 00 give 3.
std::vector<std::uint64_t> index_of(const fs::path& p) {
  const std::string bytes = read_text(p);
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t v = 0;
    // Going from byte 7 down to byte 0 leaves the first byte lowest. The cast stops a byte of 0x80
    // or more from being sign-extended over the bits already gathered.
    for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[i + b]);
    out.push_back(v);
  }
  return out;
}

// Holds its own strings, since the sink is handed views and a label that need not outlive the
// call.
struct Event {
  std::string name, target, payload;
};

class ViewSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kes::test::fresh_test_dir("kes-vs");
    (void)state_.data_root.with([&](std::optional<fs::path>& r) { r = root_; });
    // The earlier state, shell and sink are kept because these are process-wide; TearDown hands
    // them back.
    previous_state_ = app::install_app_state(&state_);
    previous_shell_ = platform::install_shell(&shell_);
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          events_.push_back({std::string(name), target.label, std::string(payload)});
        });
  }
  // Undoes SetUp in reverse. The sink goes first because it captures this test object, and after
  // the three calls nothing installed points at members that are about to be destroyed.
  void TearDown() override {
    events::set_sink(previous_sink_);
    platform::install_shell(previous_shell_);
    app::install_app_state(previous_state_);
    fs::remove_all(root_);
  }

  // Where entries of state_ land on disk. Tests read, remove and block files here directly, so a
  // changed layout has to be changed here too.
  fs::path folder() { return root_ / "1" / "temp" / "view-source"; }

  // A window win-1 with one tab showing `url`, and the tab's web view.
  void add_tab(const std::string& id, const std::string& url) {
    (void)state_.windows.with([&](std::vector<app::WindowTabs>& windows) {
      // The state's window list and the shell each know about windows, so both get win-1. A second
      // call finds it in both and adds only the tab and its web view.
      if (windows.empty()) windows.push_back({.label = "win-1"});
      records::Tab tab;
      tab.id = id;
      tab.url = url;
      windows[0].tabs.push_back(tab);
    });
    if (!shell_.has_window("win-1")) ASSERT_TRUE(shell_.create_window({.label = "win-1"}));
    ASSERT_TRUE(shell_.create_webview({.label = id, .window_label = "win-1", .url = url}));
  }

  std::vector<Event> events_named(std::string_view name) {
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

  fs::path root_;
  app::AppState state_;
  platform::HeadlessShell shell_;
  app::AppState* previous_state_ = nullptr;
  platform::Shell* previous_shell_ = nullptr;
  events::Sink previous_sink_;
  std::vector<Event> events_;
};

// An index has one entry more than the text has line feeds: 0, then the byte after each "\n". For
// "a\r\nb\r\n" that is 0, 3 and 6; the "\r" counts as part of its line, and the last entry equals
// the text's length because an empty line follows.
TEST_F(ViewSourceTest, IndexHasOneOffsetPerLine) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> offsets;
  };
  const std::vector<Case> cases{
      {"", {0}},           {"a\nb", {0, 2}}, {"a\nb\n", {0, 2, 4}}, {"a\r\nb\r\n", {0, 3, 6}},
      {"\n\n", {0, 1, 2}},
  };
  // The rounds share one id, so each write also replaces the entry before it. The last text is
  // shorter than the one before, and no tail of the longer one may remain.
  for (const auto& c : cases) {
    ASSERT_TRUE(write_entry(state_, "tab-1", "u", c.text, kModeSource));
    EXPECT_EQ(read_text(folder() / "tab-1.html"), c.text);
    EXPECT_EQ(index_of(folder() / "tab-1.off.bin"), c.offsets);
    auto meta = source_meta(state_, "tab-1");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->byte_len, c.text.size());
    EXPECT_EQ(meta->line_count, c.offsets.size());
  }
}

// A page of a few megabytes is written block by block and its index batch by batch: every line
// start must land once, in order, across the seams.
TEST_F(ViewSourceTest, LargePageIndexIsWholeAcrossWriteBlocks) {
  std::string text;
  std::vector<std::uint64_t> offsets{0};
  // Grows the text to at least 5 MiB. Every 50th line is 3005 bytes (3000 x, a 3-byte character,
  // CR LF) and the rest are a few bytes, so line starts and multi-byte characters fall at uneven
  // places.
  for (int i = 0; text.size() < (std::size_t{5} << 20); ++i) {
    text += i % 50 == 0 ? std::string(3000, 'x') + "中\r\n" : std::to_string(i) + "\n";
    // The size right after a line feed is the start of the next line, so the last value pushed is
    // where the closing text without a line feed begins.
    offsets.push_back(text.size());
  }
  text += "no line feed";
  // Checks the test's own input: more than 65,536 line starts make an index of over 512 KiB, at 8
  // bytes each.
  ASSERT_GT(offsets.size(), std::size_t{1} << 16);
  ASSERT_TRUE(write_entry(state_, "tab-1", "u", text, kModeSource));
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(read_text(folder() / "tab-1.html") == text) << "the text differs";
  EXPECT_TRUE(index_of(folder() / "tab-1.off.bin") == offsets) << "the index differs";
  EXPECT_EQ(source_meta(state_, "tab-1")->line_count, offsets.size());
}

TEST_F(ViewSourceTest, LineOffsets) {
  ASSERT_TRUE(write_entry(state_, "tab-1", "u", "ab\n中文\r\nx", kModeSource));
  struct Case {
    std::uint64_t line;
    std::uint64_t offset;
  };
  const Case cases[] = {{0, 0},          {1, 3}, {2, 11}, {3, 12}, {std::uint64_t{1} << 61, 12},
                        {UINT64_MAX, 12}};
  for (const auto& c : cases) {
    auto offset = line_offset(state_, "tab-1", c.line);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(offset) << c.line << ": " << offset.error();
    EXPECT_EQ(*offset, c.offset) << c.line;
  }
  ASSERT_TRUE(write_entry(state_, "tab-2", "u", "a\n", kModeSource));
  EXPECT_EQ(*line_offset(state_, "tab-2", 1), 2u);  // the empty last line starts at the end
}

TEST_F(ViewSourceTest, SlicesKeepWholeCharacters) {
  // "a", 中 (3 bytes), 😀 (4 bytes), "b": bytes 0, 1-3, 4-7, 8.
  ASSERT_TRUE(write_entry(state_, "tab-1", "u", "a中😀b", kModeSource));
  struct Case {
    std::uint64_t start, len;
    std::string text;
    std::uint64_t end;
  };
  // byte_end is where the next slice has to start. A cut character at the end is left for that
  // slice: {1, 5} covers bytes 1 to 5, the 4-byte character needs 4 to 7, so the slice ends at 4.
  // The last row would wrap around if start and length were simply added.
  const std::vector<Case> cases{
      {0, 9, "a中😀b", 9},
      {0, 3, "a", 1},   // cut inside the 3-byte character
      {1, 5, "中", 4},  // cut inside the 4-byte character
      {4, 4, "😀", 8},
      {2, 5, "\uFFFD\uFFFD", 4},  // starts inside a character: its rest is no UTF-8
      {1, 2, "中", 4},            // shorter than the character at start: it still moves on
      {3, 0, "", 3},              // byteLen 0
      {9, 10, "", 9},             // at the end
      {100, 10, "", 9},           // past the end
      {UINT64_MAX, UINT64_MAX, "", 9},
  };
  for (const auto& c : cases) {
    auto slice = source_slice(state_, "tab-1", c.start, c.len);
    ASSERT_TRUE(slice) << c.start << "+" << c.len << ": " << slice.error();
    EXPECT_EQ(slice->text, c.text) << c.start << "+" << c.len;
    EXPECT_EQ(slice->byte_end, c.end) << c.start << "+" << c.len;
  }
}

// Bytes that are not UTF-8 come as U+FFFD, so that a reader of slices always moves on.
TEST_F(ViewSourceTest, SlicesPassBytesThatAreNotUtf8) {
  // "a", two stray bytes, "b", and a character cut by the end of the text: bytes 0..5.
  const std::string text =
      "a\xff\xfe"
      "b\xe4\xb8";
  ASSERT_TRUE(write_entry(state_, "tab-1", "u", text, kModeSource));
  struct Case {
    std::uint64_t start, len;
    std::string text;
    std::uint64_t end;
  };
  // Stray bytes get one U+FFFD each, but the two bytes of the unfinished character at the end
  // share one: {4, 1} asks for one byte and moves on to 6.
  const std::vector<Case> cases{
      {0, 10, "a\uFFFD\uFFFDb\uFFFD", 6},
      {1, 1, "\uFFFD", 2},
      {0, 5, "a\uFFFD\uFFFDb", 4},  // the cut character may still complete further on
      {4, 1, "\uFFFD", 6},          // ... but the text ends inside it
  };
  for (const auto& c : cases) {
    auto slice = source_slice(state_, "tab-1", c.start, c.len);
    ASSERT_TRUE(slice) << c.start << "+" << c.len << ": " << slice.error();
    EXPECT_EQ(slice->text, c.text) << c.start << "+" << c.len;
    EXPECT_EQ(slice->byte_end, c.end) << c.start << "+" << c.len;
  }
  // Reads the text to its end in steps of 1 to 4 bytes, as a client would. Even steps of 1 need
  // only five slices, so the limit of 10 just keeps a slice that fails to advance from hanging the
  // test.
  for (std::uint64_t len = 1; len <= 4; ++len) {
    std::uint64_t at = 0;
    int slices = 0;
    while (at < text.size() && slices++ < 10) at = source_slice(state_, "tab-1", at, len)->byte_end;
    EXPECT_EQ(at, text.size()) << len;
  }
}

TEST_F(ViewSourceTest, MissingEntryAndDeletedFiles) {
  EXPECT_EQ(source_meta(state_, "tab-9").error(), kEntryGoneText);
  EXPECT_EQ(line_offset(state_, "tab-9", 0).error(), kEntryGoneText);
  EXPECT_EQ(source_slice(state_, "tab-9", 0, 1).error(), kEntryGoneText);
  EXPECT_EQ(save_copy(state_, "tab-9", (root_ / "x.html").string()).error(), kEntryGoneText);

  ASSERT_TRUE(write_entry(state_, "tab-1", "u", "abc", kModeDom));
  // The entry in memory outlives its files: the metadata still answers, while calls that read a
  // file report the system's error instead of the text for an unknown entry.
  fs::remove(folder() / "tab-1.html");
  fs::remove(folder() / "tab-1.off.bin");
  auto meta = source_meta(state_, "tab-1");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode, "dom");
  const std::string gone = "No such file or directory (os error 2)";
  EXPECT_EQ(line_offset(state_, "tab-1", 0).error(), gone);
  EXPECT_EQ(source_slice(state_, "tab-1", 0, 1).error(), gone);
  EXPECT_EQ(save_copy(state_, "tab-1", (root_ / "x.html").string()).error(), gone);
}

TEST_F(ViewSourceTest, FailedWriteKeepsTheEarlierEntry) {
  ASSERT_TRUE(write_entry(state_, "tab-1", "old", "old text", kModeSource));
  // A folder where the index must go: the rename over it fails.
  fs::remove(folder() / "tab-1.off.bin");
  // The inner folder makes the obstacle non-empty, so it cannot simply be replaced or removed like
  // an empty one.
  fs::create_directories(folder() / "tab-1.off.bin" / "x");
  // The obstacle concerns tab-1 alone: another entry in the same folder can still be written.
  ASSERT_TRUE(write_entry(state_, "tab-2", "u", "x", kModeSource));
  // The page file gets the same obstacle, so the write fails whichever of the two files is put in
  // place first.
  fs::remove_all(folder() / "tab-1.html");
  fs::create_directories(folder() / "tab-1.html" / "x");
  auto failed = write_entry(state_, "tab-1", "new", "new text", kModeSource);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("写入缓存失败：")) << failed.error();
  EXPECT_EQ(source_meta(state_, "tab-1")->url, "old");
  // A failed write has to remove its temporary files as well, or they would pile up in the folder.
  for (const auto& e : fs::directory_iterator(folder()))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(ViewSourceTest, SaveReplacesTheTargetAndKeepsItOnFailure) {
  ASSERT_TRUE(write_entry(state_, "tab-1", "u", "saved", kModeSource));
  const fs::path target = root_ / "out.html";
  // The unnamed stream is destroyed at the end of the statement, so the old content is flushed and
  // closed before the save.
  std::ofstream(target) << "before";
  ASSERT_TRUE(save_copy(state_, "tab-1", target.string()));
  EXPECT_EQ(read_text(target), "saved");
  // A missing parent folder is an error; the save does not create it.
  EXPECT_FALSE(save_copy(state_, "tab-1", (root_ / "no-such-dir" / "x.html").string()));
}

TEST_F(ViewSourceTest, CleanupDeletesOnlyInsideTheFolder) {
  ASSERT_TRUE(write_entry(state_, "tab-1", "u", "a", kModeSource));
  fs::create_directories(folder() / "sub");
  fs::create_directories(root_ / "1" / "temp" / "view-source-x");
  std::ofstream(root_ / "1" / "temp" / "view-source-x" / "f") << "x";
  std::ofstream(root_ / "1" / "temp" / "outside") << "x";
  const std::string f = folder().string();
  // Paths are judged by where they lead, not by how they begin: "/../outside" and "-x/f" both
  // start with the folder's own spelling and yet lie elsewhere. The folder itself, a sub-folder, a
  // missing file and a relative name do not count as deleted files either.
  const std::vector<std::string> refused{
      (root_ / "1" / "temp" / "outside").string(),
      f + "/../outside",
      f + "-x/f",
      f,
      f + "/",
      f + "/sub",
      f + "/nothing-here",
      "tab-1.html",
  };
  EXPECT_EQ(delete_cache_files(state_, refused), 0u);
  EXPECT_TRUE(fs::exists(root_ / "1" / "temp" / "outside"));
  EXPECT_TRUE(fs::exists(root_ / "1" / "temp" / "view-source-x" / "f"));
  auto listed = list_cache_files(state_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);  // the two files; the sub-folder is not listed
  // The second path goes through "." and ".." but resolves to a file directly in the folder, so it
  // is accepted. The sub-folder stays on disk, yet the list is empty afterwards.
  const std::vector<std::string> both{f + "/tab-1.html", f + "/./sub/../tab-1.off.bin"};
  EXPECT_EQ(delete_cache_files(state_, both), 2u);
  EXPECT_TRUE(list_cache_files(state_)->empty());
}

TEST_F(ViewSourceTest, DecodingPageBytes) {
  struct Case {
    std::string bytes, content_type, text;
  };
  // A byte order mark beats the header's charset, a meta tag serves when the header names none,
  // and an unknown label falls back to UTF-8 with U+FFFD for bad bytes. Literals are split before
  // "b" because a hex escape takes in every hex digit that follows.
  const std::vector<Case> cases{
      {"\xEF\xBB\xBFhi", "", "hi"},
      {"a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xD6\xD0\xCE\xC4", "text/html; charset=GBK", "中文"},
      {"<meta charset=\"gb2312\">\xD6\xD0", "text/html", "<meta charset=\"gb2312\">中"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\xE9", "",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">é"},
      {"\xEF\xBB\xBF\xE4\xB8\xAD", "text/html; charset=gbk", "中"},  // the mark wins
      {"x\xE9", "text/html; charset=no-such-charset", "x\xEF\xBF\xBD"},
      // A label the system converter takes for UTF-8 does not let a code point above U+10FFFF
      // (F4 90 80 80) through.
      {"a\xF4\x90\x80\x80"
       "b",
       "text/html; charset=utf8\xA0",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_page_bytes(c.bytes, c.content_type), c.text) << c.bytes;
}

TEST_F(ViewSourceTest, RequestErrors) {
  add_tab("tab-1", "about:blank");
  add_tab("tab-2", "file:///tmp/a.html");
  add_tab("tab-3", "view-source:https://a.test/");
  // A tab is looked up by window and id together, so an existing tab under the wrong window is as
  // unknown as a missing one.
  EXPECT_EQ(request_page_source(state_, "win-1", "tab-9").error(), "标签页不存在");
  EXPECT_EQ(request_page_source(state_, "win-9", "tab-1").error(), "标签页不存在");
  for (const char* id : {"tab-1", "tab-2", "tab-3"})
    EXPECT_EQ(request_page_source(state_, "win-1", id).error(), "仅 http(s) 页面支持查看源代码");
  // The same view-source tab gets a different text here than from the page request above, which
  // objects to its address.
  EXPECT_EQ(request_dom_source(state_, "win-1", "tab-3").error(), "当前标签已是查看源代码页面");
  EXPECT_EQ(request_dom_source(state_, "win-1", "tab-9").error(), "标签页窗口不存在");
  // The address is checked before the kind of tab: tab-1 would fail both checks, and the text is
  // the one about the address.
  EXPECT_EQ(refetch_source(state_, "tab-1", "about:blank").error(),
            "仅 http(s) 页面支持查看源代码");
  EXPECT_EQ(refetch_source(state_, "tab-1", "https://a.test/").error(), "非查看源代码标签");
  EXPECT_TRUE(refetch_source(state_, "tab-3", "https://a.test/"));
}

TEST_F(ViewSourceTest, MainResourceOutcomes) {
  add_tab("tab-1", "https://a.test/");
  add_tab("tab-2", "view-source:http://a.test/p");
  shell_.set_main_resource("tab-1", platform::MainResource{"https://a.test/", 404, "", "nope"});
  // Success means only that the request was started. The HTTP 404 shows up as an event once the
  // pending work has run.
  ASSERT_TRUE(request_page_source(state_, "win-1", "tab-1"));
  shell_.run_pending();
  auto failed = events_named(kFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, R"({"id":"tab-1","reason":"HTTP 404"})");
  EXPECT_FALSE(open_entry(state_, "tab-1"));

  // A page-source tab redirected to https keeps its own address; its view goes blank after.
  ASSERT_TRUE(state_.view_source_views.with([](std::set<std::string>& s) { s.insert("tab-2"); }));
  shell_.set_main_resource(
      "tab-2", platform::MainResource{"https://a.test/p", 200, "text/html", "\xEF\xBB\xBFok\xFF"});
  capture_after_load(state_, "tab-2");
  shell_.run_pending();
  auto ready = events_named(kReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  // The event carries the tab's http address without its view-source prefix, not the https address
  // the resource came from.
  EXPECT_EQ(ready[0].payload,
            R"({"id":"tab-2","mode":"source","tabId":"tab-2","url":"http://a.test/p"})");
  EXPECT_EQ(read_text(folder() / "tab-2.html"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(shell_.webview("tab-2")->url, "about:blank");
  capture_after_load(state_, "tab-2");  // the mark was taken: nothing more
  shell_.run_pending();
  EXPECT_EQ(events_named(kReadyEvent).size(), 1u);
}

TEST_F(ViewSourceTest, OnlyTheStartedScriptsReportCounts) {
  add_tab("tab-1", "https://a.test/page");
  ASSERT_TRUE(request_page_source(state_, "win-1", "tab-1"));
  // With no main resource set for the tab, the request runs a script in the page instead, and the
  // headless shell records its text.
  auto evaluated = shell_.webview("tab-1")->evaluated;
  ASSERT_EQ(evaluated.size(), 1u);
  const std::string script = evaluated[0];
  const auto quote = script.rfind("(\"");
  ASSERT_NE(quote, std::string::npos);
  // Takes the token out of the last ("...") in the script. In f("abc") the match is at 1, the
  // token starts at 3, the closing quote is at 6, and 6 - 1 - 2 gives the length 3.
  const std::string token = script.substr(quote + 2, script.find('"', quote + 2) - quote - 2);

  // A result without a token, or with another one, is dropped: no event and no entry.
  accept_page_source(state_, "tab-1", {"https://evil.test/", "unsolicited", false, {}, {}});
  accept_page_source(state_, "tab-1", {{}, "wrong", false, {}, std::string("not-the-token")});
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(open_entry(state_, "tab-1"));

  // The right token is accepted once, so the repeat below changes nothing. The address inside the
  // result is ignored in favour of the tab's own.
  accept_page_source(state_, "tab-1", {"https://evil.test/", "<p>x</p>", false, {}, token});
  accept_page_source(state_, "tab-1", {{}, "again", false, {}, token});
  ASSERT_EQ(events_named(kReadyEvent).size(), 1u);
  EXPECT_EQ(open_entry(state_, "tab-1")->url, "https://a.test/page");
  EXPECT_EQ(read_text(folder() / "tab-1.html"), "<p>x</p>");
}

TEST_F(ViewSourceTest, DomResultsAndRefetch) {
  add_tab("tab-1", "https://a.test/");
  // The script result arrives as JSON, so a quoted string is unpacked to its content; text that
  // does not parse is stored as it came.
  accept_dom_source(state_, "win-1", "tab-1", "https://a.test/", std::string(R"("<html>")"));
  EXPECT_EQ(read_text(folder() / "tab-1.html"), "<html>");
  accept_dom_source(state_, "win-1", "tab-1", "https://a.test/", std::string("{not json"));
  EXPECT_EQ(read_text(folder() / "tab-1.html"), "{not json");
  events_.clear();
  // A stored DOM entry with the same address is announced again at once, without pending work in
  // the shell. Another address is refused, and the entry and its page file are gone afterwards.
  ASSERT_TRUE(refetch_source(state_, "tab-1", "https://a.test/"));
  auto ready = events_named(kReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0].payload.find(R"("mode":"dom")"), std::string::npos);
  EXPECT_EQ(refetch_source(state_, "tab-1", "https://b.test/").error(), "非查看源代码标签");
  EXPECT_FALSE(open_entry(state_, "tab-1"));
  EXPECT_FALSE(fs::exists(folder() / "tab-1.html"));
}

}  // namespace
}  // namespace kes::mod_view_source
