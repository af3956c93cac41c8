// Parser sessions end to end: real parser children (the kestrova program) running fixture
// plug-ins, and fake children (small shell scripts) that stay silent, answer wrongly or exit.
// Every case checks what the page receives and that no child or session folder is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "data/data.h"
#include "events/delivery.h"
#include "events/events.h"
#include "json/json.h"
#include "logger/logger.h"
#include "plugin/plugin.h"
#include "runtime/runtime.h"
#include "support/file_helpers.h"
#include "support/wait.h"

namespace {

using namespace kes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kProgram = fs::path(KES_BINARY_DIR) / "kestrova";

struct Emitted {
  std::string name, target;
  json::Value payload;
};

// The children of this process still alive (zombies included).
std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kes-sessions-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    previous_state_ = app::install_app_state(&state_);
    ASSERT_TRUE(state_.data_root.with([&](auto& r) { r = root_; }));
    data_ = *data::versioned_data_dir(state_);
    files_ = root_ / "files";
    fs::create_directories(files_);
    previous_program_ = plugin::set_parser_program(kProgram);
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          // Whoever ends a session tells its page with the session map free: another thread
          // can take it meanwhile.
          if (name == "plugin://exited") {
            auto other = std::async(std::launch::async, [this] {
              return state_.plugin_sessions.with([](auto&) { return true; });
            });
            if (other.wait_for(2s) != std::future_status::ready) exited_under_lock_ = true;
          }
          std::lock_guard lock(mutex_);
          emitted_.push_back({std::string(name), target.text(), *json::parse(payload)});
          changed_.notify_all();
        });
  }
  void TearDown() override {
    EXPECT_FALSE(exited_under_lock_) << "plugin://exited was sent with the session map locked";
    // Whatever a case left running is ended here, so no thread outlives the state.
    std::vector<std::string> ids;
    (void)state_.plugin_sessions.with([&](auto& sessions) {
      for (const auto& [id, _] : sessions) ids.push_back(id);
    });
    for (const auto& id : ids) plugin::end_session(state_, id, std::nullopt);
    EXPECT_TRUE(plugin::wait_for_session_threads(10s)) << plugin::running_session_threads();
    runtime::stop();  // a closed window's sessions end on the blocking pool
    events::set_sink(previous_sink_);
    plugin::set_parser_program(previous_program_);
    plugin::set_session_timing({});
    plugin::set_session_limits({});
    app::install_app_state(previous_state_);
    fs::remove_all(root_);
  }

  // Registers the plug-in `id` for files ending in .`id` with the parser script `script`.
  void install(const std::string& id, const std::string& script,
               const std::string& permissions = R"(["read-file","write-cache"])") {
    const fs::path dir = data_ / "plugins" / id;
    fs::create_directories(dir);
    test::spit(dir / "manifest.json", R"({"id":")" + id + R"(","name":"Plug )" + id +
                                          R"(","version":"1","parser":"parser.js","permissions":)" +
                                          permissions + R"(,"rules":[{"ext":[")" + id +
                                          R"("],"kind":"plugin","plugin":")" + id + R"("}]})");
    test::spit(dir / "parser.js", script);
    ASSERT_TRUE(plugin::load_plugins(state_));
  }
  std::string file(const std::string& name, const std::string& text) {
    test::spit(files_ / name, text);
    return "file://" + (files_ / name).string();
  }
  // A fake child: a shell script in place of the parser program.
  void fake_child(const std::string& body) {
    const fs::path script = root_ / "fake.sh";
    test::spit(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    plugin::set_parser_program(script);
  }

  // Waits for the `n`th emission (1-based) of `name`; none after 20 s.
  std::optional<Emitted> wait_for(const std::string& name, std::size_t n = 1,
                                  std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Emitted> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : emitted_)
        if (e.name == name && ++seen == n) found = e;
      return found.has_value();
    });
    return found;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : emitted_) n += e.name == name;
    return n;
  }
  bool registered(const std::string& id) {
    return *state_.plugin_sessions.with([&](auto& s) { return s.count(id) > 0; });
  }
  fs::path cache_dir(const std::string& id) { return data_ / "temp" / "plugin-cache" / id; }
  bool cache_empty() {
    std::error_code ec;
    return !fs::exists(data_ / "temp" / "plugin-cache") ||
           fs::is_empty(data_ / "temp" / "plugin-cache", ec);
  }
  // Children end a little after their session: waits for none to be left.
  bool no_children_left() {
    return kes::test::poll_until([&] { return live_children().empty(); }, 3s);
  }

  app::AppState state_;
  app::AppState* previous_state_ = nullptr;
  fs::path root_, data_, files_, previous_program_;
  events::Sink previous_sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
  std::atomic<bool> exited_under_lock_{false};
};

