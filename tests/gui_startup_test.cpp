// The program's start under a real X server: its first window, the data folder wizard, the
// modules it loads, the bridge and the sandbox of its web processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "context/context.h"
#include "lib/bridge.h"
#include "lib/entry.h"
#include "lib/shell_commands.h"
#include "lib/startup.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "support/gui_fixture.h"
#include "support/xvfb.h"
#include "tab/tabs.h"
#include "win/win.h"

using namespace kes::test::gui;

namespace {

// A run whose driver never returns is ended by the watch, and leaves neither its folder nor a
// process of the engine's behind. The run goes in a child process, which the watch ends.
class HungRunTest : public GuiTest {
 protected:
  HungRunTest() { run_limit_ = 20s; }
};

// The parent of a process, from its stat line (the name may hold spaces and parentheses).
pid_t parent_of(pid_t pid) {
  const std::string line = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  char state = 0;
  int parent = 0;
  if (close == std::string::npos ||
      std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

// The engine's web processes started below this test's process.
std::vector<pid_t> our_web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // The program itself, not the sandbox tool that names it among its arguments.
    const std::string cmdline = read_text(entry.path() / "cmdline");
    if (!cmdline.substr(0, cmdline.find('\0')).ends_with("/WebKitWebProcess")) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
      if (p == getpid()) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

}  // namespace

// A test process that dies (here killed, as by ctest's timeout) takes its X server with
// it: ctest's output pipe is let go, and the display's socket file and number are freed for the
// next test.
TEST(XServerFixture, EndsWithATestProcessThatDies) {
  int out[2], told[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(told), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The dying test: its output is the pipe ctest would read.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    close(told[0]);
    auto server = kes::test::start_xvfb("320x240x24");
    const std::string display = server ? server->display : std::string("none");
    (void)!write(told[1], display.data(), display.size());
    close(told[1]);
    kill(getpid(), SIGKILL);
  }
  close(out[1]);
  close(told[1]);
  std::string display;
  char c;
  while (read(told[0], &c, 1) == 1) display.push_back(c);
  close(told[0]);
  waitpid(test, nullptr, 0);
  ASSERT_EQ(display.rfind(':', 0), 0u) << display;
  const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1);
  const fs::path lock = "/tmp/kes-xvfb-" + display.substr(1) + ".lock";
  // Nothing holds the output once the server has gone: reading it ends.
  pollfd p{out[0], POLLIN, 0};
  wait_until(
      [&] {
        char buffer[256];
        return poll(&p, 1, 0) == 1 && read(out[0], buffer, sizeof buffer) == 0;
      },
      20s, "the dead test's output to be let go by all it started");
  close(out[0]);
  // The server ends on its own signal, shortly after the test.
  auto held = [&] {
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
  };
  wait_until([&] { return !held() && !fs::exists(socket); }, 20s,
             "the display and its socket " + socket.string() + " to be let go");
}

TEST_F(HungRunTest, TheWatchEndsTheRunAndLeavesNothingBehind) {
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    run_program([&](kes::platform::Shell& s) {
      // Held once the browser window and its web processes are up, until the watch ends it.
      (void)wait_for_browser_window(s);
      for (;;) pause();
    });
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
  EXPECT_FALSE(fs::exists(dir_)) << dir_;
  // Nothing the run started stays: the processes with the test's folder as their home end (a
  // sandboxed one a moment after the sandbox it was started in).
  auto still_running = [&] {
    std::string left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string environ_text = read_text(entry.path() / "environ");
      if (environ_text.find("HOME=" + home_.string() + '\0') != std::string::npos)
        left += entry.path().filename().string() + " ";
    }
    return left;
  };
  std::string left;
  poll_until([&] { return (left = still_running()).empty(); }, 20s);
  EXPECT_EQ(left, "");
  EXPECT_FALSE(fs::exists(dir_)) << "made again after the run ended";
}

TEST_F(GuiTest, FirstStartShowsTheBrowserWindowAndWritesItsFiles) {
  Child app = spawn({kProgram.string()}, env(), dir_ / "app.log");
  ASSERT_GT(app.pid, 0);
  EXPECT_FALSE(find_window("新标签页 - Kestrova").empty());
  fs::path data = home_ / ".local/share/com.kesoft.kes/1";
  for (const char* sub : {"user", "logs", "res", "temp"})
    EXPECT_TRUE(fs::is_directory(data / sub)) << sub;
  fs::path desktop = home_ / ".local/share/applications/kestrova.desktop";
  wait_until([&] { return fs::exists(desktop); }, 5s, desktop.string());
  std::ifstream in(desktop);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Name=Kestrova\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(kProgram).string() + "\" %u\n"), std::string::npos);

  // A second start hands its address over and ends.
  Child second = spawn({kProgram.string(), "https://example.com/"}, env(), dir_ / "second.log");
  EXPECT_EQ(wait_exit(second, 10s), 0);
  stop(app);
}

