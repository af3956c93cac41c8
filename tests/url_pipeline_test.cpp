/*
 * Checks how typed text and URLs become load targets, how file URLs become paths, and how text
 * files are read back for a page. The fixture cases install a new application state in the process
 * and call the pipeline functions directly; the text-file cases add the command table on top and
 * go through the command dispatcher. The tool cases run the built programs in a shell instead, and
 * compare their exit codes and printed JSON. The state, the keyword lookup and the command table
 * are shared by the whole process, so each fixture puts back what it installed before the next
 * case starts.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_all.h"
#include "commands/dispatch.h"
#include "file_rules/file_rules.h"
#include "json/json.h"
#include "url_pipeline/text_file.h"
#include "url_pipeline/url_pipeline.h"

namespace {

using namespace kes;
using namespace kes::url_pipeline;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error, so callers notice it by what
// they do with the text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes exactly `size` bytes, so a caller can place a file on either side of a size limit. The
// content is one repeated letter and carries no meaning.
void write_bytes(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(size, 'a');
  out << chunk;
}

// Comparing names instead of enum values lets the JSON table spell the route as a string, and
// makes a failed expectation print readable text.
std::string route_text(RouteKind kind) {
  return std::string(route_kind_name(kind));
}

// A fresh folder per test under the system temp folder.
fs::path make_temp_dir(const std::string& tag) {
  // create_directories doesn't complain about a folder that already exists, so the two random
  // numbers in the name are what keeps simultaneous runs out of each other's folders.
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() /
                 ("kes-url-pipeline-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// The bookmark keywords of the table: one, two and three hops, an empty URL, scripts, a routing
// form and a local path.
std::optional<std::string> fake_keyword(std::string_view keyword) {
  // The transparent comparator std::less<> lets find() take the string_view as it is, without
  // building a std::string for each lookup.
  static const std::map<std::string, std::string, std::less<>> kKeywords = {
      {"k-host", "example.org"},
      {"k-url", "https://example.net/k"},
      {"hop1", "hop2"},
      {"hop2", "example.com/two"},
      {"c1", "c2"},
      {"c2", "c3"},
      {"c3", "example.com/three"},
      {"k-empty", ""},
      {"k-js", "javascript:alert(1)"},
      {"k-js-spaced", " \tJavaScript:alert(1)"},
      {"k-internal", "internal:blank"},
      {"k-path", "/tmp/kes-no-such/说明.md"},
  };
  auto it = kKeywords.find(keyword);
  // No value means "not a keyword". That differs from "k-empty", which is found and returns an
  // empty string.
  if (it == kKeywords.end()) return std::nullopt;
  return it->second;
}

// Gives each case its own application state, and a temp folder only if the case asks for one.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = app::AppState::create();
    // The state that was installed before is kept so that TearDown can put it back.
    previous_ = app::install_app_state(state_.get());
  }
  void TearDown() override {
    // The lookup outlives the fixture object; left in place, it would make keywords resolve in
    // cases that expect none.
    set_keyword_lookup(nullptr);
    // This has to come before the fixture's members are destroyed, or the process would keep a
    // pointer to a dead state.
    app::install_app_state(previous_);
    if (!temp_.empty()) fs::remove_all(temp_);
  }
  // Replaces the whole settings object, so keys from an earlier call are gone and not merged. A
  // failed ASSERT here returns from this helper only; the calling case goes on.
  void set_settings(json::Object settings) {
    ASSERT_TRUE(
        state_->settings.with([&](json::Value& v) { v = json::Value(std::move(settings)); }));
  }
  // Created on first use; later calls in the same case return the same folder.
  const fs::path& temp() {
    if (temp_.empty()) temp_ = make_temp_dir("t");
    return temp_;
  }

  std::unique_ptr<app::AppState> state_;
  app::AppState* previous_ = nullptr;
  fs::path temp_;
};

// ---- the address-bar table ----

TEST_F(PipelineTest, ResolveInputFollowsTheTable) {
  set_keyword_lookup(fake_keyword);
  auto table =
      json::parse(read_text(fs::path(KES_SOURCE_DIR) / "tests/url_pipeline/resolve_table.json"));
  ASSERT_TRUE(table) << table.error();
  // `rows` points into `table`, which therefore has to stay alive for the whole loop.
  const json::Value* rows = table->as_object().find("rows");
  ASSERT_TRUE(rows && rows->is_array());
  // Without a lower bound, an emptied or cut-down table would pass with little or nothing checked.
  ASSERT_GT(rows->as_array().size(), 40u);
  for (const json::Value& row : rows->as_array()) {
    const json::Array& c = row.as_array();
    // The columns are input, default scheme, then the expected url, target, page kind, plugin id,
    // resolved flag and route name. The size is asserted first because the code below indexes up
    // to c[7].
    ASSERT_EQ(c.size(), 8u);
    const std::string& input = c[0].as_string();
    SCOPED_TRACE("input \"" + input + "\" scheme " + c[1].as_string());
    ResolvedInput got = resolve_input(*state_, input, c[1].as_string());
    EXPECT_EQ(got.url, c[2].as_string());
    EXPECT_EQ(got.target, c[3].as_string());
    EXPECT_EQ(got.page_kind, c[4].as_string());
    EXPECT_EQ(got.plugin_id, c[5].as_string());
    EXPECT_EQ(got.resolved, c[6].as_bool());
    EXPECT_EQ(route_text(got.route), c[7].as_string());
  }
}

TEST_F(PipelineTest, WithoutALookupNoTextIsAKeyword) {
  EXPECT_FALSE(resolve_input(*state_, "k-host", "https").resolved);
  set_keyword_lookup([](std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(resolve_input(*state_, "example.com", "https").target, "https://example.com");
}

TEST_F(PipelineTest, OrBlankReplacesOnlyUnresolvedResults) {
  // "internal:blank" typed as input is itself unresolved, so the blank result here comes from the
  // fallback, just as it does for "no address".
  EXPECT_EQ(resolve_input_or_blank(*state_, "internal:blank", "https"), blank_result());
  EXPECT_EQ(resolve_input_or_blank(*state_, "no address", "https"), blank_result());
  EXPECT_EQ(resolve_input_or_blank(*state_, "example.com", "http").target, "http://example.com");
  const ResolvedInput unresolved = resolve_input(*state_, "word", "https");
  EXPECT_EQ(unresolved, unresolved_result());
  // An unresolved result still carries a route, Internal, so callers have to look at `resolved`
  // and not at the route to tell failure.
  EXPECT_EQ(route_text(unresolved.route), "Internal");
}

TEST(DisplayForm, DecodingKeepsReservedEscapesAndInvalidText) {
  struct Case {
    std::string in, out;
  };
  // Decoding is a single pass: in "/%25%41" the first escape gives "%" and the second "A", and the
  // resulting "%A" is not read again. Reserved characters stay escaped, in the letter case they
  // came in, because decoding them would change how the URL splits into parts.
  const std::vector<Case> cases = {
      {"/a%20b", "/a b"},
      {"/%E4%B8%AD", "/中"},
      {"/%e4%b8%ad", "/中"},
      {"/a%2Fb%2fc", "/a%2Fb%2fc"},
      {"/%21%23%24%26%27%28%29%2A%2B%2C%3A%3B%3D%3F%40%5B%5D",
       "/%21%23%24%26%27%28%29%2A%2B%2C%3A%3B%3D%3F%40%5B%5D"},
      {"/%25%41", "/%A"},
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%G1", "/%G1"},
      {"/%E4%B8", "/%E4%B8"},        // a cut sequence leaves the whole text as it was
      {"/%C3%A9%FF", "/%C3%A9%FF"},  // one bad byte does too
  };
  for (const auto& c : cases) EXPECT_EQ(decode_for_display(c.in), c.out) << c.in;
}

TEST(DisplayForm, OnlyWebAndFileUrlsHaveOne) {
  // Scheme and host turn to lower case, the password and the default port 443 are dropped while
  // the user name stays, and the escapes are decoded in path, query and fragment alike.
  EXPECT_EQ(display_url("HTTPS://U:P@Example.COM:443/%7Ex?%20#%20"),
            "https://U@example.com/~x? # ");
  EXPECT_EQ(display_url("file:///tmp/a%20b.txt"), "file:///tmp/a b.txt");
  // An empty query or fragment keeps its delimiter.
  EXPECT_EQ(display_url("https://a.b/?"), "https://a.b/?");
  EXPECT_EQ(display_url("https://a.b/#"), "https://a.b/#");
  EXPECT_EQ(display_url("about:blank"), std::nullopt);
  EXPECT_EQ(display_url("ftp://a.b/"), std::nullopt);
  EXPECT_EQ(display_url("not a url"), std::nullopt);
  EXPECT_EQ(display_url("https://"), std::nullopt);
}

TEST(SchemePrefix, Cases) {
  struct Case {
    std::string text;
    bool scheme;
  };
  // A dot before the colon rules a scheme out, which keeps "example.com:80" a host and port;
  // "x1+-:y" has no dot and passes. A single letter is enough, so a Windows drive path counts as
  // having a prefix, and nothing need follow the colon, as in "h:".
  const std::vector<Case> cases = {
      {"about:history", true},
      {"C:\\a.txt", true},
      {"a+b-c.d:x", false},
      {"x1+-:y", true},
      {"example.com:80", false},
      {"a b:c", false},
      {"a/b:c", false},
      {"1a:b", false},
      {":x", false},
      {"word", false},
      {"", false},
      {"h:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_scheme_prefix(c.text), c.scheme) << c.text;
}

// ---- routing ----

TEST_F(PipelineTest, RoutingOverATempTree) {
  const fs::path root = temp();
  fs::create_directories(root / "dir");
  fs::create_directories(root / "a#b%c、d");
  // The names differ in what they probe: upper case and a space in "A B.TXT", and "h.md5", whose
  // extension begins like Markdown's but must open as text.
  for (const char* name : {"A B.TXT", "n.md", "r.markdown", "h.md5", "d.db", "p.png", "doc.pdf"}) {
    write_bytes(root / name, 3);
  }
  const std::string base = "file://" + root.string();
  const std::string r = root.string();
  struct Case {
    std::string url;
    std::string target;
    RouteKind route;
  };
  // Runs against the settings in force at the time of the call, so the same URL can be checked
  // again after each set_settings below.
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      RouteTarget got = route_url(*state_, c.url);
      EXPECT_EQ(got.target, c.target);
      EXPECT_EQ(route_text(got.route), route_text(c.route));
    }
  };
  // Targets carry the decoded path ("A%20B.TXT" gives "A B.TXT"), and a folder keeps its trailing
  // slash. URLs that name no local path, because of a foreign host, an escaped slash or an escaped
  // NUL, come back unchanged for the web view.
  run({
      {base + "/dir", "internal:folder" + r + "/dir", RouteKind::Internal},
      {base + "/dir/", "internal:folder" + r + "/dir/", RouteKind::Internal},
      {base + "/A%20B.TXT", "internal:txt" + r + "/A B.TXT", RouteKind::Internal},
      {base + "/n.md", "internal:md" + r + "/n.md", RouteKind::Internal},
      {base + "/r.markdown", "internal:md" + r + "/r.markdown", RouteKind::Internal},
      {base + "/h.md5", "internal:txt" + r + "/h.md5", RouteKind::Internal},
      {base + "/d.db", "internal:sqlite" + r + "/d.db", RouteKind::Internal},
      {base + "/p.png", base + "/p.png", RouteKind::WebView},
      {base + "/doc.pdf", base + "/doc.pdf", RouteKind::WebView},
      {"file://localhost" + r + "/n.md", "internal:md" + r + "/n.md", RouteKind::Internal},
      {"file://localhost/", "internal:folder/", RouteKind::Internal},
      {"file://host" + r + "/n.md", "file://host" + r + "/n.md", RouteKind::WebView},
      {base + "/dir%2Fn.md", base + "/dir%2Fn.md", RouteKind::WebView},
      {base + "/n%00.md", base + "/n%00.md", RouteKind::WebView},
      {"", "", RouteKind::WebView},
      {"view-source:", "special:source/", RouteKind::Source},
      {"view-source:x", "special:source/x", RouteKind::Source},
      {"about:", "about:", RouteKind::WebView},
  });

  // From here on only the settings change: with image viewing on and no format list given, a PNG
  // moves from the web view to the internal viewer.
  set_settings(json::Object{{"dogfood.image.enable", json::Value(true)}});
  run({{base + "/p.png", "internal:image" + r + "/p.png", RouteKind::Internal}});
  // The text "true" works like the boolean. The format list replaces the default one: "bmp pdf"
  // lacks png, so the PNG goes back to the web view while the PDF is now taken as an image.
  set_settings(json::Object{{"dogfood.image.enable", json::Value("true")},
                            {"dogfood.image.formats", json::Value("bmp pdf")}});
  run({{base + "/p.png", base + "/p.png", RouteKind::WebView},
       {base + "/doc.pdf", "internal:image" + r + "/doc.pdf", RouteKind::Internal}});
  set_settings(json::Object{{"dogfood.image.enable", json::Value("false")}});
  run({{base + "/p.png", base + "/p.png", RouteKind::WebView}});

  // A typed path holding "#", "%" and "、" names exactly that folder.
  ResolvedInput typed = resolve_input(*state_, r + "/a#b%c、d", "https");
  EXPECT_EQ(typed.target, "internal:folder" + r + "/a#b%c、d");
  EXPECT_EQ(typed.page_kind, "folder");
  // The url field is for display: "#" stays as %23, since a bare one would start a fragment, while
  // "%" and "、" appear as typed.
  EXPECT_EQ(typed.url, "file://" + r + "/a%23b%c、d");
  EXPECT_EQ(route_text(typed.route), "Internal");
}

TEST_F(PipelineTest, TheRulesDecideBeforeTheExtension) {
  const fs::path root = temp();
  // This folder is the only entry created. The files named below don't exist, so their results
  // follow from the name and the rules alone.
  fs::create_directories(root / "dir.txt");
  const std::string r = root.string();
  auto rule = [](std::string ext, std::string kind, std::string plugin = "") {
    records::HandlerRule h;
    h.ext = {std::move(ext)};
    h.kind = std::move(kind);
    h.plugin = std::move(plugin);
    return h;
  };
  // The rule matches the extension but excludes the folder of this case. That makes x.exe a
  // refusal, not a fall-through to the default handling.
  records::HandlerRule refuse = rule("exe", "internal");
  refuse.exclude = {r};
  ASSERT_TRUE(state_->file_rules.with([&](std::vector<records::HandlerRule>& rules) {
    rules = {rule("csv", "plugin", "csv-view"), refuse, rule("txt", "webview"),
             rule("zip", "internal")};
  }));
  ResolvedInput plugin = resolve_input(*state_, r + "/t.csv", "https");
  // The target is the plugin id, a slash and then the absolute path, hence the two slashes in a
  // row.
  EXPECT_EQ(plugin.target, "plugin:csv-view/" + r + "/t.csv");
  EXPECT_EQ(plugin.page_kind, "plugin");
  EXPECT_EQ(plugin.plugin_id, "csv-view");
  EXPECT_EQ(route_text(plugin.route), "Internal");

  // The same refusal shows up in two ways: resolve_input reports an unresolved result, route_url
  // returns the reject target.
  EXPECT_EQ(resolve_input(*state_, r + "/x.exe", "https"), unresolved_result());
  EXPECT_EQ(route_url(*state_, "file://" + r + "/x.exe").target, kRejectTarget);
  // Without the "webview" rule a .txt name would go to the internal text viewer, as in the routing
  // case above.
  EXPECT_EQ(route_url(*state_, "file://" + r + "/a.txt"), file_target("file://" + r + "/a.txt"));
  // A built-in choice without a viewer for the file keeps the file URL.
  EXPECT_EQ(route_url(*state_, "file://" + r + "/a.zip"), file_target("file://" + r + "/a.zip"));
  // A folder is a folder whatever the rules say of its name.
  EXPECT_EQ(route_url(*state_, "file://" + r + "/dir.txt").target,
            "internal:folder" + r + "/dir.txt");
}

TEST(FileNames, TextAndMarkdown) {
  // A name that is nothing but the extension counts too.
  EXPECT_TRUE(is_text_file_name(".txt"));
  EXPECT_TRUE(is_text_file_name("/x/A.SHA256"));
  EXPECT_FALSE(is_text_file_name("/x/a.md"));
  EXPECT_TRUE(is_markdown_file_name("/x/a.MarkDown"));
  EXPECT_FALSE(is_markdown_file_name("/x/a.md5"));
  EXPECT_EQ(internal_txt_url("/a b.txt"), "internal:txt/a b.txt");
  EXPECT_EQ(internal_md_url("/a.md"), "internal:md/a.md");
}

TEST(FileUrlToPath, PosixForm) {
  EXPECT_EQ(file_url_to_path("file:///home/u/a%20b.txt"), "/home/u/a b.txt");
  EXPECT_EQ(file_url_to_path("file://localhost/home/u/%E4%B8%AD"), "/home/u/中");
  EXPECT_EQ(file_url_to_path("file:///"), "/");
  EXPECT_EQ(file_url_to_path("file://server/share/a"), std::nullopt);
  // Decoding %2F would turn one path component into two, and a NUL would end the path early in
  // system calls, so both give no path.
  EXPECT_EQ(file_url_to_path("file:///a%2Fb"), std::nullopt);
  EXPECT_EQ(file_url_to_path("file:///a%00b"), std::nullopt);
  EXPECT_EQ(file_url_to_path("https://a.b/c"), std::nullopt);
  // The scheme is matched in lower case only.
  EXPECT_EQ(file_url_to_path("FILE:///a"), std::nullopt);
}

TEST(FileUrlToPath, WindowsFormOfTheDriveLetterAlgorithm) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  // A trailing slash is dropped from "c:/dir/" but kept for the bare root "C:\", and the drive
  // letter keeps its case. The invalid byte %FF becomes the replacement character U+FFFD, bytes EF
  // BF BD. Without a drive letter there is no path.
  const std::vector<Case> cases = {
      {"file:///C:/a%20b/c.txt", "C:\\a b\\c.txt"},
      {"file:///C:/", "C:\\"},
      {"file:///c:/dir/", "c:\\dir"},
      {"file://localhost/D:/x", "D:\\x"},
      {"file://LOCALHOST/D:/x", "D:\\x"},
      {"file:///C:\\win\\sys", "C:\\win\\sys"},
      {"file:///C:/%FF", "C:\\\xEF\xBF\xBD"},
      {"file://server/share/a", std::nullopt},
      {"file:///home/u", std::nullopt},
      {"file:///", std::nullopt},
      {"file://", std::nullopt},
      {"http://C:/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url_to_windows_path(c.url), c.path) << c.url;
}

// ---- reading text files ----

class TextFileTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // Clears handlers that an earlier case may have left, so bind_all starts from an empty table.
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_all());
  }
  void TearDown() override {
    // Reverse order of SetUp: the handlers go before the state they were bound under.
    commands::unbind_all();
    PipelineTest::TearDown();
  }
  // The reply as a page sees it: the JSON text, or "!" and the error text.
  static std::string call(const std::string& command, const std::string& path) {
    json::Object args{{"path", json::Value(path)}};
    // This text survives if the callback never runs, so a missing reply fails the comparison
    // visibly. The callback writes to this local by reference, so the reply has to arrive before
    // `call` returns.
    std::string out = "<no reply>";
    commands::Call c{command, json::CallArgs::from_json(json::Value(std::move(args))), "win-1",
                     "win-1", "kes://app/index.html"};
    EXPECT_TRUE(commands::invoke_handler(
        std::move(c), [&](Result<std::string> r) { out = r ? *r : "!" + r.error(); }));
    return out;
  }
};

TEST_F(TextFileTest, SizeLimitAndErrors) {
  const fs::path root = temp();
  // 2097152 is 2 x 1024 x 1024, the largest size accepted; one byte more is refused. The message
  // rounds to one decimal: 2097153 / 1048576 prints as 2.0, and 3670016 / 1048576 is exactly 3.5.
  write_bytes(root / "limit.txt", 2097152);
  write_bytes(root / "over.txt", 2097153);
  write_bytes(root / "big.txt", 3670016);
  auto read_limit = commands::read_text_file((root / "limit.txt").string());
  ASSERT_TRUE(read_limit) << read_limit.error();
  EXPECT_EQ(read_limit->bytes.size(), 2097152u);
  EXPECT_EQ(read_limit->name, "limit.txt");
  EXPECT_EQ(read_limit->path, (root / "limit.txt").string());

  for (const std::string command : {"txt_read", "md_read"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, (root / "over.txt").string()),
              "!文件过大（2.0MB），请在外部编辑器打开");
    EXPECT_EQ(call(command, (root / "big.txt").string()), "!文件过大（3.5MB），请在外部编辑器打开");
    EXPECT_EQ(call(command, root.string()), "!目标不是文件");
    // The tail of this message is the system's own text for ENOENT.
    EXPECT_EQ(call(command, (root / "missing.txt").string()),
              "!读取文件失败: No such file or directory");
  }
}

TEST_F(TextFileTest, RepliesCarryTheBytesAndFollowLinks) {
  const fs::path root = temp();
  {
    std::ofstream out(root / "a.md", std::ios::binary);
    // The explicit length 4 is needed because the string holds a NUL; without it the text would
    // end after 0xFF. The reply lists the same bytes as 104, 255, 0 and 105.
    out << std::string("h\xFF\0i", 4);
  }
  fs::create_symlink(root / "a.md", root / "link.md");
  fs::create_symlink(root, root / "dir-link");
  // Path and name are those of the link, while the bytes come from the file it points to.
  const std::string expected =
      "{\"path\":" + json::to_string(json::Value((root / "link.md").string())) +
      ",\"name\":\"link.md\",\"bytes\":[104,255,0,105]}";
  EXPECT_EQ(call("txt_read", (root / "link.md").string()), expected);
  EXPECT_EQ(call("md_read", (root / "link.md").string()), expected);
  // The link is followed before the type check, so a link to a folder is refused like the folder
  // itself.
  EXPECT_EQ(call("md_read", (root / "dir-link").string()), "!目标不是文件");

  std::ofstream(root / "empty.txt").close();
  auto empty = commands::read_text_file((root / "empty.txt").string());
  // An empty file is a successful read with no bytes, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  // A name that is not UTF-8 is left out; the bytes of the file still come.
  const fs::path odd = root / std::string("\xFF.txt");
  std::ofstream(odd) << "x";
  auto odd_read = commands::read_text_file(odd.string());
  ASSERT_TRUE(odd_read);
  EXPECT_EQ(odd_read->name, "");
  EXPECT_EQ(odd_read->bytes.size(), 1u);
}

// ---- the tools ----

struct ToolRun {
  // Stays -1 when the pipe can't be opened, and is set to -1 when the tool ends by a signal.
  int exit_code = -1;
  std::string out;
};

// The command goes through the shell, so arguments with spaces or special characters must pass
// through quoted() first. Output is read to its end before pclose, which waits for the tool to
// exit.
ToolRun run_tool(const std::string& command) {
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
  int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Inside single quotes the shell treats only the quote itself as special. Each one closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// No application state is installed here, because the tools run as separate processes with their
// own.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("tool"); }
  void TearDown() override { fs::remove_all(root_); }
  // A hermetic environment: the tools keep their data root under these XDG folders.
  std::string tool(const std::string& name) {
    // `env -i` drops the caller's whole environment, so the user's real folders and settings can't
    // affect the result. The returned text ends in a space, ready for arguments to be appended.
    return "env -i PATH=/usr/bin:/bin HOME=" + quoted(root_.string()) +
           " XDG_DATA_HOME=" + quoted((root_ / "xdg-data").string()) +
           " XDG_CONFIG_HOME=" + quoted((root_ / "xdg-config").string()) + " " +
           std::string(KES_BINARY_DIR) + "/" + name + " ";
  }
  // `args` is raw shell text: an empty string passes no argument at all, while '' passes one empty
  // argument. Error output is discarded, so `out` holds standard output alone.
  ToolRun resolve(const std::string& args) {
    return run_tool(tool("kes-resolve") + args + " 2>/dev/null");
  }
  fs::path root_;
};

TEST_F(ToolTest, KesResolvePrintsOneObject) {
  // A word followed by the ideographic full stop is completed to a .com host. The url field is the
  // normalised form with its closing slash; the target has none.
  ToolRun dot = resolve(quoted("baidu。"));
  EXPECT_EQ(dot.exit_code, 0);
  EXPECT_EQ(dot.out,
            "{\"url\":\"https://baidu.com/\",\"target\":\"https://baidu.com\",\"page_kind\":\"\","
            "\"plugin_id\":\"\",\"resolved\":true,\"route\":\"WebView\"}\n");
  EXPECT_EQ(
      resolve("internal:blank").out,
      "{\"url\":\"\",\"target\":\"\",\"page_kind\":\"\",\"plugin_id\":\"\",\"resolved\":false,"
      "\"route\":\"Internal\"}\n");
  // Empty input resolves to the blank page, unlike the typed "internal:blank" above, which is
  // unresolved.
  EXPECT_EQ(
      resolve("''").out,
      "{\"url\":\"\",\"target\":\"internal:blank\",\"page_kind\":\"blank\",\"plugin_id\":\"\","
      "\"resolved\":true,\"route\":\"Internal\"}\n");
  EXPECT_EQ(resolve("--scheme http example.com").out,
            "{\"url\":\"http://example.com/\",\"target\":\"http://example.com\",\"page_kind\":\"\","
            "\"plugin_id\":\"\",\"resolved\":true,\"route\":\"WebView\"}\n");

  fs::create_directories(root_ / "t");
  std::ofstream(root_ / "t" / "a b.txt") << "x";
  const std::string r = root_.string();
  EXPECT_EQ(resolve(quoted(r + "/t/a b.txt")).out,
            "{\"url\":\"file://" + r + "/t/a b.txt\",\"target\":\"internal:txt" + r +
                "/t/a b.txt\",\"page_kind\":\"txt\",\"plugin_id\":\"\",\"resolved\":true,"
                "\"route\":\"Internal\"}\n");

  // Exit code 2 marks wrong usage: no input, two inputs, or an option without its value.
  EXPECT_EQ(resolve("").exit_code, 2);
  EXPECT_EQ(resolve("a b").exit_code, 2);
  EXPECT_EQ(resolve("--scheme").exit_code, 2);
}

TEST_F(ToolTest, KesInvokeRefusesAFileOverTheLimit) {
  // One byte over the limit, sent through the separate program this time: the error arrives on
  // standard output as a JSON string, with exit code 1.
  write_bytes(root_ / "big", 2097153);
  ToolRun run =
      run_tool(tool("kes-invoke") + "txt_read " +
               quoted("{\"path\":" + json::to_string(json::Value((root_ / "big").string())) + "}") +
               " 2>/dev/null");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "\"文件过大（2.0MB），请在外部编辑器打开\"\n");
}

}  // namespace