// The whole answer: the body, or the file the answer streams.
std::string body_of(const platform::SchemeResponse& res) {
  if (!res.file) return res.body;
  std::string out(res.file->size, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(res.file->fd, out.data() + got, out.size() - got, off_t(got));
    if (n <= 0) break;
    got += std::size_t(n);
  }
  out.resize(got);
  return out;
}

constexpr std::string_view kEcho =
    "host.push(host.readText(session.filePath), 'replace'); host.done();";

TEST_F(SessionTest, ARealChildRendersTheFileAndAbortEndsItQuietly) {
  install("demo", std::string(kEcho));
  const std::string url = file("a.demo", "<b>hello</b>");
  auto s = plugin::plugin_open(state_, "demo", url, "win-1");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->session_id.size(), 36u);
  EXPECT_EQ(s->plugin_name, "Plug demo");
  EXPECT_EQ(s->file_name, "a.demo");
  EXPECT_EQ(s->file_path, (files_ / "a.demo").string());
  auto render = wait_for("plugin://render");
  ASSERT_TRUE(render);
  EXPECT_EQ(render->target, "win-1");
  EXPECT_EQ(render->payload["html"], json::Value("<b>hello</b>"));
  EXPECT_EQ(render->payload["mode"], json::Value("replace"));
  EXPECT_EQ(render->payload["session_id"], json::Value(s->session_id));
  auto done = wait_for("plugin://render", 2);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["done"], json::Value(true));
  // A finished session stays until the page ends it.
  EXPECT_TRUE(registered(s->session_id));
  EXPECT_TRUE(fs::is_directory(cache_dir(s->session_id)));
  // What a plug-in writes is the user's alone.
  for (const fs::path& folder : {data_ / "temp" / "plugin-cache", cache_dir(s->session_id)})
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;

  plugin::end_session(state_, s->session_id, std::nullopt);
  EXPECT_FALSE(registered(s->session_id));
  EXPECT_FALSE(fs::exists(cache_dir(s->session_id)));
  plugin::end_session(state_, s->session_id, std::nullopt);
  auto late = plugin::plugin_event(state_, s->session_id, json::Value(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "会话「" + s->session_id + "」不存在或已结束");
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(count("plugin://exited"), 0u);

  // Two opens of one file are two sessions; a window that closes takes its own along.
  auto a = plugin::plugin_open(state_, "demo", url, "win-1");
  auto b = plugin::plugin_open(state_, "demo", url, "win-2");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session_id, b->session_id);
  EXPECT_TRUE(fs::is_directory(cache_dir(a->session_id)) &&
              fs::is_directory(cache_dir(b->session_id)));
  plugin::end_window_sessions(state_, "win-1");
  // The record goes first, then the child and the folder, with the session map free.
  kes::test::poll_until(
      [&] { return !registered(a->session_id) && !fs::exists(cache_dir(a->session_id)); }, 5s);
  EXPECT_FALSE(registered(a->session_id));
  EXPECT_FALSE(fs::exists(cache_dir(a->session_id)));
  EXPECT_TRUE(registered(b->session_id));
  EXPECT_EQ(count("plugin://exited"), 0u);
}