TEST_F(GuiTest, ParserChildOpensNothingAndTouchesNoDataFolder) {
  // One `abort` frame on its input ends the child normally.
  const fs::path input = dir_ / "abort.frame";
  std::ofstream(input, std::ios::binary) << std::string("\0\0\0\x10{\"type\":\"abort\"}", 20);
  Child child = spawn({kProgram.string(), "x", "--plugin-parser"}, env(), "/dev/null", input);
  EXPECT_EQ(wait_exit(child, 10s), 0);
  EXPECT_FALSE(fs::exists(home_ / ".local/share/com.kesoft.kes"));
  EXPECT_TRUE(find_window("Kestrova", 300ms).empty());
  // The executable itself loads neither the toolkit and the web engine nor the browser's network
  // stack (the browser takes them from its modules), so a parser child starts without them.
  const std::string libraries =
      run_capture("LD_TRACE_LOADED_OBJECTS=1 '" + kProgram.string() + "' 2>&1");
  EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  for (const char* library : {"libgtk", "libwebkit2gtk", "libcurl", "libssl"})
    EXPECT_EQ(libraries.find(library), std::string::npos) << library << "\n" << libraries;
}

// Without its modules beside it the browser ends at once and says which file it missed; a
// parser child needs neither.
TEST_F(GuiTest, TheBrowserWithoutItsModulesFailsLoudly) {
  struct Case {
    std::vector<std::string> beside;  // what the folder holds next to the program
    std::string missed;
    std::string what;
  };
  const Case cases[] = {
      {{}, "kestrova-core.so", "cannot load the browser module "},
      // The browser runs but cannot build its shell: it says so in its own words first.
      {{"kestrova-core.so"},
       "kestrova-gtk.so",
       "构建应用失败: cannot load the window shell module "},
  };
  const fs::path input = dir_ / "abort.frame";
  std::ofstream(input, std::ios::binary) << std::string("\0\0\0\x10{\"type\":\"abort\"}", 20);
  for (const auto& c : cases) {
    // Second names for the program and its files in a folder of their own (on the build tree's
    // file system, so links and not copies of the large binaries).
    const fs::path folder = fs::path(KES_BINARY_DIR) / ("lone-" + std::to_string(getpid()));
    fs::create_directories(folder);
    struct Removal {
      fs::path folder;
      ~Removal() { fs::remove_all(folder); }
    } removal{folder};
    const fs::path lone = folder / "kestrova";
    fs::create_hard_link(kProgram, lone);
    for (const auto& file : c.beside)
      fs::create_hard_link(kProgram.parent_path() / file, folder / file);
    Child app = spawn({lone.string()}, env(), dir_ / "lone.log");
    EXPECT_EQ(wait_exit(app, 10s), 1) << c.missed;
    const std::string log = read_text(dir_ / "lone.log");
    EXPECT_NE(log.find(c.what + (folder / c.missed).string() + ": "), std::string::npos) << log;
    EXPECT_TRUE(find_window("Kestrova", 300ms).empty()) << c.missed;

    Child child = spawn({lone.string(), "--plugin-parser"}, env(), "/dev/null", input);
    EXPECT_EQ(wait_exit(child, 10s), 0) << c.missed;
  }
}

TEST_F(GuiTest, IndicatorNamingAMissingFolderOpensTheWizard) {
  fs::path root = home_ / ".local/share/com.kesoft.kes";
  fs::create_directories(root);
  std::ofstream(root / "APP_DATA_ROOT.txt") << (dir_ / "gone").string();
  Child app = spawn({kProgram.string()}, env(), dir_ / "app.log");
  EXPECT_FALSE(find_window("数据存储位置").empty());
  EXPECT_TRUE(find_window("Kestrova", 500ms).empty());
  stop(app);
}

