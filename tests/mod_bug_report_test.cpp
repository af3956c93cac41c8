/*
 * Checks a bug report on its whole way: the limits on its fields, the reading of attachments, the
 * multipart body as a server receives it, the wording of the server's replies and the window that
 * is opened for it. Most cases start from one valid report and spoil a single thing, so the error
 * can be traced to that change. The Service tests talk to a local server whose mode, the first
 * part of the address path, picks the reply, and which keeps the request for reading back. The
 * window tests run on the tabs fixture, where opening stores a page address and taking it empties
 * the store.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "mod_bug_report/submit.h"
#include "mod_bug_report/window.h"
#include "support/bug_report_server.h"
#include "tabs_fixture.h"
#include "util/base64.h"

namespace kes {
namespace {

namespace fs = std::filesystem;
using mod_bug_report::Attachment;
using mod_bug_report::Report;

// The process id separates parallel runs and the counter separates calls within one run, so two
// calls with the same word get different folders. The caller removes the folder.
fs::path fresh_dir(std::string_view what) {
  static std::atomic<int> n{0};
  fs::path p = fs::temp_directory_path() / ("kes-bug-" + std::string(what) + "-" +
                                            std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// std::string can only repeat a single byte, while "问" takes three in UTF-8, so whole units are
// appended. 20,000 of them make 60,000 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Passes each check as it stands, which the first row of the table below confirms. A failing row
// is then due to its own change.
Report valid_report() {
  Report r;
  r.severity = "major";
  r.symptoms = "crash";
  r.description = "页面白屏";
  r.page_url = "https://x.test/";
  r.sysinfo = "{}";
  return r;
}

// Only the size matters to the checks, so the content is a plain fill. Size 0 gives the empty
// attachment that must be refused.
Attachment bytes(std::size_t n, std::string name = "a.bin") {
  return {std::move(name), std::vector<std::uint8_t>(n, 'a')};
}

// The checks run in a fixed order, and the first that fails is the answer.
TEST(Checks, OrderedTable) {
  struct Case {
    const char* what;
    std::function<void(Report&)> change;
    std::string want;  // "" passes
  };
  // Two rows carry two faults each to prove the order: a blank description wins over 5000
  // characters of sysinfo, and 21 attachments win over an empty one among them. The limits are
  // inclusive, so 4096 passes and 4097 fails. The description is counted in characters, not bytes,
  // or 20,000 CJK characters would be refused.
  const std::vector<Case> cases = {
      {"valid", [](Report&) {}, ""},
      {"blank description before too-long sysinfo",
       [](Report& r) {
         r.description = "  \t\n";
         r.sysinfo = std::string(5000, 's');
       },
       "问题描述不能为空"},
      {"20,000 CJK characters pass", [](Report& r) { r.description = repeat("问", 20000); }, ""},
      {"20,001 CJK characters", [](Report& r) { r.description = repeat("问", 20001); },
       "问题描述过长（上限 20000 字符）"},
      {"sysinfo of 4096 passes", [](Report& r) { r.sysinfo = std::string(4096, 's'); }, ""},
      {"sysinfo of 4097", [](Report& r) { r.sysinfo = std::string(4097, 's'); }, "系统信息过长"},
      {"page address of 2049", [](Report& r) { r.page_url = std::string(2049, 'u'); },
       "页面地址过长"},
      {"20 attachments pass", [](Report& r) { r.attachments.assign(20, bytes(1)); }, ""},
      {"21 attachments: the count before any size",
       [](Report& r) {
         r.attachments.assign(21, bytes(1));
         r.attachments[0].data.clear();
       },
       "附件数量超限（最多 20 个）"},
      {"empty attachment", [](Report& r) { r.attachments = {bytes(0)}; },
       "附件大小超限（单个最多 10MB）"},
      {"10 MiB attachment passes", [](Report& r) { r.attachments = {bytes(10485760)}; }, ""},
      {"10 MiB + 1", [](Report& r) { r.attachments = {bytes(10485761)}; },
       "附件大小超限（单个最多 10MB）"},
  };
  for (const auto& c : cases) {
    // A new report for each row, so no change carries over to the next.
    Report r = valid_report();
    c.change(r);
    auto checked = mod_bug_report::check_report(r);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.want) << c.what;
  }
}

TEST(Checks, NormalisationOfSeveritySymptomsAndFileNames) {
  EXPECT_EQ(mod_bug_report::normalize_severity("major"), "major");
  // The match is exact in case, and an unknown or empty severity falls back to "minor" instead of
  // failing the report.
  EXPECT_EQ(mod_bug_report::normalize_severity("MAJOR"), "minor");
  EXPECT_EQ(mod_bug_report::normalize_severity(""), "minor");
  using V = std::vector<std::string>;
  // The pieces are not trimmed: " white" with its leading space matches no known symptom and is
  // dropped.
  EXPECT_EQ(mod_bug_report::normalize_symptoms("crash, white"), V{"crash"});
  // Order and duplicates are kept. Only unknown names are removed.
  EXPECT_EQ(mod_bug_report::normalize_symptoms("white,white,crash"),
            (V{"white", "white", "crash"}));
  EXPECT_EQ(mod_bug_report::normalize_symptoms("Crash,slow"), V{});
  EXPECT_EQ(mod_bug_report::normalize_symptoms(""), V{});
  // Both kinds of slash end the folder part, whatever system the path came from.
  EXPECT_EQ(mod_bug_report::part_file_name("dir\\sub\\shot.png"), "shot.png");
  EXPECT_EQ(mod_bug_report::part_file_name("dir/sub/shot.png"), "shot.png");
  // A quote or line break would end the quoted file name in the part's header early, so these
  // characters are removed.
  EXPECT_EQ(mod_bug_report::part_file_name("a\"b\r\n.txt"), "ab.txt");
  // The cut is at 200 characters, here 600 bytes. Cutting by bytes could split a character.
  EXPECT_EQ(mod_bug_report::part_file_name(repeat("图", 250)), repeat("图", 200));
  const std::string b1 = mod_bug_report::make_boundary(), b2 = mod_bug_report::make_boundary();
  // The fixed start "----Kestrova" is 12 characters long, and 32 more follow that differ from call
  // to call.
  EXPECT_EQ(b1.size(), 12u + 32u);
  EXPECT_TRUE(b1.starts_with("----Kestrova"));
  EXPECT_NE(b1, b2);
}

TEST(AttachmentRead, SizesAndFailures) {
  const fs::path dir = fresh_dir("read");
  // The stream is a temporary that closes at the end of its statement, so the full size is on disk
  // when the path is returned.
  auto write = [&](std::string name, std::size_t n) {
    std::ofstream(dir / name, std::ios::binary) << std::string(n, 'x');
    return dir / name;
  };
  // One byte over 10 x 1024 x 1024. The file of exactly 10485760 bytes further down must pass.
  auto big = mod_bug_report::bug_attachment_read(write("big.bin", 10485761));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "文件超过 10MB（上限 10485760 字节）");
  auto empty = mod_bug_report::bug_attachment_read(write("empty.bin", 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "文件为空，无法作为附件");
  auto missing = mod_bug_report::bug_attachment_read(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取文件失败: No such file or directory");
  auto folder = mod_bug_report::bug_attachment_read(dir);
  ASSERT_FALSE(folder);
  // Only the start is compared, because the system's reason for refusing to read a folder is not
  // fixed here.
  EXPECT_TRUE(folder.error().starts_with("读取文件失败: ")) << folder.error();
  auto limit = mod_bug_report::bug_attachment_read(write("limit.bin", 10485760));
  ASSERT_TRUE(limit) << limit.error();
  EXPECT_EQ(limit->name, "limit.bin");
  EXPECT_EQ(limit->size, 10485760u);
  auto small = mod_bug_report::bug_attachment_read(write("s.txt", 2));
  ASSERT_TRUE(small);
  // Two bytes "xx" fill 16 of the 24 bits in a base64 group, hence three letters and one "=".
  EXPECT_EQ(small->dataBase64, "eHg=");
  fs::remove_all(dir);
}

// Each test gets its own folder and server, so what seen() returns can't come from another test's
// request.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("service");
    server = std::make_unique<testing::BugReportServer>(dir);
    ASSERT_GT(server->port(), 0);
  }
  void TearDown() override {
    // The server goes before its folder, since it keeps its files there.
    server.reset();
    fs::remove_all(dir);
  }
  // Passes the server's CA file along, without which the connection is refused. The timeout is in
  // milliseconds, and only the slow case needs a short one.
  Result<std::string> submit(std::string_view mode, Report r = valid_report(),
                             long timeout_ms = 20000) {
    return mod_bug_report::submit_report(r, {server->base(mode), server->ca_path(), timeout_ms});
  }
  fs::path dir;
  std::unique_ptr<testing::BugReportServer> server;
};

// What the service sees, read by Python's email parser: seven text parts in order, then the files.
TEST_F(Service, BodyAsTheEmailParserReadsIt) {
  Report r = valid_report();
  r.severity = "MAJOR";
  r.symptoms = "white,bogus,crash";
  r.description = "  第一行\r\n第二行  ";
  // The names carry a folder part and a quote to be cleaned. The first file holds a zero byte and
  // a line break, which would shorten or change it if the body were built as text.
  r.attachments = {{"C:\\shots\\one.png", {0x89, 'P', 'N', 'G', 0, '\r', '\n'}},
                   {"dir/two\".txt", {'h', 'i'}}};
  auto id = submit("ok", r);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "R-1");
  EXPECT_EQ(server->seen("path.txt"), "/ok/bugs/bugs-report.php");
  auto parts = json::parse(server->seen("parts.json"));
  ASSERT_TRUE(parts) << parts.error();
  // Seven text parts and two files. Stopping here on another count keeps the indexes below in
  // range.
  ASSERT_EQ(parts->as_array().size(), 9u) << server->seen("parts.json");
  // Severity and symptoms arrive normalised, but the description keeps its outer spaces and line
  // breaks. The honeypot is sent as an empty value, not left out.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"app_version", "0.1.3"},
      {"severity", "minor"},
      {"symptoms", "white,crash"},
      {"description", "  第一行\r\n第二行  "},
      {"page_url", "https://x.test/"},
      {"sysinfo", "{}"},
      {"honeypot", ""}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const json::Value& p = parts->as_array()[i];
    EXPECT_EQ(p.find("name")->as_string(), texts[i].first);
    EXPECT_TRUE(p.find("filename")->is_null()) << texts[i].first;
    EXPECT_EQ(p.find("value")->as_string(), texts[i].second) << texts[i].first;
  }
  const json::Value& one = parts->as_array()[7];
  EXPECT_EQ(one.find("name")->as_string(), "files[]");
  EXPECT_EQ(one.find("filename")->as_string(), "one.png");
  EXPECT_EQ(one.find("type")->as_string(), "application/octet-stream");
  // All 7 bytes arrive, so neither the zero byte nor the line break cut the file short.
  EXPECT_EQ(one.find("size")->as_u64(), 7u);
  EXPECT_EQ(parts->as_array()[8].find("filename")->as_string(), "two.txt");
  const std::string headers = server->seen("headers.txt");
  EXPECT_NE(headers.find("Content-Type: multipart/form-data; boundary=----Kestrova"),
            std::string::npos)
      << headers;
  EXPECT_TRUE(server->seen("body.bin").ends_with("--\r\n"));
}

TEST_F(Service, WithoutAttachmentsTheClosingLineFollowsTheHoneypot) {
  ASSERT_TRUE(submit("ok"));
  const std::string body = server->seen("body.bin");
  // The first line break ends the header, the second is the blank line before the value, and the
  // third follows the empty value and leads to the boundary.
  EXPECT_NE(body.find("name=\"honeypot\"\r\n\r\n\r\n--"), std::string::npos);
  EXPECT_TRUE(body.ends_with("--\r\n"));
}

// How the service's answers read to the user.
TEST_F(Service, ReplyTable) {
  struct Case {
    const char* mode;
    std::string want;
  };
  // A missing id and one of the wrong type read the same to the user. The HTTP 500 row quotes the
  // start of the reply: "<html>" is 6 characters and 194 more make 200. The 404 row has nothing to
  // quote.
  const std::vector<Case> cases = {
      {"ok", "R-1"},
      {"ok-text", "服务器拒绝提交"},
      {"refused", "今天不收"},
      {"noid", "服务器未返回报告编号"},
      {"numid", "服务器未返回报告编号"},
      {"notjson", "服务器响应格式异常"},
      {"e500", "服务器错误（HTTP 500）：<html>" + std::string(194, 'x')},
      {"e404", "服务器错误（HTTP 404）"},
  };
  for (const auto& c : cases) {
    auto got = submit(c.mode);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.mode;
  }
}

TEST_F(Service, TimeOutAndRefusedPlainHttpAreRequestFailures) {
  // The wait is cut to one second. Only the start of the message is compared, as the rest
  // describes the particular network failure.
  auto slow = submit("slow", valid_report(), 1000);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("网络请求失败：")) << slow.error();
  // Reports never leave unencrypted, whatever the configured address says.
  auto plain = mod_bug_report::submit_report(
      valid_report(), {"http://127.0.0.1:" + std::to_string(server->port()) + "/ok", {}, 2000});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("网络请求失败：")) << plain.error();
  // A server whose CA is not trusted is refused.
  auto untrusted = mod_bug_report::submit_report(valid_report(), {server->base("ok"), {}, 5000});
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("网络请求失败：")) << untrusted.error();
}

TEST(Submit, UnconfiguredEndpointAfterTheChecks) {
  Report blank = valid_report();
  blank.description = " ";
  // Description and address are both blank, and the description is reported, so the checks run
  // before the address is looked at.
  EXPECT_EQ(mod_bug_report::submit_report(blank, {"", {}, 1000}).error(), "问题描述不能为空");
  EXPECT_EQ(mod_bug_report::submit_report(valid_report(), {"", {}, 1000}).error(),
            "网络请求失败：报告服务地址未配置");
}

// --- The window -------------------------------------------------------------------------------

class ReportWindow : public testing::TabsFixture {};

TEST_F(ReportWindow, OpensOnceOverTheBrowserWindowAndHandsThePayloadOnce) {
  // The window must have the focus before the report opens, as its place is worked out from that
  // window.
  const std::string win = window();
  (void)shell.focus_window(win);
  mod_bug_report::bug_report_open(state, std::string("https://x.test/"));
  auto w = shell.window("app-report-bug");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "报告问题");
  EXPECT_EQ(w->spec.inner_size, (platform::Size{700, 760}));
  ASSERT_TRUE(w->spec.min_size);
  EXPECT_EQ(*w->spec.min_size, (platform::Size{480, 520}));
  EXPECT_FALSE(w->spec.menu_bar);
  EXPECT_TRUE(w->geometry.visible);
  // Centred over the browser window at (100, 50), 1200 x 800.
  EXPECT_EQ(w->geometry.outer_position, (platform::Point{100 + 250, 50 + 20}));
  // Open again with another address: the window comes forward, the payload stays.
  mod_bug_report::bug_report_open(state, std::string("https://y.test/"));
  auto first = mod_bug_report::bug_report_take_payload(state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, std::optional<std::string>("https://x.test/"));
  // The first take emptied the store, so a second one finds nothing.
  EXPECT_FALSE(mod_bug_report::bug_report_take_payload(state));
}

TEST_F(ReportWindow, FocusedPageAddressOnlyForWebSchemes) {
  const std::string win = window();
  (void)shell.focus_window(win);
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  // "file" addresses count too. The scheme is compared by exact case, so "HTTPS" in capitals gives
  // no address.
  const std::vector<Case> cases = {{"https://a.test/p", "https://a.test/p"},
                                   {"file:///tmp/a.txt", "file:///tmp/a.txt"},
                                   {"about:blank", std::nullopt},
                                   {"HTTPS://a.test/", std::nullopt}};
  for (const auto& c : cases) {
    // Each row adds a tab to the same window, so the result must come from the newest one and not
    // from those of earlier rows.
    auto t = tab(win, c.url);
    // The tab model may rewrite the address; the test sets the one it asks about.
    (void)state.windows.with([&](std::vector<app::WindowTabs>& windows) {
      for (auto& w : windows)
        for (auto& tb : w.tabs)
          if (tb.id == t.id) tb.url = c.url;
    });
    // Lets the work started by opening the tab run before the address is asked for.
    drain();
    EXPECT_EQ(mod_bug_report::focused_page_url(state), c.want) << c.url;
  }
  (void)shell.fire_window_event({platform::WindowEventKind::Unfocused, win, {}, {}});
  // The tabs are still there, but with no window in focus there is no page to report on.
  EXPECT_EQ(mod_bug_report::focused_page_url(state), std::nullopt);
}

}  // namespace
}  // namespace kes