TEST_F(SessionTest, EventsReachTheScriptInOrder) {
  install("ev",
          "host.onEvent = (e) => host.push('<i>' + JSON.stringify(e) + '</i>');"
          "host.push('<p>ready</p>', 'replace', '[\"click\"]');");
  auto s = plugin::plugin_open(state_, "ev", file("x.ev", ""), "win-1");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(wait_for("plugin://render"));
  for (const auto& event : {json::parse(R"({"k":1})"), json::parse("null"), json::parse("[1,2]")})
    ASSERT_TRUE(plugin::plugin_event(state_, s->session_id, *event));
  auto third = wait_for("plugin://render", 4);
  ASSERT_TRUE(third);
  EXPECT_EQ(wait_for("plugin://render", 2)->payload["html"], json::Value(R"(<i>{"k":1}</i>)"));
  EXPECT_EQ(wait_for("plugin://render", 3)->payload["html"], json::Value("<i>null</i>"));
  EXPECT_EQ(third->payload["html"], json::Value("<i>[1,2]</i>"));
}

TEST_F(SessionTest, TheRulesAndTheRegistryDecideBeforeAnythingStarts) {
  install("demo", std::string(kEcho));
  const struct {
    std::string plugin, url, expected;
  } cases[] = {
      {"Demo", file("a.demo", "x"), "插件「Demo」未安装或已被禁用"},
      {"demo", "https://a.b/a.demo", "无法从 URL 提取文件路径: https://a.b/a.demo"},
      {"demo", file("a.txt", "x"), "文件当前不命中插件「demo」的规则，已改由其它通道处理"},
  };
  for (const auto& c : cases) {
    auto s = plugin::plugin_open(state_, c.plugin, c.url, "win-1");
    ASSERT_FALSE(s) << c.url;
    EXPECT_EQ(s.error(), c.expected);
  }
  EXPECT_TRUE(cache_empty());
  EXPECT_TRUE(live_children().empty());
}

TEST_F(SessionTest, AFailedHandshakeLeavesNoChildAndNoFolder) {
  install("demo", std::string(kEcho));
  const std::string url = file("a.demo", "x");
  const struct {
    std::string script, expected;
  } cases[] = {
      // The script keeps its input open while it sleeps, so hello is written before it goes.
      {"sleep 0.5; exit 0", "读 ack 失败: failed to fill whole buffer"},
      {R"(printf '\000\000\000\010not json'; exec sleep 30)", "ack 解析失败: "},
      {R"(printf '\000\000\000\021{"type":"render"}'; exec sleep 30)",
       R"(ack 异常: {"type":"render"})"},
      {R"(printf '\000\000\000\033{"protocol":2,"type":"ack"}'; exec sleep 30)",
       R"(ack 异常: {"protocol":2,"type":"ack"})"},
      {"exec sleep 30", "握手超时（解析进程未响应）"},
  };
  for (const auto& c : cases) {
    fake_child(c.script);
    auto s = plugin::plugin_open(state_, "demo", url, "win-1");
    ASSERT_FALSE(s) << c.script;
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(s.error().starts_with(c.expected)) << s.error();
    else
      EXPECT_EQ(s.error(), c.expected) << c.script;
    EXPECT_TRUE(cache_empty()) << c.script;
    EXPECT_TRUE(no_children_left()) << c.script;
  }
  EXPECT_EQ(count("plugin://exited"), 0u);
}

TEST_F(SessionTest, AChildThatDiesUnaskedIsReportedOnce) {
  install("demo", std::string(kEcho));
  // Acknowledges, takes the session, then exits without a word.
  fake_child(R"(printf '\000\000\000\033{"protocol":1,"type":"ack"}'; sleep 2; exit 3)");
  auto s = plugin::plugin_open(state_, "demo", file("a.demo", "x"), "win-7");
  ASSERT_TRUE(s) << s.error();
  auto exited = wait_for("plugin://exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->target, "win-7");
  EXPECT_EQ(json::to_string(exited->payload),
            R"({"message":"解析进程意外退出","plugin_id":"demo","session_id":")" + s->session_id +
                R"("})");
  EXPECT_FALSE(registered(s->session_id));
  EXPECT_FALSE(fs::exists(cache_dir(s->session_id)));
  EXPECT_TRUE(no_children_left());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("plugin://exited"), 1u);
}