// The wizard's own page, driven as a user would: it shows why it opened, takes a folder and, on
// confirmation, init runs and the first browser window opens.
TEST_F(GuiTest, ConfirmingTheWizardStartsInitAndOpensTheFirstWindow) {
  fs::path root = home_ / ".local/share/com.kesoft.kes";
  fs::create_directories(root);
  std::ofstream(root / "APP_DATA_ROOT.txt") << (dir_ / "gone").string();
  fs::path chosen = dir_ / "chosen";
  fs::create_directories(chosen);

  std::string page_text, browser, view;
  bool wizard_closed = false;
  int code = run_program([&](kes::platform::Shell& s) {
    // The explanation appears once the page holds its payload; confirming works from then on.
    auto text = wait_until(s, "wizard-data-root",
                           "return document.querySelector('#wizard-text') &&"
                           "    !document.querySelector('#wizard-confirm').disabled"
                           "  ? document.body.innerText : null;");
    if (!text) {
      ADD_FAILURE() << text.error();
      return;
    }
    page_text = *text;
    // A controlled input: set its value and tell the page. Each evaluation is a task of its own,
    // so the render the input queued is done before the click's evaluation starts.
    auto typed = eval(s, "wizard-data-root",
                      "const i = document.querySelector('#wizard-path');"
                      "i.value = " +
                          kes::platform::js_string(chosen.string()) +
                          ";"
                          "i.dispatchEvent(new Event('input', {bubbles: true}));"
                          "return i.value;");
    if (!typed || *typed != "\"" + chosen.string() + "\"") {
      ADD_FAILURE() << (typed ? *typed : typed.error());
      return;
    }
    if (auto clicked = click(s, "wizard-data-root", "#wizard-confirm"); !clicked) {
      ADD_FAILURE() << clicked.error();
      return;
    }
    auto win = opened_browser_window(s);
    if (!win) return;
    browser = *win;
    // The wizard closes on its own once init has run.
    wizard_closed = poll_until([&] { return !s.has_window("wizard-data-root"); }, 90s);
    auto route = wait_until(s, browser,
                            "const v = document.querySelector('#view');"
                            "return v ? v.dataset.view : null;");
    view = route ? *route : route.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(page_text.find("选择数据存储位置"), std::string::npos);
  EXPECT_NE(page_text.find("原App数据根文件夹不存在：" + (dir_ / "gone").string()),
            std::string::npos)
      << page_text;
  EXPECT_EQ(browser.rfind("win-", 0), 0u) << browser;
  EXPECT_TRUE(wizard_closed);
  EXPECT_EQ(view, "\"chrome\"");
  std::ifstream in(root / "APP_DATA_ROOT.txt");
  std::string indicator((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(indicator.find(fs::canonical(chosen).string()), std::string::npos) << indicator;
  EXPECT_TRUE(fs::is_directory(chosen / "1" / "user"));
}

// The browser window shows the packed front end, and an address the table does not hold is
// answered with the index page, where the front end routes by the window's label.
TEST_F(GuiTest, TheBrowserWindowLoadsThePackedFrontEnd) {
  std::string label, first, unknown, title_window, node_error;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = opened_browser_window(s);
    if (!win) return;
    label = *win;
    const std::string probe =
        "const v = document.querySelector('#view');"
        "if (!v) return null;"
        "const m = document.querySelector('script[type=module]');"
        "return {view: v.dataset.view, label: window.__KES__.label, title: document.title,"
        "        module: m ? m.src : '', href: location.href};";
    auto r = wait_until(s, label, probe);
    first = r ? *r : r.error();
    // A value JSON cannot carry fails with the script's name, not the engine's bare complaint.
    auto node = eval(s, label, "return document.body;");
    node_error = node ? "answered " + *node : node.error();
    title_window = find_window("新标签页 - Kestrova");
    if (!s.navigate(label, "kes://app/some/unknown")) return;
    auto again =
        wait_until(s, label, "if (!location.href.endsWith('/some/unknown')) return null;" + probe);
    unknown = again ? *again : again.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(title_window.empty());
  for (const std::string* page : {&first, &unknown}) {
    EXPECT_NE(page->find("\"view\":\"chrome\""), std::string::npos) << *page;
    EXPECT_NE(page->find("\"label\":\"" + label + "\""), std::string::npos) << *page;
    EXPECT_NE(page->find("\"title\":\"Kestrova\""), std::string::npos) << *page;
    EXPECT_NE(page->find("\"module\":\"kes://app/assets/"), std::string::npos) << *page;
  }
  EXPECT_NE(unknown.find("\"href\":\"kes://app/some/unknown\""), std::string::npos) << unknown;
  EXPECT_NE(node_error.find("`return document.body;`"), std::string::npos) << node_error;
  EXPECT_NE(node_error.find("HTMLBodyElement, which JSON cannot carry"), std::string::npos)
      << node_error;
}

// The real bridge in this process: the front end's page reaches the dispatcher, a tab page is
// refused.
TEST_F(GuiTest, PagesCallCommandsThroughTheBridge) {
  adopt_env();
  ASSERT_TRUE(kes::commands::bind_all());
  auto state = kes::app::AppState::create();
  kes::app::install_app_state(state.get());
  kes::lib::Startup start;
  kes::lib::install_startup(&start);
  auto shell = kes::platform::make_gtk_shell({"com.kesoft.kes.test", "Kestrova"});
  ASSERT_TRUE(shell) << shell.error();
  kes::platform::Shell& s = **shell;
  kes::platform::install_shell(&s);
  // The chrome page's own start-up calls may still be on the workers when the run ends: they are
  // joined before the seams they reach go, however the test leaves.
  struct SeamsGoAfterTheWorkers {
    ~SeamsGoAfterTheWorkers() {
      kes::runtime::stop();
      kes::platform::install_shell(nullptr);
      kes::lib::install_startup(nullptr);
      kes::app::install_app_state(nullptr);
    }
  } seams_go_after_the_workers;
  auto ctx = kes::context::build_app_context(kes::context::AssetTable::embedded());
  ASSERT_TRUE(ctx) << ctx.error();
  ASSERT_TRUE(kes::lib::install_bridge(s, *ctx));

  std::optional<kes::Result<std::string>> from_window, from_tab;
  // A call through the top frame's bridge, the same call posted straight to the handler without
  // the web view's token (as a frame inside the page would), and a text that is no call.
  const std::string call =
      "const refused = (e) => ({rejected: String(e)});"
      "const post = (m) => window.webkit.messageHandlers.kes.postMessage(m).then(JSON.parse,"
      "  refused);"
      "const m = {cmd: 'get_app_data_version', args: {}};"
      "return [await window.__kesBridge.post(m.cmd, m.args).catch(refused),"
      "  await post(JSON.stringify(m)), await post('{\"cmd\":')];";
  auto finish_if_done = [&] {
    if (from_window && from_tab) s.exit(0);
  };
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!poll_until([&] { return done.load(); }, 60s)) s.exit(2);
  });
  int code = s.run([&]() -> kes::Result<void> {
    kes::platform::WindowSpec w;
    w.label = "win-1";
    w.url = "kes://app/index.html";
    w.title = "Kestrova";
    w.callbacks.on_load = [&](const kes::platform::LoadEvent& e) {
      if (e.stage != kes::platform::LoadStage::Finished || from_window) return;
      s.eval_async("win-1", call, [&](kes::Result<std::string> r) {
        from_window = std::move(r);
        finish_if_done();
      });
    };
    KES_TRY(s.create_window(std::move(w)));
    kes::platform::WebViewSpec tab;
    tab.label = "tab-1";
    tab.window_label = "win-1";
    tab.url = "kes://app/index.html";
    tab.bounds = {0, 0, 400, 300};
    tab.callbacks.on_load = [&](const kes::platform::LoadEvent& e) {
      if (e.stage != kes::platform::LoadStage::Finished || from_tab) return;
      s.eval_async("tab-1", call, [&](kes::Result<std::string> r) {
        from_tab = std::move(r);
        finish_if_done();
      });
    };
    return s.create_webview(std::move(tab));
  });
  done = true;
  watchdog.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(from_window && *from_window);
  EXPECT_EQ(
      **from_window,
      R"([1,{"rejected":"Error: bridge: refused a message from outside the page's top frame"},)"
      R"({"rejected":"Error: invalid bridge message: expected an object {cmd, args}"}])");
  ASSERT_TRUE(from_tab && *from_tab);
  EXPECT_NE((*from_tab)->find("rejected"), std::string::npos) << **from_tab;
  EXPECT_NE((*from_tab)->find("not allowed"), std::string::npos) << **from_tab;
}

// Pages run inside the engine's sandbox: a web page and a local file both load, every web process
// runs under bwrap, sees no data root, and a page cannot read the program's files.
TEST_F(GuiTest, PagesRunSandboxedAndWebAndLocalPagesStillLoad) {
  PageServer server(std::map<std::string, std::string>{
      {"/a.html", "<!doctype html><title>A</title><p>page a</p>"}});
  const fs::path local = dir_ / "files/page.html";
  fs::create_directories(local.parent_path());
  std::ofstream(local) << "<!doctype html><title>P</title><p>local page</p>";
  const fs::path data_root = home_ / ".local/share/com.kesoft.kes";
  std::string decision, named_a, named_p, fetched, parents, sees_data;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    auto a = kes::app::create_tab(state, w, server.url("/a.html"), true);
    if (!a) return ADD_FAILURE() << a.error();
    named_a = find_window("A - Kestrova").empty() ? "not named" : "A";
    auto tried = wait_until(
        s, a->id,
        "try { await (await fetch(" +
            kes::platform::js_string("file://" + data_root.string() + "/1/user/settings.json") +
            ")).text(); return 'read'; } catch (e) { return 'refused'; }");
    fetched = tried ? *tried : tried.error();
    auto p = kes::app::create_tab(state, w, "file://" + local.string(), true);
    if (!p) return ADD_FAILURE() << p.error();
    named_p = find_window("P - Kestrova").empty() ? "not named" : "P";
    decision = s.sandbox_state();
    const auto processes = our_web_processes();
    if (processes.empty()) parents = "no web process";
    for (pid_t pid : processes) {
      std::string parent = read_text("/proc/" + std::to_string(parent_of(pid)) + "/cmdline");
      parent = parent.substr(0, parent.find('\0'));
      parents += (parent.ends_with("bwrap") ? "bwrap" : parent) + " ";
      std::error_code ec;
      if (fs::exists(fs::path("/proc/" + std::to_string(pid) + "/root") / data_root.relative_path(),
                     ec))
        sees_data += std::to_string(pid) + " ";
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(decision, "on");
  EXPECT_EQ(named_a, "A");
  EXPECT_EQ(named_p, "P");
  EXPECT_EQ(fetched, "\"refused\"");
  EXPECT_FALSE(parents.empty());
  EXPECT_EQ(parents.find_first_not_of("bwrap "), std::string::npos) << parents;
  EXPECT_EQ(sees_data, "") << "web processes that see the data root";
}

// The program's own pages (the start-up window, the browser window's chrome, tool windows) share
// one web process, apart from the web pages of tabs; when that process dies, each of its pages is
// loaded again in a new one.
TEST_F(GuiTest, TheProgramsPagesShareOneWebProcessThatComesBackAfterACrash) {
  PageServer server(std::map<std::string, std::string>{
      {"/a.html", "<!doctype html><title>A</title><p>page a</p>"}});
  const std::string chrome_drawn =
      "return document.querySelector('#address-input') ? 'drawn' : null;";
  const std::string view_drawn = "return document.querySelector('#view') ? 'drawn' : null;";
  std::vector<pid_t> own, with_tab, with_tool, after;
  std::string chrome_back, tool_back, tab_alive;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    if (!wait_until(s, w, chrome_drawn)) return ADD_FAILURE() << "the chrome was not drawn";
    own = our_web_processes();
    auto a = kes::app::create_tab(state, w, server.url("/a.html"), true);
    if (!a) return ADD_FAILURE() << a.error();
    if (!wait_until(s, a->id, "return document.title === 'A' ? 'A' : null;"))
      return ADD_FAILURE() << "the web page did not load";
    with_tab = our_web_processes();
    if (auto opened = kes::win::open_settings_window(state); !opened)
      return ADD_FAILURE() << opened.error();
    const std::string tool(kes::win::kSettingsWindowLabel);
    if (!wait_until(s, tool, view_drawn)) return ADD_FAILURE() << "no settings window drawn";
    with_tool = our_web_processes();
    // The process of the program's pages crashes.
    if (own.size() != 1) return;
    kill(own.front(), SIGKILL);
    auto back = wait_until(s, w,
                           "if (!document.querySelector('#address-input')) return null;"
                           "return document.querySelectorAll('.tab').length;");
    chrome_back = back ? *back : back.error();
    auto tool_again = wait_until(s, tool, view_drawn);
    tool_back = tool_again ? *tool_again : tool_again.error();
    auto page = eval(s, a->id, "return document.title;");
    tab_alive = page ? *page : page.error();
    after = our_web_processes();
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(own.size(), 1u) << "web processes of the program's own pages";
  EXPECT_EQ(with_tab.size(), 2u) << "a web page runs in a process of its own";
  EXPECT_EQ(std::set<pid_t>(with_tool.begin(), with_tool.end()),
            std::set<pid_t>(with_tab.begin(), with_tab.end()))
      << "a tool window starts no process of its own";
  // The chrome drawn again holds both tabs: its state lives in the program, not the page.
  EXPECT_EQ(chrome_back, "2");
  EXPECT_EQ(tool_back, "\"drawn\"");
  EXPECT_EQ(tab_alive, "\"A\"");
  EXPECT_EQ(std::count(after.begin(), after.end(), own.front()), 0);
}