TEST_F(SessionTest, TheWatchdogEndsAnIdleSessionButNotAnInteractiveOne) {
  std::atomic<std::int64_t> ahead_ms{0};
  plugin::set_session_timing({20ms, 30s, [&] {
                                return std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(ahead_ms.load());
                              }});
  install("idle", "host.push('<p>half</p>');");
  install("click", "host.push('<p>ui</p>', 'replace', '[\"click\"]');");
  auto idle = plugin::plugin_open(state_, "idle", file("a.idle", ""), "win-1");
  auto ui = plugin::plugin_open(state_, "click", file("a.click", ""), "win-1");
  ASSERT_TRUE(idle && ui);
  ASSERT_TRUE(wait_for("plugin://render", 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(registered(idle->session_id));
  ahead_ms = 31'000;
  auto exited = wait_for("plugin://exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->payload["message"], json::Value("解析超时，已终止"));
  EXPECT_EQ(exited->payload["session_id"], json::Value(idle->session_id));
  EXPECT_FALSE(fs::exists(cache_dir(idle->session_id)));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("plugin://exited"), 1u);
  EXPECT_TRUE(registered(ui->session_id));
}

TEST_F(SessionTest, TheCacheServesOnlyTheSessionsOwnFilesToItsWindow) {
  install("demo", "host.push('<p>x</p>');");
  auto s = plugin::plugin_open(state_, "demo", file("a.demo", ""), "win-1");
  ASSERT_TRUE(s) << s.error();
  const fs::path dir = cache_dir(s->session_id);
  fs::create_directories(dir / "img");
  test::spit(dir / "img" / "a.png", "PNGDATA");
  test::spit(dir / "A.PNG", "upper");
  test::spit(dir / "data.tar.gz", "gz");
  test::spit(dir / "noext", "n");
  test::spit(dir / "app.mjs", "m");
  test::spit(data_ / "temp" / "plugin-cache" / "outside.txt", "secret");
  test::spit(root_ / "far.txt", "far");
  fs::create_symlink(root_ / "far.txt", dir / "link.txt");
  fs::create_symlink(dir / "img" / "a.png", dir / "inner.png");
  ASSERT_TRUE(state_.windows.with([](std::vector<app::WindowTabs>& w) {
    w.push_back({.label = "win-1", .tabs = {records::Tab{.id = "tab-3"}}});
  }));
  const std::string id = s->session_id;
  const std::string full = "plugin-cache://localhost/" + id;
  const struct {
    std::string url, webview;
    int status;
    std::string mime, body;
  } cases[] = {
      {full + "/img/a.png", "win-1", 200, "image/png", "PNGDATA"},
      {"localhost/" + id + "/img/a.png", "win-1", 200, "image/png", "PNGDATA"},
      {id + "/img/a.png", "win-1", 200, "image/png", "PNGDATA"},
      {full + "/img/a.png", "tab-3", 200, "image/png", "PNGDATA"},
      {full + "/img/a.png", "win-2", 404, "", ""},
      {full + "/img/a.png", "", 404, "", ""},
      {full + "/A.PNG", "win-1", 200, "image/png", "upper"},
      {full + "/data.tar.gz", "win-1", 200, "application/octet-stream", "gz"},
      {full + "/noext", "win-1", 200, "application/octet-stream", "n"},
      {full + "/app.mjs", "win-1", 200, "text/javascript; charset=utf-8", "m"},
      {full + "/inner.png", "win-1", 200, "image/png", "PNGDATA"},
      {full + "/img/../img/a.png", "win-1", 200, "image/png", "PNGDATA"},
      {full + "/img/../../outside.txt", "win-1", 404, "", ""},
      {full + "/link.txt", "win-1", 404, "", ""},
      {full + "/img", "win-1", 404, "", ""},
      {full + "/none/a.png", "win-1", 404, "", ""},
      {full + "/img/a.png?v=1", "win-1", 404, "", ""},
      {full, "win-1", 404, "", ""},
      {"plugin-cache://localhost//img/a.png", "win-1", 404, "", ""},
      {"plugin-cache://localhost/00000000-0000-4000-8000-000000000000/img/a.png", "win-1", 404, "",
       ""},
  };
  for (const auto& c : cases) {
    platform::SchemeRequest req;
    req.url = c.url;
    req.webview_label = c.webview;
    auto res = plugin::serve_cache(state_, req);
    EXPECT_EQ(res.status, c.status) << c.url << " from " << c.webview;
    EXPECT_EQ(body_of(res), c.body) << c.url;
    // A file's answer is its open descriptor, read by the engine in pieces.
    EXPECT_TRUE(res.body.empty()) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(res.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", c.mime}, {"Cache-Control", "no-cache"}}));
    } else {
      EXPECT_TRUE(res.headers.empty()) << c.url;
    }
  }
  plugin::end_session(state_, id, std::nullopt);
  platform::SchemeRequest gone;
  gone.url = full + "/img/a.png";
  gone.webview_label = "win-1";
  EXPECT_EQ(plugin::serve_cache(state_, gone).status, 404);
}

// However large a cache file, answering it reads none of it; what the viewer takes in (files and
// documents alike) is bounded over the session's life, past which the session ends.
TEST_F(SessionTest, CacheFilesAreStreamedAndWhatTheViewerTakesInIsBounded) {
  plugin::set_session_limits({.loaded_bytes = 64 << 20});
  install("demo", "host.push('<p>x</p>', 'replace');");
  auto s = plugin::plugin_open(state_, "demo", file("a.demo", ""), "win-1");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(wait_for("plugin://render"));
  const fs::path big = cache_dir(s->session_id) / "big.png";
  { std::ofstream(big, std::ios::binary) << "\x89PNG"; }
  fs::resize_file(big, 40u << 20);  // sparse
  platform::SchemeRequest req;
  req.url = "plugin-cache://localhost/" + s->session_id + "/big.png";
  req.webview_label = "win-1";
  auto first = plugin::serve_cache(state_, req);
  EXPECT_EQ(first.status, 200);
  ASSERT_TRUE(first.file);
  EXPECT_EQ(first.file->size, 40u << 20);
  EXPECT_TRUE(first.body.empty());
  // The second time the viewer would have taken in 80 MiB and the document besides.
  auto second = plugin::serve_cache(state_, req);
  EXPECT_EQ(second.status, 404);
  EXPECT_FALSE(second.file);
  auto exited = wait_for("plugin://exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->payload["message"], json::Value("插件渲染累计超过上限（64 MiB），已终止解析"));
  EXPECT_EQ(exited->payload["session_id"], json::Value(s->session_id));
  kes::test::wait_until([&] { return !registered(s->session_id); }, 3s,
                        "the ended session to leave the register");
  EXPECT_TRUE(no_children_left());
}

// A child that reads none of its page's events costs the browser at most the event queue's bytes.
TEST_F(SessionTest, EventsWaitingForAChildAreBoundedInBytes) {
  plugin::set_session_limits({.event_bytes = 4 << 20});
  install("deaf", "host.push('<p>x</p>', 'replace', '[\"click\"]'); for (;;) {}");
  auto s = plugin::plugin_open(state_, "deaf", file("a.deaf", ""), "win-1");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(wait_for("plugin://render"));
  const json::Value megabyte(std::string(1 << 20, 'e'));
  int taken = 0;
  Result<void> last;
  while (taken < 64 && (last = plugin::plugin_event(state_, s->session_id, megabyte))) ++taken;
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "事件帧写入失败: 队列已满");
  // The pipe holds a little and the writer one event; the queue four.
  EXPECT_LE(taken, 6);
  EXPECT_GE(taken, 3);
}

// The session's folder itself is the document its renders built, for the viewer's frame, under a
// policy that keeps the page to its own files.
TEST_F(SessionTest, TheSessionFolderServesTheRenderedDocumentUnderItsOwnPolicy) {
  install("demo", "host.push('<p>a</p>', 'replace'); host.push('<p>b</p>'); host.done();");
  auto s = plugin::plugin_open(state_, "demo", file("a.demo", ""), "win-1");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(wait_for("plugin://render", 3));
  const std::string folder = "plugin-cache://localhost/" + s->session_id + "/";
  auto fetch = [&](const std::string& url, const std::string& webview) {
    platform::SchemeRequest req;
    req.url = url;
    req.webview_label = webview;
    return plugin::serve_cache(state_, req);
  };
  for (const std::string url : {folder, folder + "?r=3"}) {
    auto res = fetch(url, "win-1");
    EXPECT_EQ(res.status, 200) << url;
    EXPECT_EQ(res.body, "<p>a</p><p>b</p>") << url;
    EXPECT_EQ(res.mime, "text/html; charset=utf-8");
    const auto policy = std::find_if(res.headers.begin(), res.headers.end(), [](const auto& h) {
      return h.first == "Content-Security-Policy";
    });
    ASSERT_NE(policy, res.headers.end());
    EXPECT_EQ(policy->second,
              "default-src 'none'; script-src 'unsafe-inline' " + folder +
                  "; style-src 'unsafe-inline' " + folder + "; img-src " + folder +
                  " data: blob:; media-src " + folder + " data: blob:; font-src " + folder +
                  " data:; base-uri 'none'; form-action 'none'; sandbox allow-scripts");
  }
  EXPECT_EQ(fetch(folder, "win-2").status, 404);
  plugin::end_session(state_, s->session_id, std::nullopt);
  EXPECT_EQ(fetch(folder, "win-1").status, 404);
}

// The process's resident memory now, in MiB.
std::size_t resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
  return 0;
}

// The largest resident memory seen while it lives, sampled every 10 ms.
class PeakResident {
 public:
  PeakResident()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::size_t now = resident_mib();
            std::size_t seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  std::size_t peak() const { return peak_.load(); }

 private:
  std::atomic<std::size_t> peak_{resident_mib()};
  std::jthread thread_;
};

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Plug-ins written to misbehave: each is cut off with its own text within a bounded time, the
// browser's memory and log stay within their bounds, and a well-behaved plug-in opened meanwhile
// still renders.
TEST_F(SessionTest, MisbehavingPluginsEndWithTheirOwnTextAndCostOnlyTheirLimits) {
  constexpr std::size_t kLogCap = 64 * 1024;
  // The output cap is the real one; the idle limit is short so the silent ones end soon.
  // The test keeps every event it sees: what the viewer may take in is kept small here.
  plugin::set_session_limits(
      {.log_bytes = kLogCap, .loaded_bytes = 64 << 20, .cache_bytes = 16 << 20});
  logger::Logger log(root_ / "logs", nullptr);
  // A page that never takes its events: what was emitted stays queued.
  std::mutex held_mutex;
  std::vector<std::function<void()>> held;
  bool hold_deliveries = false;
  // Put back however the case ends, before what they point at goes.
  struct Restore {
    logger::Logger* log;
    bool enabled;
    events::Settler settler;
    ~Restore() {
      events::set_settler(std::move(settler));
      logger::set_enabled(enabled);
      logger::install(log);
    }
  } restore{logger::install(&log), logger::is_enabled(),
            events::set_settler([&](std::function<void()> done) {
              std::lock_guard lock(held_mutex);
              if (hold_deliveries)
                held.push_back(std::move(done));
              else
                done();
            })};
  logger::set_enabled(true);

  install("good", std::string(kEcho));
  const std::string good_file = file("a.good", "<p>still here</p>");
  const std::string output_cut = "插件输出超过上限（32 MiB），已终止解析";
  const struct {
    std::string name, script, event, message;
    bool page_takes_nothing = false;
    // Long enough for a child to start and fill its heap however loaded the machine is; short
    // for the silent ones, which the watchdog ends.
    std::chrono::milliseconds idle_limit = 120s;
    // The render events the page may receive from it.
    std::size_t renders = 40;
    std::chrono::milliseconds output_only_limit = 10min;
  } cases[] = {
      {"appends",
       "var s = 'x'.repeat(1000000); for (var i = 0; i < 100000; i++) host.push(s); host.done();",
       "plugin://exited", output_cut},
      // The document stays small; the events its page has not taken yet add up.
      {"replaces", "var s = 'y'.repeat(1000000); for (;;) host.push(s, 'replace');",
       "plugin://exited", output_cut, true},
      {"errors", "var s = 'z'.repeat(1000000); host.done(); for (;;) host.error(s);",
       "plugin://exited", output_cut, true},
      {"allocates", "var a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length);",
       "plugin://error", "解析脚本内存超过上限（256 MiB），已终止"},
      {"logs", "for (var i = 0; ; i++) host.log('line ' + i + ' ' + 'x'.repeat(200));",
       "plugin://exited", "解析超时，已终止", false, 3s},
      {"spins", "for (;;) {}", "plugin://exited", "解析超时，已终止", false, 3s},
      // Each replace is small beside the cap, and its page takes it; what the viewer was made
      // to take in adds up.
      {"replaces taken", "var s = 'r'.repeat(1000000); for (;;) host.push(s, 'replace');",
       "plugin://exited", "插件渲染累计超过上限（64 MiB），已终止解析", false, 120s, 70},
      // Small renders that never stop: neither cap is near, output alone keeps it alive only
      // so long.
      {"renders for ever", "for (var i = 0; ; i++) host.push('<p>' + i + '</p>', 'replace');",
       "plugin://exited", "插件在页面无操作时持续输出超过 2 秒，已终止解析", false, 120s, 1000, 2s},
      {"writes without end",
       "var s = 'c'.repeat(1 << 20); for (var i = 0; ; i++) host.writeCache('f' + i, s);",
       "plugin://error", "缓存超过上限（16 MiB），已终止解析"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(held_mutex);
      hold_deliveries = c.page_takes_nothing;
    }
    plugin::set_session_timing(
        {.tick = 50ms, .idle_limit = c.idle_limit, .output_only_limit = c.output_only_limit});
    install(c.name, c.script);
    log.flush_now();
    const std::uintmax_t log_before = folder_bytes(root_ / "logs");
    const std::size_t errors_before = count(c.event);
    const std::size_t renders_before = count("plugin://render");
    PeakResident resident;
    const std::size_t baseline = resident_mib();
    const auto started = std::chrono::steady_clock::now();

    auto bad = plugin::plugin_open(state_, c.name, file("a." + c.name, ""), "win-1");
    ASSERT_TRUE(bad) << bad.error();
    auto good = plugin::plugin_open(state_, "good", good_file, "win-2");
    ASSERT_TRUE(good) << good.error();
    // The good one renders while the bad one runs.
    kes::test::wait_until(
        [&] {
          std::lock_guard lock(mutex_);
          for (std::size_t k = 0; k < emitted_.size(); ++k)
            if (emitted_[k].name == "plugin://render" &&
                emitted_[k].payload["session_id"] == json::Value(good->session_id))
              return true;
          return false;
        },
        10s, "the good plug-in's render while the bad one runs");
    EXPECT_TRUE(registered(good->session_id));

    // The bound is loose: a loaded machine takes its time to fill the child's 256 MiB.
    auto ended = wait_for(c.event, errors_before + 1, 60s);
    ASSERT_TRUE(ended) << [&] {
      std::lock_guard lock(mutex_);
      std::string seen;
      for (auto& e : emitted_)
        if (e.payload["session_id"] == json::Value(bad->session_id) && e.name != "plugin://render")
          seen += e.name + " " + json::to_string(e.payload["message"]) + "; ";
      return seen;
    }();
    EXPECT_EQ(ended->payload["session_id"], json::Value(bad->session_id));
    EXPECT_EQ(ended->payload["message"], json::Value(c.message));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    kes::test::poll_until(
        [&] { return !registered(bad->session_id) && !fs::exists(cache_dir(bad->session_id)); },
        3s);
    EXPECT_FALSE(registered(bad->session_id));
    EXPECT_FALSE(fs::exists(cache_dir(bad->session_id)));
    // The document and the undelivered events stay within the 32 MiB cap; the rest is the
    // frames in flight and the test's own record of every event.
    EXPECT_LT(resident.peak(), baseline + 200) << "MiB, from " << baseline;
    // The render events of the cut-off session: at most as many as fit under the cap.
    EXPECT_LE(count("plugin://render") - renders_before, c.renders);

    plugin::end_session(state_, good->session_id, std::nullopt);
    EXPECT_TRUE(no_children_left());
    log.flush_now();
    EXPECT_LE(folder_bytes(root_ / "logs") - log_before, kLogCap + 4096);
    {
      std::lock_guard lock(held_mutex);
      for (auto& done : held) done();
      held.clear();
    }
  }
  // The log flood left its limit's notice once.
  log.flush_now();
  std::string debug_log;
  for (const auto& e : fs::directory_iterator(root_ / "logs" / "debug"))
    debug_log += test::slurp(e.path());
  std::size_t notices = 0;
  for (std::size_t at = 0; (at = debug_log.find("日志超过上限（64 KiB）", at)) != std::string::npos;
       ++at)
    ++notices;
  EXPECT_EQ(notices, 1u);
}

TEST(MimeForPath, TheTable) {
  const struct {
    std::string path, mime;
  } cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"i.svg", "image/svg+xml"},
      {"p.jpeg", "image/jpeg"},
      {"p.JPG", "image/jpeg"},
      {"g.gif", "image/gif"},
      {"w.webp", "image/webp"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"m.wasm", "application/wasm"},
      {".png", "application/octet-stream"},
      {"dir.png/x", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin::mime_for_path(c.path), c.mime) << c.path;
}

TEST(FolderList, EntriesAsTheyAre) {
  char tmpl[] = "/tmp/kes-folder-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "sub");
  test::spit(root / ".hidden", "12345");
  fs::create_directory_symlink(root / "sub", root / "link");
  fs::create_directory_symlink(root, root / "sub" / "up");
  ::utimensat(AT_FDCWD, (root / ".hidden").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{-86400, 0}}.data(), 0);
  auto listed = plugin::folder_list(root.string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->is_dir);
  std::map<std::string, records::FolderEntry> by_name;
  for (const auto& e : listed->entries) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_TRUE(by_name["sub"].is_dir);
  EXPECT_EQ(by_name["sub"].size, 0u);
  EXPECT_FALSE(by_name["link"].is_dir);
  EXPECT_EQ(by_name[".hidden"].size, 5u);
  EXPECT_EQ(by_name[".hidden"].modified, 0);
  // A link named as the folder itself is followed.
  auto through_link = plugin::folder_list((root / "sub" / "up").string());
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->is_dir);
  EXPECT_EQ(through_link->entries.size(), 3u);
  auto on_file = plugin::folder_list((root / ".hidden").string());
  ASSERT_TRUE(on_file);
  EXPECT_EQ(json::write(*on_file),
            R"({"path":")" + (root / ".hidden").string() + R"(","is_dir":false,"entries":[]})");
  auto missing = plugin::folder_list((root / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  fs::remove_all(root);
}

}  // namespace
