// The program under a real X server: each test starts its own Xvfb on a free display, so the
// tests run as root in CI with no display of their own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "context/context.h"
#include "db/db.h"
#include "huddle/ws_fixture.h"
#include "json/json.h"
#include "lib/bridge.h"
#include "lib/entry.h"
#include "lib/shell_commands.h"
#include "lib/startup.h"
#include "mod_bookmarks/store.h"
#include "mod_history/store.h"
#include "mod_huddle/crypto.h"
#include "mod_huddle/messages.h"
#include "mod_huddle/registry.h"
#include "mod_huddle/session.h"
#include "mod_huddle/wire.h"
#include "mod_passwords/actions.h"
#include "page_load/page_load.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "plugin/plugin.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/xvfb.h"
#include "tab/tabs.h"
#include "util/base64.h"
#include "util/png.h"
#include "util/webp.h"
#include "webview/webview.h"
#include "win/win.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a wait may take before the run counts as broken. Waits end as soon as their condition
// holds; the bound is generous because a loaded machine runs software GL and web processes slowly.
constexpr std::chrono::milliseconds kPatience = 90s;

const fs::path kProgram = fs::path(KES_BINARY_DIR) / "kestrova";

struct Child {
  pid_t pid = -1;
};

// Environment for a child: ours with `overrides` (NAME=value) replacing or adding entries.
std::vector<std::string> child_env(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log = "/dev/null", const fs::path& input = {}) {
  kes::test::ChildOptions options;
  if (!input.empty()) options.input = input.string();
  options.output = log.string();
  // A process group of its own, which the engine's helper processes join, so that ending the
  // child ends them too (see wait_exit).
  options.own_group = true;
  Child c;
  c.pid = kes::test::start_child(argv, env, options);
  return c;
}

// The exit status, or nullopt when the child never started or did not end in time (it is killed
// then).
std::optional<int> wait_exit(Child& c, std::chrono::milliseconds limit) {
  if (c.pid <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) {
      // Helpers still running in its group would go on writing into the test's folder.
      kill(-c.pid, SIGKILL);
      c.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(-c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
  return std::nullopt;
}

// Ends this process's own children but `keep`: the engine's helper processes, which a shell run
// in this process leaves behind. One still writing its cache would otherwise build the test's
// folder again after the test removed it.
void end_children_but(pid_t keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the
    // last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent != getpid() || pid == keep) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

void stop(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  // A bound, not a wait: the program dies at once, but on a loaded machine a child caught inside
  // a long disk write (a database sync) takes the signal only when that write returns.
  if (!wait_exit(c, 20s)) ADD_FAILURE() << "child did not stop";
}

// What the driver of a run is doing, for the report of a run that hangs.
std::mutex step_mutex;
std::string step_text = "starting";

void note_step(std::string text) {
  if (text.size() > 300) text = text.substr(0, 297) + "...";
  std::lock_guard lock(step_mutex);
  step_text = std::move(text);
}

std::string last_step() {
  std::lock_guard lock(step_mutex);
  return step_text;
}

// Runs a shell command and answers what it wrote. Bounded: the command and whatever it started
// are killed after two minutes, so a tool that waits for something that never comes (a window
// that never takes the focus) fails its test instead of holding it.
std::string run_capture(const std::string& command) {
  note_step("running " + command);
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string bounded = "timeout -k 5 120 sh -c '" + quoted + "'";
  std::string out;
  FILE* p = popen(bounded.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// What a file holds, or what could be read of it. Read with stdio, which reports a failed read as
// a short one: a stream buffer throws when a /proc file's process ends while it is read.
std::string read_text(const fs::path& p) {
  std::string out;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// The first item of downloads.json that has finished (its success recorded), or none.
std::optional<kes::json::Value> finished_download(const fs::path& list) {
  auto parsed = kes::json::parse(read_text(list));
  const kes::json::Value* items = parsed ? parsed->find("items") : nullptr;
  if (!items || !items->is_array()) return std::nullopt;
  for (const auto& item : items->as_array()) {
    const auto* success = item.find("success");
    if (success && success->is_bool()) return item;
  }
  return std::nullopt;
}

// Defined below, with the other page helpers.
kes::Result<std::string> wait_until(kes::platform::Shell& s, const std::string& label,
                                    const std::string& body,
                                    std::chrono::milliseconds limit = kPatience);

// Every wait of a driver is bounded; this bounds a whole run besides, so that a wait missed
// (a lock, a reply that never comes) ends the test with what it was doing instead of holding
// the suite until CTest's own timeout. The test process ends then: the program it runs can no
// longer be stopped in any orderly way, and the test's own tear-down never comes, so `on_hung`
// leaves nothing of the run behind first.
class RunWatch {
 public:
  RunWatch(std::function<void()> on_hung, std::chrono::milliseconds driver_limit)
      : on_hung_(std::move(on_hung)), thread_([this, driver_limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, driver_limit, [&] { return driver_done_ || program_done_; }))
            hung("the driver did not finish within " + minutes(driver_limit));
          if (!changed_.wait_for(lock, kEndLimit, [&] { return program_done_; }))
            hung("the program did not end within a minute after its driver finished");
        }) {}
  ~RunWatch() {
    program_returned();
    thread_.join();
  }
  void driver_returned() { set(driver_done_); }
  void program_returned() { set(program_done_); }

 private:
  static constexpr auto kEndLimit = std::chrono::minutes(1);
  static std::string minutes(std::chrono::milliseconds limit) {
    if (limit % std::chrono::minutes(1) == 0ms)
      return std::to_string(limit / std::chrono::minutes(1)) + " minutes";
    return std::to_string(limit / 1s) + " seconds";
  }
  [[noreturn]] void hung(const std::string& what) {
    std::fprintf(stderr, "\nGUI run hung: %s; its last step: %s\n", what.c_str(),
                 last_step().c_str());
    std::fflush(stderr);
    if (on_hung_) on_hung_();
    std::_Exit(3);
  }
  void set(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }
  std::function<void()> on_hung_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool driver_done_ = false, program_done_ = false;
  std::thread thread_;
};

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kes-gui-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ / "home";
    fs::create_directories(home_);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    auto server = kes::test::start_xvfb(screen_);
    ASSERT_TRUE(server) << "Xvfb could not be started";
    xvfb_.pid = server->pid;
    ASSERT_FALSE(server->display.empty()) << "Xvfb did not start";
    display_ = server->display;
  }
  void TearDown() override {
    end_children_but(xvfb_.pid);
    stop(xvfb_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // What a run that hangs does before the test process ends: the engine's helpers, which would
  // go on writing there, are ended and the test's folder goes. The X server ends with the
  // process (on its death signal), removing its own files.
  void abandon_run() {
    end_children_but(xvfb_.pid);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // What WebKit needs under Xvfb (software GL, no compositing) and a hermetic user folder.
  std::vector<std::string> env() const {
    return child_env({"DISPLAY=" + display_, "HOME=" + home_.string(),
                      "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                      "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                      "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                      "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "LIBGL_ALWAYS_SOFTWARE=1",
                      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "GDK_BACKEND=x11"});
  }

  // Visible windows whose name matches, as xdotool finds them.
  std::string find_window(const std::string& name, std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string ids =
          run_capture("DISPLAY=" + display_ + " xdotool search --onlyvisible --name '^" + name +
                      "$' 2>/dev/null");
      if (!ids.empty()) return ids;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  // Waits for the window's start to end as a user sees it: its first tab open and the window
  // named after it. Answers the window's X id, or "" when that never happens. A tab made before
  // this point races the chrome page's own first tab.
  std::string wait_for_first_tab(const std::string& window) {
    auto end = std::chrono::steady_clock::now() + kPatience;
    // A tab is listed a moment before it is made the active one.
    while (std::chrono::steady_clock::now() < end &&
           !kes::app::active_tab_id(kes::app::app_state(), window))
      std::this_thread::sleep_for(50ms);
    std::string ids = find_window("新标签页 - Kestrova");
    return ids.substr(0, ids.find('\n'));
  }

  // The X id of the first window named for a new tab; empty, with a failure added, when none
  // comes on screen.
  std::string new_tab_window_on_screen() {
    std::string ids = find_window("新标签页 - Kestrova");
    std::string xid = ids.substr(0, ids.find('\n'));
    if (xid.empty()) ADD_FAILURE() << "the browser window is not on screen";
    return xid;
  }

  // The same, once the first browser window exists and its menu bar is built (its shortcuts
  // work from then on).
  std::string browser_with_menu_bar_on_screen(kes::platform::Shell& s);

  // The same once the new-tab page of `window` has put the keyboard into the address field, as
  // a user finds it; empty, with a failure added, otherwise.
  std::string new_tab_window_ready(kes::platform::Shell& s, const std::string& window) {
    std::string xid = new_tab_window_on_screen();
    if (xid.empty()) return xid;
    auto ready = wait_until(
        s, window,
        "return document.activeElement && document.activeElement.id === 'address-input';");
    if (!ready) {
      ADD_FAILURE() << ready.error();
      return {};
    }
    return xid;
  }

  // This process takes the child's environment (each test runs in a process of its own).
  void adopt_env() const {
    for (const auto& e : env()) {
      auto eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
  }

  // Runs the whole program in this process, on the GTK shell, as main() does, with `args` after
  // the program's name. `drive` runs on a thread of its own once the shell exists and ends the
  // program when it returns.
  // How a driven run ends: the driver ends it, or the program ends itself (a quit the driver
  // asked for), in which case the driver must not touch the shell after asking.
  enum class RunEnd { ByDriver, ByProgram };

  int run_program(const std::function<void(kes::platform::Shell&)>& drive,
                  std::vector<std::string> args = {}, RunEnd end = RunEnd::ByDriver) {
    adopt_env();
    note_step("starting the program");
    RunWatch watch([this] { abandon_run(); }, run_limit_);
    auto bound = kes::commands::bind_all();
    if (bound) bound = kes::lib::bind_shell_commands();
    EXPECT_TRUE(bound) << bound.error();
    std::thread driver;
    std::atomic<bool> returned{false};
    std::string program = kProgram.string();
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int code = kes::lib::run(static_cast<int>(argv.size() - 1), argv.data(), [&]() {
      auto shell = kes::platform::make_gtk_shell({"com.kesoft.kes", "Kestrova"});
      if (shell) {
        kes::platform::Shell* s = shell->get();
        driver = std::thread([s, &drive, &returned, &watch, end] {
          drive(*s);
          note_step("ending the program");
          watch.driver_returned();
          if (end == RunEnd::ByProgram) {
            for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(100ms);
            if (returned) return;
            ADD_FAILURE() << "the program did not end by itself";
          }
          // Nothing touches the shell after this: run() ends and destroys it.
          s->exit(0);
        });
      }
      return shell;
    });
    returned = true;
    if (driver.joinable()) driver.join();
    watch.program_returned();
    return code;
  }

  std::string screen_ = "1280x1024x24";
  // How long one driven run may take before the run counts as hung.
  std::chrono::milliseconds run_limit_ = std::chrono::minutes(8);
  fs::path dir_, home_;
  std::string display_;
  Child xvfb_;
};

// The script named in an error: its first line, shortened.
std::string script_name(const std::string& body) {
  std::string text = body.substr(0, body.find('\n'));
  if (text.size() > 120) text = text.substr(0, 117) + "...";
  return "`" + text + "`";
}

// Runs `body` as an async function once the page has loaded and answers its value as JSON text.
// The text is made inside the page: a value that JSON cannot carry (a node, a function, a cycle)
// fails there with a reason, where the engine would only say "Unsupported result type".
std::string page_json_wrapper(const std::string& body) {
  return "if (document.readyState !== 'complete')"
         "  await new Promise((r) => window.addEventListener('load', r, {once: true}));"
         "const value = await (async () => {\n" +
         body +
         "\n})();"
         "if (value === undefined) return 'null';"
         "const kind = typeof value;"
         "if (kind === 'function' || kind === 'symbol' || kind === 'bigint' ||"
         "    value instanceof Node || value instanceof Window)"
         "  throw new Error('the result is a ' + (value.constructor ? value.constructor.name : "
         "kind)"
         "      + ', which JSON cannot carry');"
         "return JSON.stringify(value);";
}

// Evaluates `body` (an async function body) in a web view and waits for its JSON value. Waits
// for the web view to exist and its page to load; every error names the script.
kes::Result<std::string> eval(kes::platform::Shell& s, const std::string& label,
                              const std::string& body,
                              std::chrono::milliseconds limit = kPatience) {
  const std::string where = "evaluating " + script_name(body) + " in " + label + ": ";
  note_step(where.substr(0, where.size() - 2));
  auto end = std::chrono::steady_clock::now() + limit;
  while (!s.has_webview(label)) {
    if (std::chrono::steady_clock::now() > end) return kes::fail(where + "no such web view");
    std::this_thread::sleep_for(20ms);
  }
  auto promise = std::make_shared<std::promise<kes::Result<std::string>>>();
  auto future = promise->get_future();
  s.eval_async(label, page_json_wrapper(body),
               [promise](kes::Result<std::string> r) { promise->set_value(std::move(r)); });
  if (future.wait_until(end) != std::future_status::ready) return kes::fail(where + "no answer");
  auto answer = future.get();
  if (!answer) return kes::fail(where + answer.error());
  auto text = kes::json::parse(*answer);
  if (!text || !text->is_string()) return kes::fail(where + "not a JSON text: " + *answer);
  return text->as_string();
}

// Polls until `body` answers something other than null or false; the last answer, or an error
// when the limit passed. A limit only bounds a broken run; it measures nothing.
kes::Result<std::string> wait_until(kes::platform::Shell& s, const std::string& label,
                                    const std::string& body, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // One attempt is bounded on its own: an evaluation that starts in a page which is being
    // replaced never answers, and the next attempt runs in the new page.
    auto r = eval(s, label, body, std::clamp(left, 1ms, std::chrono::milliseconds(10s)));
    if (r && *r != "null" && *r != "false") return r;
    last = r ? *r : r.error();
    std::this_thread::sleep_for(50ms);
  }
  return kes::fail("gave up waiting in " + label + " for " + script_name(body) + ": " + last);
}

// Clicks the element once it exists and is enabled. The click is sent without waiting for its
// answer: a click that closes its own page (the wizard's "确定") takes the page, and whatever
// the engine had still to deliver from it, away.
kes::Result<void> click(kes::platform::Shell& s, const std::string& label,
                        const std::string& selector) {
  const std::string find = "document.querySelector(" + kes::platform::js_string(selector) + ")";
  auto r = wait_until(s, label, "const e = " + find + "; return !!e && !e.disabled;");
  if (!r) return kes::fail(r.error());
  return s.eval(label, "{ const e = " + find + "; if (e) e.click(); }");
}

// The first window whose label begins with `prefix` ("win-" for browser windows).
std::optional<std::string> window_labelled(kes::platform::Shell& s, std::string_view prefix) {
  for (const auto& label : s.window_labels())
    if (label.starts_with(prefix)) return label;
  return std::nullopt;
}

std::optional<std::string> browser_window(kes::platform::Shell& s) {
  return window_labelled(s, "win-");
}

// Until a window labelled `prefix`... opens (a popup the page asked for), for at most 30 s.
std::string wait_for_window_labelled(kes::platform::Shell& s, std::string_view prefix) {
  for (int i = 0; i < 300; ++i) {
    if (auto w = window_labelled(s, prefix)) return *w;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

std::optional<std::string> wait_for_browser_window(kes::platform::Shell& s) {
  for (int i = 0; i < 900; ++i) {
    if (auto w = browser_window(s)) return w;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::string GuiTest::browser_with_menu_bar_on_screen(kes::platform::Shell& s) {
  auto win = wait_for_browser_window(s);
  if (!win) {
    ADD_FAILURE() << "no browser window opened";
    return {};
  }
  for (int i = 0; i < 300 && kes::platform::menu_bar_labels(s, *win).empty(); ++i)
    std::this_thread::sleep_for(100ms);
  return new_tab_window_on_screen();
}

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
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    if (poll(&p, 1, 100) == 1) {
      char buffer[256];
      ended = read(out[0], buffer, sizeof buffer) == 0;
    }
  }
  close(out[0]);
  EXPECT_TRUE(ended) << "something of the dead test still holds its output";
  // The server ends on its own signal, shortly after the test.
  auto held = [&] {
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
  };
  for (int i = 0; i < 200 && (held() || fs::exists(socket)); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(held()) << "the display is still held";
  EXPECT_FALSE(fs::exists(socket)) << socket;
}

// A run whose driver never returns is ended by the watch, and leaves neither its folder nor a
// process of the engine's behind. The run goes in a child process, which the watch ends.
class HungRunTest : public GuiTest {
 protected:
  HungRunTest() { run_limit_ = 20s; }
};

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
  std::string left = still_running();
  for (auto end = std::chrono::steady_clock::now() + 20s;
       !left.empty() && std::chrono::steady_clock::now() < end; left = still_running())
    std::this_thread::sleep_for(50ms);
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
  for (int i = 0; i < 100 && !fs::exists(desktop); ++i) std::this_thread::sleep_for(50ms);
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
    auto win = wait_for_browser_window(s);
    if (!win) {
      ADD_FAILURE() << "no browser window opened";
      return;
    }
    browser = *win;
    // The wizard closes on its own once init has run.
    for (int i = 0; i < 1800 && s.has_window("wizard-data-root"); ++i)
      std::this_thread::sleep_for(50ms);
    wizard_closed = !s.has_window("wizard-data-root");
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
    auto win = wait_for_browser_window(s);
    if (!win) {
      ADD_FAILURE() << "no browser window opened";
      return;
    }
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

// A shortcut saved while the program runs is on its menu bar at once: the new chord opens a
// browser window.
TEST_F(GuiTest, ASavedShortcutWorksInTheRunningMenuBar) {
  std::size_t windows_after = 0;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = wait_for_browser_window(s);
    if (!win) {
      ADD_FAILURE() << "no browser window opened";
      return;
    }
    auto shown = wait_until(s, *win, "return document.querySelector('#view') ? true : null;");
    if (!shown) {
      ADD_FAILURE() << shown.error();
      return;
    }
    auto map = kes::json::parse(R"({"new_window": "Shift+Ctrl+Y"})");
    auto saved = kes::settings::set_shortcuts(kes::app::app_state(), *map);
    if (!saved) {
      ADD_FAILURE() << saved.error();
      return;
    }
    const std::string id = new_tab_window_on_screen();
    if (id.empty()) return;
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + id +
                " key --clearmodifiers shift+ctrl+y 2>&1");
    auto browser_windows = [&] {
      std::size_t n = 0;
      for (const auto& label : s.window_labels()) n += label.rfind("win-", 0) == 0;
      return n;
    };
    for (int i = 0; i < 900 && browser_windows() < 2; ++i) std::this_thread::sleep_for(100ms);
    windows_after = browser_windows();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(windows_after, 2u);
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
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) s.exit(2);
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
  kes::platform::install_shell(nullptr);
  kes::lib::install_startup(nullptr);
  kes::runtime::stop();
}

// A local web server for the tab tests: fixed pages by path, every requested path recorded.
class PageServer {
 public:
  // On `port`, or on a free one when 0.
  explicit PageServer(std::map<std::string, std::string> pages, int port = 0)
      : pages_(std::move(pages)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stopping_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool requested(const std::string& path) {
    auto r = requests();
    return std::find(r.begin(), r.end(), path) != r.end();
  }
  // The page at `path` is answered as a file to save under `filename` (Content-Disposition).
  void attach(const std::string& path, const std::string& filename) {
    std::lock_guard lock(mutex_);
    attachments_[path] = filename;
  }

 private:
  void serve() {
    while (!stopping_) {
      // Polled, so that the server ends promptly; an idle connection the engine opened ahead of
      // time gives up after a second.
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval timeout{1, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      auto sp = req.find(' ');
      std::string path =
          sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string disposition;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(path);
        if (auto a = attachments_.find(path); a != attachments_.end())
          disposition = "\r\nContent-Disposition: attachment; filename=\"" + a->second + "\"";
      }
      auto it = pages_.find(path);
      std::string body = it == pages_.end() ? "not found" : it->second;
      std::string head =
          std::string(it == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
          "\r\nContent-Type: " + content_type(path) + disposition +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      std::string out = head + body;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }
  static std::string content_type(const std::string& path) {
    if (path.ends_with(".png")) return "image/png";
    if (path.ends_with(".bin")) return "application/octet-stream";
    return "text/html; charset=utf-8";
  }
  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> attachments_;
};

// A picture as rows of RGB, from the screen or from a PNG file.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
  std::array<int, 3> at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

template <class Bytes>
Picture picture_of(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  Picture p;
  p.width = int(width);
  p.height = int(height);
  p.rgb.resize(std::size_t(width) * height * 3);
  for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i)
    for (int k = 0; k < 3; ++k) p.rgb[i * 3 + k] = static_cast<unsigned char>(rgba[i * 4 + k]);
  return p;
}

std::optional<Picture> decode_png(const std::string& png) {
  auto pixels = kes::png::decode_rgba(png);
  if (!pixels) return std::nullopt;
  return picture_of(pixels->width, pixels->height, pixels->rgba);
}

// The inner area of a window as the screen shows it now.
std::optional<Picture> capture_inner(kes::platform::Shell& s, const std::string& window) {
  auto g = s.window_geometry(window);
  if (!g) return std::nullopt;
  auto image = s.capture_screen(
      {g->inner_position.x * g->scale_factor, g->inner_position.y * g->scale_factor,
       g->inner_size.width * g->scale_factor, g->inner_size.height * g->scale_factor});
  if (!image) return std::nullopt;
  return picture_of(image->width, image->height, image->rgba);
}

bool is_colour(std::array<int, 3> px, std::array<int, 3> want) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(px[k] - want[k]) > 8) return false;
  return true;
}

// Polls the screen until `check` holds for a capture of the window's inner area.
bool wait_for_screen(kes::platform::Shell& s, const std::string& window,
                     const std::function<bool(const Picture&)>& check,
                     std::chrono::milliseconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    note_step("watching the screen of " + window);
    if (auto p = capture_inner(s, window); p && check(*p)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The window's inner area once its page is drawn on the screen and holds still, for later
// pictures to be compared with. A window shown before its page drew (the reveal gives up waiting
// on a loaded machine) shows its plain background meanwhile, and what its page answers says
// nothing of the screen: the page has painted with its fonts, two captures in a row agree on all
// but a blinking caret, and the page's part shows more than one plain colour.
std::optional<Picture> settled_inner(kes::platform::Shell& s, const std::string& window) {
  auto painted =
      wait_until(s, window,
                 "await document.fonts.ready;"
                 "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                 "return true;");
  auto page = s.webview_screen_rect(window);
  auto g = s.window_geometry(window);
  if (!painted || !page || !g) return std::nullopt;
  const int page_top =
      std::max(0, int(std::lround(page->physical.y - g->inner_position.y * g->scale_factor)));
  std::optional<Picture> last;
  for (auto end = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
    note_step("waiting for the page of " + window + " to be drawn and still");
    auto p = capture_inner(s, window);
    if (!p) continue;
    std::map<std::array<int, 3>, std::size_t> colours;
    for (int y = page_top; y < p->height; ++y)
      for (int x = 0; x < p->width; ++x) ++colours[p->at(x, y)];
    std::size_t plain = 0;
    for (const auto& [colour, n] : colours) plain = std::max(plain, n);
    const std::size_t page_pixels = std::size_t(p->width) * std::max(0, p->height - page_top);
    const bool drawn = page_pixels - plain > page_pixels / 200;
    std::size_t moved = 0;
    const bool still = last && last->width == p->width && last->height == p->height;
    for (int y = 0; still && y < p->height; ++y)
      for (int x = 0; x < p->width; ++x) moved += !is_colour(p->at(x, y), last->at(x, y));
    if (drawn && still && moved <= 64) return p;
    last = std::move(p);
  }
  return std::nullopt;
}

// The content rectangle as the chrome page last reported it, relative to the inner area (menu
// bar included); a width of 0 stands for the whole inner width.
struct ContentRect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const ContentRect&) const = default;
};

ContentRect stored_content_rect(const std::string& window, int inner_width) {
  ContentRect r;
  (void)kes::app::app_state().windows.with([&](std::vector<kes::app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == window)
        r = {int(std::lround(w.left)), int(std::lround(w.top)),
             w.width > 0 ? int(std::lround(w.width)) : inner_width, int(std::lround(w.height))};
  });
  return r;
}

// The rectangle once the chrome page has reported one for the window at this inner size: its
// top is below the tab strip and toolbar (76 px) and the menu bar.
std::optional<ContentRect> reported_content_rect(const std::string& window, int inner_width,
                                                 int inner_height) {
  for (int i = 0; i < 400; ++i) {
    ContentRect r = stored_content_rect(window, inner_width);
    if (r.top > 76 && r.top + r.height < inner_height && r.width == inner_width) return r;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

bool fills_content_region(const Picture& p, std::array<int, 3> colour, const ContentRect& r) {
  int bottom = r.top + r.height - 1;
  if (r.height <= 0 || bottom >= p.height) return false;
  for (int x : {r.left, r.left + r.width / 2, r.left + r.width - 1}) {
    if (!is_colour(p.at(x, r.top), colour) || !is_colour(p.at(x, bottom), colour)) return false;
    if (is_colour(p.at(x, r.top - 1), colour) || is_colour(p.at(x, bottom + 1), colour))
      return false;
  }
  return true;
}

std::string page(const std::string& colour, const std::string& body = "") {
  return "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:" + colour +
         "}a{display:block;width:100%;height:100%}</style></head><body>" + body + "</body></html>";
}

std::string top_level_windows(const std::string& display) {
  return run_capture("DISPLAY=" + display +
                     " xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null");
}

// Tabs as the user sees them: a second start's address opens a tab whose web view is a child of
// the browser window on its content region; another tab's view stays hidden until activated; a
// resize lays the tabs out again; closing removes the view; a click on a target=_blank link opens
// a tab, window.open at load does not.
TEST_F(GuiTest, TabsAreChildWebViewsOnTheContentRegion) {
  PageServer server({{"/x.html", page("#ff0000")},
                     {"/green.html", page("#00ff00")},
                     {"/link.html", page("#0000ff", "<a id=l target=_blank href=/new.html></a>")},
                     {"/new.html", page("#ffff00")},
                     {"/popup.html", page("#00ffff",
                                          "<script>addEventListener('load',()=>{window.open("
                                          "'/unwanted.html');document.title='tried';});"
                                          "</script>")}});
  std::string windows_before, windows_after;
  std::optional<int> second_exit;
  bool red = false, green = false, hidden_red = false, resized = false, closed = false;
  std::string inner_size, want_size = "a reported size", opened_url;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    // A second start's tab made before the window's own first tab would race it for activation.
    if (wait_for_first_tab(w).empty()) return ADD_FAILURE() << "no first tab";
    // Whole on the test's screen, so that every pixel of it can be read back.
    (void)s.set_window_size(w, {1200, 760});
    for (int i = 0; i < 100; ++i) {
      auto g = s.window_geometry(w);
      if (g && g->inner_size == kes::platform::Size{1200, 760}) break;
      std::this_thread::sleep_for(50ms);
    }
    windows_before = top_level_windows(display_);

    Child second = spawn({kProgram.string(), server.url("/x.html")}, env(), dir_ / "second.log");
    second_exit = wait_exit(second, 20s);
    auto tab_of = [&](const std::string& suffix) -> std::optional<std::string> {
      for (int i = 0; i < 300; ++i) {
        for (const auto& t : kes::app::window_tabs(state, w))
          if (t.url.size() >= suffix.size() &&
              t.url.compare(t.url.size() - suffix.size(), suffix.size(), suffix) == 0)
            return t.id;
        std::this_thread::sleep_for(100ms);
      }
      return std::nullopt;
    };
    auto x = tab_of("/x.html");
    if (!x) return ADD_FAILURE() << "no tab for the second start's address";
    auto g = *s.window_geometry(w);
    int width = int(g.inner_size.width), height = int(g.inner_size.height);
    auto region = reported_content_rect(w, width, height);
    if (!region) return ADD_FAILURE() << "the chrome page reported no content rectangle";
    red = wait_for_screen(s, w, [&](const Picture& p) {
      return fills_content_region(p, {255, 0, 0}, *region);
    });
    windows_after = top_level_windows(display_);

    // An inactive tab is built hidden; activating it swaps the views.
    auto g2 = kes::app::create_tab(state, w, server.url("/green.html"), false);
    if (!g2) return ADD_FAILURE() << g2.error();
    if (!wait_until(s, g2->id, "return document.readyState === 'complete';")) return;
    hidden_red = wait_for_screen(s, w, [&](const Picture& p) {
      return fills_content_region(p, {255, 0, 0}, *region);
    });
    if (!kes::app::activate_tab(state, w, g2->id)) return ADD_FAILURE() << "activation failed";
    green = wait_for_screen(s, w, [&](const Picture& p) {
      return fills_content_region(p, {0, 255, 0}, *region);
    });

    // A resize lays the tabs out on the new inner area, as the chrome page reports it again.
    (void)s.set_window_size(w, {900, 500});
    auto small = reported_content_rect(w, 900, 500);
    if (!small) return ADD_FAILURE() << "no content rectangle after the resize";
    region = small;
    want_size = "[900," + std::to_string(small->height) + "]";
    auto size =
        wait_until(s, g2->id,
                   "return innerWidth === 900 && innerHeight === " + std::to_string(small->height) +
                       " ? [innerWidth, innerHeight] : null;");
    inner_size = size ? *size : size.error();
    resized = wait_for_screen(s, w, [&](const Picture& p) {
      return p.width == 900 && fills_content_region(p, {0, 255, 0}, *region);
    });

    // Closing a tab destroys its view.
    (void)kes::app::close_tab_in_window(state, w, *x);
    for (int i = 0; i < 100 && s.has_webview(*x); ++i) std::this_thread::sleep_for(50ms);
    closed = !s.has_webview(*x);

    // window.open at load opens nothing; a click on a target=_blank link opens a tab.
    auto popup = kes::app::create_tab(state, w, server.url("/popup.html"), true);
    if (!popup) return ADD_FAILURE() << popup.error();
    if (!wait_until(s, popup->id, "return document.title === 'tried';")) return;
    auto link = kes::app::create_tab(state, w, server.url("/link.html"), true);
    if (!link) return ADD_FAILURE() << link.error();
    if (!wait_until(s, link->id, "return document.readyState === 'complete';")) return;
    if (!wait_for_screen(s, w, [&](const Picture& p) {
          return fills_content_region(p, {0, 0, 255}, *region);
        }))
      return ADD_FAILURE() << "the link page is not shown";
    auto gw = *s.window_geometry(w);
    int cx = int(gw.inner_position.x) + 450, cy = int(gw.inner_position.y) + 250;
    run_capture("DISPLAY=" + display_ + " xdotool mousemove " + std::to_string(cx) + " " +
                std::to_string(cy) + " click 1");
    auto opened = tab_of("/new.html");
    opened_url = opened ? server.url("/new.html") : "";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(second_exit, 0);
  EXPECT_TRUE(server.requested("/x.html"));
  EXPECT_TRUE(red) << "the first tab's page does not fill the content region";
  EXPECT_EQ(windows_after, windows_before) << "a new top-level window appeared";
  EXPECT_TRUE(hidden_red) << "an inactive tab's view covered the active one";
  EXPECT_TRUE(green) << "activation did not show the other tab";
  EXPECT_EQ(inner_size, want_size);
  EXPECT_TRUE(resized);
  EXPECT_TRUE(closed);
  EXPECT_EQ(opened_url, server.url("/new.html")) << "a click on a target=_blank link opened no tab";
  EXPECT_FALSE(server.requested("/unwanted.html"));
}

// The rows of history.db as "kind|title|url" lines, read beside the running program.
std::vector<std::string> history_rows(const fs::path& db_path) {
  std::vector<std::string> rows;
  if (!fs::exists(db_path)) return rows;
  auto conn = kes::db::Connection::open(db_path, kes::db::OpenMode::ReadOnly);
  if (!conn) return rows;
  (void)conn->set_busy_timeout(2000);
  auto stmt = conn->prepare("SELECT kind, title, url FROM history ORDER BY id");
  if (!stmt) return rows;
  while (true) {
    auto step = stmt->step();
    if (!step || *step == kes::db::Statement::Step::Done) break;
    rows.push_back(stmt->raw_text(0) + "|" + stmt->raw_text(1) + "|" + stmt->raw_text(2));
  }
  return rows;
}

TEST_F(GuiTest, ASecondStartRecordsTitlesPushStatesAndSetsTextAutoAttributes) {
  PageServer server(std::map<std::string, std::string>{
      {"/ab.html",
       "<title>A</title><input id=i>"
       "<script>addEventListener('load', () => {"
       "  document.title = 'B';"
       "  history.pushState({}, '', '?q=%E4%B8%AD');"
       "  const input = document.getElementById('i');"
       "  const report = () => {"
       "    if (!input.hasAttribute('spellcheck')) return requestAnimationFrame(report);"
       "    new Image().src = '/report?' + ['autocapitalize', 'autocorrect', 'spellcheck']"
       "        .map((a) => input.getAttribute(a)).join(',');"
       "  };"
       "  report();"
       "});</script>"}});
  const fs::path data = home_ / ".local/share/com.kesoft.kes/1";
  const fs::path settings = data / "user/settings.json";
  {
    // A first run writes the settings file; the recorded kinds are changed while it is down.
    Child first = spawn({kProgram.string()}, env(), dir_ / "first.log");
    ASSERT_FALSE(find_window("新标签页 - Kestrova").empty());
    for (int i = 0; i < 200 && !fs::exists(settings); ++i) std::this_thread::sleep_for(50ms);
    stop(first);
  }
  std::ifstream in(settings);
  auto parsed = kes::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(parsed && parsed->is_object()) << "settings.json does not hold an object";
  (*parsed)["history.kind"] = kes::json::Value("user webview pagepush");
  std::ofstream(settings, std::ios::trunc) << kes::json::to_string(*parsed);

  Child app = spawn({kProgram.string()}, env(), dir_ / "app.log");
  ASSERT_FALSE(find_window("新标签页 - Kestrova").empty());
  Child second = spawn({kProgram.string(), server.url("/ab.html")}, env(), dir_ / "second.log");
  EXPECT_EQ(wait_exit(second, kPatience), 0);

  const std::string user_row = "user|B|" + server.url("/ab.html");
  auto wanted = [&](const std::vector<std::string>& rows) {
    bool user = std::find(rows.begin(), rows.end(), user_row) != rows.end();
    auto pushes = std::count_if(rows.begin(), rows.end(), [](const std::string& r) {
      return r.rfind("pagepush|", 0) == 0 && r.ends_with("?q=中");
    });
    return user && pushes == 1;
  };
  std::vector<std::string> rows;
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end &&
         !(wanted(rows = history_rows(data / "user/history.db")) &&
           server.requested("/report?off,off,false")))
    std::this_thread::sleep_for(100ms);
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  EXPECT_TRUE(wanted(rows)) << all;
  auto requests = server.requests();
  EXPECT_TRUE(server.requested("/report?off,off,false"))
      << "the page's input did not report its text-auto attributes; last request: "
      << (requests.empty() ? "none" : requests.back());
  stop(app);
}

TEST_F(GuiTest, AnAddressServingAFileDownloadsItAndShowsTheDownloadsPopup) {
  std::string bytes;
  for (unsigned i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7919u % 251));
  PageServer server(std::map<std::string, std::string>{{"/data.bin", bytes}});
  Child app = spawn({kProgram.string(), server.url("/data.bin")}, env(), dir_ / "app.log");
  ASSERT_GT(app.pid, 0);
  const fs::path saved = home_ / "Downloads/data.bin";
  const fs::path list = home_ / ".local/share/com.kesoft.kes/1/user/downloads.json";
  // The finished item: success and size recorded once the file is complete.
  std::optional<kes::json::Value> item;
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end && !(item = finished_download(list)))
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(item) << "no finished item in downloads.json: " << read_text(list);
  EXPECT_TRUE(item->find("success")->as_bool());
  const auto* size = item->find("size");
  ASSERT_TRUE(size && size->is_u64()) << kes::json::to_string(*item);
  EXPECT_EQ(size->as_u64(), bytes.size());
  EXPECT_TRUE(read_text(saved) == bytes) << "the saved file differs from the served one";

  std::string popup = find_window("下载");
  ASSERT_FALSE(popup.empty()) << "no visible downloads window";
  std::string geometry = run_capture("DISPLAY=" + display_ + " xdotool getwindowgeometry " +
                                     popup.substr(0, popup.find('\n')));
  EXPECT_NE(geometry.find("Geometry: 384x320"), std::string::npos) << geometry;
  stop(app);
}

// A served file named with more bytes than a file name can take once the engine adds
// ".wkdownload" while it writes: the download still completes, under its name cut in the stem,
// and the downloads popup draws it completed with its size.
TEST_F(GuiTest, ADownloadWithA254ByteNameEndsCompletedWithItsSize) {
  const std::string served_name = std::string(250, 'a') + ".txt";
  const std::string saved_name = std::string(240, 'a') + ".txt";
  const std::string bytes(5000, 'x');
  PageServer server(std::map<std::string, std::string>{{"/long", bytes}});
  server.attach("/long", served_name);
  const fs::path list = home_ / ".local/share/com.kesoft.kes/1/user/downloads.json";
  std::string drawn;
  std::optional<kes::json::Value> item;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string popup = wait_for_window_labelled(s, "popup-downloads");
        if (popup.empty()) return ADD_FAILURE() << "no downloads popup";
        auto row = wait_until(s, popup,
                              "const row = document.querySelector("
                              "'.download-row[data-state=completed] .download-size');"
                              "return row && [row.closest('.download-row')"
                              ".querySelector('.download-name').textContent,"
                              " row.textContent].join(' | ');");
        drawn = row ? *row : row.error();
        auto end = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < end && !(item = finished_download(list)))
          std::this_thread::sleep_for(100ms);
      },
      {server.url("/long")});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn, "\"" + saved_name + " | 4.9 KB\"");
  ASSERT_TRUE(item) << "no finished item in downloads.json: " << read_text(list);
  EXPECT_TRUE(item->find("success")->as_bool()) << kes::json::to_string(*item);
  const auto* size = item->find("size");
  ASSERT_TRUE(size && size->is_u64()) << kes::json::to_string(*item);
  EXPECT_EQ(size->as_u64(), bytes.size());
  std::vector<std::string> saved;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_ / "Downloads", ec))
    saved.push_back(e.path().filename().string());
  ASSERT_EQ(saved, std::vector<std::string>{saved_name});
  EXPECT_LE(saved_name.size() + std::string_view(".wkdownload").size(), 255u);
  EXPECT_TRUE(read_text(home_ / "Downloads" / saved_name) == bytes);
}

// A user's session through the chrome alone: keys into the address bar load a page in the tab,
// the page then holds the keyboard, a second tab browses on its own and the visits are in the
// history page.
TEST_F(GuiTest, TypedAddressesLoadInTabsAndLandInHistory) {
  PageServer server({{"/a.html", "<!doctype html><title>A</title><p>page a</p>"},
                     {"/b.html", "<!doctype html><title>B</title><p>page b</p>"}});
  std::string first_title, second_title, strip, page_focus, history;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    // The new-tab page puts the keyboard into the address field.
    const std::string xid = new_tab_window_ready(s, w);
    if (xid.empty()) return;
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    auto type_address = [&](const std::string& text, bool with_ctrl_l) {
      std::string cmd = xdo + "windowfocus --sync " + xid;
      if (with_ctrl_l) cmd += " key --clearmodifiers ctrl+l";
      run_capture(cmd);
      if (with_ctrl_l)
        (void)wait_until(
            s, w,
            "return document.activeElement && document.activeElement.id === 'address-input';");
      // `type` takes every word after it as text: Return goes in a command of its own.
      run_capture(xdo + "type --delay 5 '" + text + "'");
      run_capture(xdo + "key Return");
    };

    type_address(server.url("/a.html"), true);
    first_title = find_window("A - Kestrova").empty() ? "not named after A" : "A";
    auto a_tab = kes::app::active_tab_id(state, w);
    if (!a_tab) return ADD_FAILURE() << "no active tab";
    auto shown = wait_until(s, w,
                            "const t = document.querySelector('.tab[data-active=\"true\"]');"
                            "return t && t.textContent.includes('A') ? t.textContent : null;");
    strip = shown ? "A" : shown.error();
    auto focused = wait_until(s, *a_tab, "return document.hasFocus();");
    page_focus = focused ? "page" : focused.error();

    // A second tab from the strip's "+" browses on its own; the first keeps its page.
    auto click_new_tab = [&] {
      auto at = wait_until(s, w,
                           "const b = document.querySelector('#new-tab');"
                           "if (!b) return null; const r = b.getBoundingClientRect();"
                           "return [r.x + r.width / 2, r.y + r.height / 2, innerHeight];");
      auto v = at ? kes::json::parse(*at) : kes::Result<kes::json::Value>(kes::fail("none"));
      auto g = s.window_geometry(w);
      if (!v || !v->is_array() || v->as_array().size() != 3 || !g) return false;
      const auto& a = v->as_array();
      // The chrome page sits under the menu bar, which takes the rest of the inner height.
      double top = g->inner_size.height - a[2].as_f64();
      run_capture(xdo + "mousemove " + std::to_string(int(g->inner_position.x + a[0].as_f64())) +
                  " " + std::to_string(int(g->inner_position.y + top + a[1].as_f64())) +
                  " click 1");
      return !find_window("新标签页 - Kestrova").empty();
    };
    if (!click_new_tab()) return ADD_FAILURE() << "the new-tab button opened no tab";
    (void)wait_until(
        s, w, "return document.activeElement && document.activeElement.id === 'address-input';");
    type_address(server.url("/b.html"), false);
    second_title = find_window("B - Kestrova").empty() ? "not named after B" : "B";

    if (!click_new_tab()) return ADD_FAILURE() << "the new-tab button opened no tab";
    type_address("about:history", true);
    auto rows = wait_until(s, w,
                           "const r = document.querySelector('#history-rows');"
                           "return r && r.textContent.includes('A') && r.textContent.includes('B')"
                           "  ? r.textContent : null;");
    history = rows ? *rows : rows.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(first_title, "A");
  EXPECT_EQ(strip, "A") << "the tab strip does not show the page's title";
  EXPECT_EQ(page_focus, "page") << "the loaded page did not get the keyboard";
  EXPECT_EQ(second_title, "B");
  EXPECT_NE(history.find("A"), std::string::npos) << history;
  EXPECT_NE(history.find("B"), std::string::npos) << history;
  EXPECT_TRUE(server.requested("/a.html"));
  EXPECT_TRUE(server.requested("/b.html"));
}

// The page scripts of a tab in the real engine, with a recording command handler in place of
// the program's: what each script reports, and what the bridge refuses.
class PageScriptsTest : public GuiTest {
 protected:
  struct Call {
    std::string command, args, world;
  };
  // Every call reaches the record (with the script world it came from) and answers null.
  void record_calls(kes::platform::Shell& s) {
    s.set_command_handler([this](kes::platform::BridgeCall call, kes::platform::ReplyFn reply) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({call.command, call.args_json, call.world});
      }
      reply(std::string("null"));
      return true;
    });
  }
  // win-1, 400 x 300 at the screen's corner, holding the web-content tab tab-1 at `url`.
  static kes::Result<void> open_tab(kes::platform::Shell& s, const std::string& url,
                                    std::vector<kes::platform::InitScript> scripts = {}) {
    kes::platform::WindowSpec w;
    w.label = "win-1";
    w.title = "Kestrova";
    w.inner_size = {400, 300};
    w.position = kes::platform::Point{0, 0};
    KES_TRY(s.create_window(std::move(w)));
    kes::platform::WebViewSpec tab;
    tab.label = "tab-1";
    tab.window_label = "win-1";
    tab.url = url;
    tab.bounds = {0, 0, 400, 300};
    tab.web_content = true;
    tab.init_scripts = std::move(scripts);
    return s.create_webview(std::move(tab));
  }
  std::vector<Call> calls(const std::string& command) {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.command == command) out.push_back(c);
    return out;
  }
  // Waits until `command` was called at least `n` times; its calls.
  std::vector<Call> wait_calls(const std::string& command, std::size_t n) {
    for (int i = 0; i < 400 && calls(command).size() < n; ++i) std::this_thread::sleep_for(50ms);
    return calls(command);
  }
  static std::string arg(const Call& c, const std::string& key) {
    auto v = kes::json::parse(c.args);
    if (!v || !v->find(key)) return "<none>";
    const auto* x = v->find(key);
    return x->is_string() ? x->as_string() : kes::json::to_string(*x);
  }
  void click_at(kes::platform::Shell& s, double x, double y, const std::string& keys = "") {
    auto g = *s.window_geometry("win-1");
    std::string pos = std::to_string(int(g.inner_position.x + x)) + " " +
                      std::to_string(int(g.inner_position.y + y));
    std::string cmd = "DISPLAY=" + display_ + " xdotool mousemove " + pos;
    if (!keys.empty()) cmd += " keydown " + keys;
    cmd += " click 1";
    if (!keys.empty()) cmd += " keyup " + keys;
    run_capture(cmd);
  }

  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST_F(PageScriptsTest, ScriptsReportFromTheTopFrameOnly) {
  std::string icon(524288, 'i'), bigger(524289, 'i');
  PageServer frames(std::map<std::string, std::string>{
      {"/frame.html",
       "<script>history.pushState({}, '', '?in-frame');"
       "document.title = 'EVIL';"
       "window.webkit.messageHandlers.kes.postMessage({cmd: 'page_report_meta',"
       " args: {title: 'EVIL', favicon: ''}}).then("
       "() => parent.postMessage('accepted', '*'),"
       "(e) => parent.postMessage('refused', '*'));</script>"}});
  const std::string head =
      "<script>addEventListener('message', (e) => { window.frameSaid = e.data; });</script>";
  const std::string body =
      "<p>foo</p><p>xx foo and foo</p><p>FOO</p><p>say \"hi\\ there</p><pre>one\ntwo</pre>"
      "<a id=l1 href=/one>one</a> <a id=l2 href=/two>two</a>"
      "<input id=i1><input id=i2 spellcheck=true autocorrect=off>";
  PageServer server(
      {{"/main.html", "<title>A</title><link rel='shortcut ICON' href='/icon.png'>" + head + body +
                          "<iframe src='" + frames.url("/frame.html") + "'></iframe>"},
       {"/icon.png", icon},
       {"/bigger.png", bigger},
       {"/big.html", "<title>Big</title><link rel=icon href=/bigger.png>"},
       {"/shim.html",
        "<script>addEventListener('load', () => { window.open('/scripted.html');"
        " document.title = window.open('') === null ? 'tried' : 'opened'; });"
        "</script><body style='margin:0'><button id=b style='width:400px;height:300px'"
        " onclick=\"window.open('rel.html')\">b</button></body>"}});

  std::string meta_first, frame_said, nav_urls, hrefs, fields, fields_on, added, finds, quoted_find,
      big_data, opened, refused_open, modified;
  std::atomic<bool> done{false};
  adopt_env();
  auto shell = kes::platform::make_gtk_shell({"com.kesoft.kes.test", "Kestrova"});
  ASSERT_TRUE(shell) << shell.error();
  kes::platform::Shell& s = **shell;
  record_calls(s);
  std::thread driver;
  int code = s.run([&]() -> kes::Result<void> {
    KES_TRY(open_tab(s, server.url("/main.html"),
                     kes::webview::tab_page_scripts(
                         "win-1", kes::webview::text_auto_script(kes::json::Value()))));
    driver = std::thread([&] {
      auto finish = [&] { s.exit(0); };
      // Title and icon: the 524,288-byte icon arrives as data.
      for (int i = 0; i < 400; ++i) {
        auto m = calls("page_report_meta");
        if (!m.empty() && arg(m.back(), "faviconData").rfind("data:image/png;base64,", 0) == 0) {
          meta_first = arg(m.back(), "title") + " " + arg(m.back(), "favicon");
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      auto said = wait_until(s, "tab-1", "return window.frameSaid || null;");
      frame_said = said ? *said : said.error();

      // In-page navigation of the top document.
      (void)eval(s, "tab-1",
                 "history.pushState({}, '', '?q=%E4%B8%AD'); location.hash = 'h'; return 1;");
      for (const auto& c : wait_calls("page_report_nav", 2)) nav_urls += arg(c, "url") + " ";

      // Link hints: link to link, then off the links twice.
      (void)eval(
          s, "tab-1",
          "const over = (el, rel) => el.dispatchEvent(new MouseEvent('mouseover',"
          " {bubbles: true, relatedTarget: rel}));"
          "const out = (el) => el.dispatchEvent(new MouseEvent('mouseout', {bubbles: true}));"
          "const a = document.getElementById('l1'), b = document.getElementById('l2');"
          "over(a); out(a); over(b); out(b); over(document.body); out(document.body);"
          "over(document.body); return 1;");
      for (const auto& c : wait_calls("page_report_href", 3)) hrefs += "[" + arg(c, "href") + "]";

      // Text fields: written where unset, preset values kept, added fields too.
      auto f = eval(s, "tab-1",
                    "const d = document.createElement('div');"
                    "d.innerHTML = '<textarea id=t1></textarea>';"
                    "document.body.appendChild(d);"
                    "await new Promise((r) => setTimeout(r, 0));"
                    "const attrs = (id) => { const e = document.getElementById(id);"
                    "  return ['autocapitalize', 'autocorrect', 'spellcheck', "
                    "'data-kes-text-auto'].map((n) => e.getAttribute(n)).join(','); };"
                    "return [attrs('i1'), attrs('i2'), attrs('t1')].join(' | ');");
      fields = f ? *f : f.error();
      auto on = eval(s, "tab-1",
                     "window.__kesTextAuto({cap: true, corr: true, spell: true});"
                     "const attrs = (id) => { const e = document.getElementById(id);"
                     "  return ['autocapitalize', 'autocorrect', 'spellcheck', "
                     "'data-kes-text-auto'].map((n) => e.getAttribute(n)).join(','); };"
                     "return [attrs('i1'), attrs('i2'), attrs('t1')].join(' | ');");
      fields_on = on ? *on : on.error();

      // Find: three text nodes hold "foo" four times, every one a match.
      auto find_report = [&](const std::string& script, std::size_t n) {
        (void)s.eval("tab-1", script);
        auto r = wait_calls("page_report_find", n);
        if (r.size() < n) return std::string("none");
        return arg(r[n - 1], "current") + "/" + arg(r[n - 1], "total");
      };
      std::size_t n = 0;
      finds += find_report(kes::webview::find_script("foo"), ++n) + " ";
      for (int i = 0; i < 3; ++i)
        finds += find_report("window.__kesfind && window.__kesfind.next();", ++n) + " ";
      finds += find_report("window.__kesfind && window.__kesfind.prev();", ++n);
      // One statement per report: the reports must be asked for in this order.
      quoted_find = find_report(kes::webview::find_script("say \"hi\\ the"), ++n) + " ";
      quoted_find += find_report(kes::webview::find_script("one\ntwo"), ++n) + " ";
      quoted_find += find_report(kes::webview::find_script("absent"), ++n);

      // An icon one byte over the bound never becomes data; the title still comes.
      (void)s.navigate("tab-1", server.url("/big.html"));
      (void)wait_until(s, "tab-1",
                       "return document.readyState === 'complete' && "
                       "window.__faviconDataTried__ === true;");
      bool titled = false;
      for (int i = 0; i < 100 && !titled; ++i) {
        for (const auto& c : calls("page_report_meta")) titled |= arg(c, "title") == "Big";
        if (!titled) std::this_thread::sleep_for(50ms);
      }
      big_data = titled ? "titled" : "no title";
      // The fetch ended (a blob too big) once a reload of the same page reports nothing more;
      // a too-big icon shows as never reported data for Big.
      for (const auto& c : calls("page_report_meta"))
        if (arg(c, "title") == "Big" && !arg(c, "faviconData").empty()) big_data += " with data";

      // window.open without a user's press opens nothing; a real click opens a relative address.
      (void)s.navigate("tab-1", server.url("/shim.html"));
      refused_open =
          wait_until(s, "tab-1",
                     "return location.pathname === '/shim.html' && document.title || null;")
              .value_or("none");
      click_at(s, 200, 150);
      auto opened_calls = wait_calls("page_new_window", 1);
      for (const auto& c : opened_calls) opened += arg(c, "url") + " " + arg(c, "win") + ";";
      // Links with target _BLANK and NEW; a Ctrl+click is left to the engine.
      (void)eval(s, "tab-1",
                 "document.body.innerHTML = '<a id=a href=/blank.html target=_BLANK "
                 "style=\"display:block;width:400px;height:300px\">a</a>'; return 1;");
      click_at(s, 200, 150, "ctrl");
      click_at(s, 200, 150);
      (void)eval(s, "tab-1", "document.getElementById('a').target = 'NEW'; return 1;");
      click_at(s, 200, 150);
      for (const auto& c : wait_calls("page_new_window", 3)) modified += arg(c, "url") + ";";
      finish();
    });
    return {};
  });
  done = true;
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(meta_first, "A " + server.url("/icon.png"));
  EXPECT_EQ(frame_said, "\"refused\"") << "a cross-origin frame reached the command handler";
  for (const auto& c : calls("page_report_meta")) EXPECT_NE(arg(c, "title"), "EVIL");
  EXPECT_EQ(nav_urls, server.url("/main.html?q=%E4%B8%AD") + " " +
                          server.url("/main.html?q=%E4%B8%AD#h") + " ");
  EXPECT_EQ(hrefs, "[" + server.url("/one") + "][" + server.url("/two") + "][]");
  EXPECT_EQ(fields,
            "\"off,off,false,autocapitalize autocorrect spellcheck | off,off,true,autocapitalize"
            " | off,off,false,autocapitalize autocorrect spellcheck\"");
  EXPECT_EQ(fields_on, "\",,, | ,off,true, | ,,,\"");
  EXPECT_EQ(finds, "1/4 2/4 3/4 4/4 3/4");
  EXPECT_EQ(quoted_find, "1/1 1/1 0/0");
  EXPECT_EQ(big_data, "titled");
  EXPECT_EQ(opened, server.url("/rel.html") + " win-1;");
  EXPECT_EQ(modified, server.url("/rel.html") + ";" + server.url("/blank.html") + ";" +
                          server.url("/blank.html") + ";");
  EXPECT_EQ(refused_open, "\"tried\"");
  EXPECT_FALSE(server.requested("/scripted.html"));
}

// A page-source tab started from the command line caches the page's bytes and their line index
// once the page has loaded.
TEST_F(GuiTest, PageSourceTabFromTheCommandLineCachesThePage) {
  const std::string body = "<p>ab</p>\n\xE4\xB8\xAD\xE6\x96\x87\r\nx";
  PageServer server({{"/p.html", body}});
  Child app =
      spawn({kProgram.string(), "view-source:" + server.url("/p.html")}, env(), dir_ / "app.log");
  ASSERT_GT(app.pid, 0);
  const fs::path cache = home_ / ".local/share/com.kesoft.kes/1/temp/view-source";
  // The text and its index are renamed into place one after the other: wait for both.
  std::string cached;
  std::uintmax_t index_size = 0;
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("tab-") || !name.ends_with(".html")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      cached.assign((std::istreambuf_iterator<char>(in)), {});
      fs::path index = e.path();
      index.replace_extension(".off.bin");
      index_size = fs::file_size(index, ec);
      if (ec) index_size = 0;
    }
    if (cached == body && index_size == 8u * 3u) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(cached, body) << "in " << cache;
  // 8 bytes per line start: two line feeds, three lines.
  EXPECT_EQ(index_size, 8u * 3u);
  EXPECT_TRUE(server.requested("/p.html"));
  stop(app);
}

// The rows of bookmarks.db holding `url`, read through the store's own guard.
std::int64_t bookmark_rows(const std::string& url) {
  auto n = kes::mod_bookmarks::store::with_store(
      kes::app::app_state(), [&](kes::db::Connection& conn) -> kes::Result<std::int64_t> {
        auto stmt = conn.prepare("SELECT count(*) FROM bookmarks WHERE url=?1");
        if (!stmt) return kes::fail(std::move(stmt).error());
        KES_TRY(stmt->bind(1, url));
        auto step = stmt->step();
        if (!step) return kes::fail(std::move(step).error());
        return stmt->get<std::int64_t>(0);
      });
  return n ? *n : -1;
}

// Ctrl+D on a loaded page stars it once, however often it is pressed; the star popup shows the
// stored bookmark, the address bar's star fills and the manager lists the page.
TEST_F(GuiTest, CtrlDStarsTheLoadedPageOnce) {
  PageServer server(std::map<std::string, std::string>{
      {"/page.html", "<!doctype html><title>Star me</title><p>starred</p>"}});
  const std::string url = server.url("/page.html");
  const std::string popup = "popup-bookmark-star";
  std::int64_t after_first = -2, after_second = -2;
  std::string popup_title, star, listed;
  bool popup_shown = false;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    const std::string id = wait_for_first_tab(w);
    if (id.empty()) return ADD_FAILURE() << "the browser window opened no first tab";
    auto tab = kes::app::create_tab(state, w, url, true);
    if (!tab) return ADD_FAILURE() << tab.error();
    // The page has loaded when its tab carries the page's title.
    bool loaded = false;
    for (int i = 0; i < 900 && !loaded; ++i) {
      for (const auto& t : kes::app::window_tabs(state, w))
        loaded = loaded || (t.id == tab->id && t.title == "Star me" && !t.loading);
      if (!loaded) std::this_thread::sleep_for(100ms);
    }
    if (!loaded) return ADD_FAILURE() << "the page did not load";
    // Ctrl+D stars the window's active tab: the page's, once the window is named after it.
    if (find_window("Star me - Kestrova").empty()) return ADD_FAILURE() << "the page is not active";
    auto press_and_close = [&](std::int64_t& rows) {
      run_capture("DISPLAY=" + display_ + " timeout 20 xdotool windowfocus --sync " + id +
                  " key --clearmodifiers ctrl+d 2>&1");
      popup_shown = !find_window("编辑书签").empty();
      if (!popup_shown) return;
      auto title = wait_until(
          s, popup, "const e = document.getElementById('bookmark-title'); return e && e.value;");
      popup_title = title ? *title : title.error();
      rows = bookmark_rows(url);
      // Nothing changed: "完成" only closes the popup.
      (void)click(s, popup, "#bookmark-done");
      for (int i = 0; i < 900 && s.has_window(popup); ++i) std::this_thread::sleep_for(100ms);
    };
    press_and_close(after_first);
    if (!popup_shown) return;
    press_and_close(after_second);
    auto starred = wait_until(s, w,
                              "const b = document.getElementById('bookmark-star-button'); "
                              "return b && b.dataset.starred === 'true';");
    star = starred ? *starred : starred.error();
    if (!kes::app::create_tab(state, w, "about:bookmarks", true)) return;
    auto rows =
        wait_until(s, w,
                   "const r = [...document.querySelectorAll('#bookmark-rows .bookmark-url')]"
                   ".map((e) => e.textContent); return r.length ? r : null;");
    listed = rows ? *rows : rows.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(popup_shown) << "no window named 编辑书签";
  EXPECT_EQ(popup_title, "\"Star me\"");
  EXPECT_EQ(after_first, 1);
  EXPECT_EQ(after_second, 1);
  EXPECT_EQ(star, "true");
  EXPECT_EQ(listed, "[\"" + url + "\"]");
}

// A thousand hits in the manager, typed and scrolled with the keyboard: the list holds every hit
// read so far but keeps only the rows around the view on the page, reads a page of hits each
// time its end comes into view and shows the last bookmark at the bottom.
TEST_F(GuiTest, TheBookmarkManagerDrawsTheHitsInViewAndScrollsToTheLast) {
  std::string first_page, last_page;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    const std::string xid = wait_for_first_tab(w);
    if (xid.empty()) return ADD_FAILURE() << "the browser window opened no first tab";
    auto seeded = kes::mod_bookmarks::store::with_store(
        state, [](kes::db::Connection& conn) -> kes::Result<void> {
          return conn.execute(
              "BEGIN;"
              "INSERT INTO bookmarks (id, parent_id, guid, title, url, order_pos, created_at,"
              " updated_at) VALUES (5000, 0, 'reading', 'Reading', '', 1000, 0, 0);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
              " INSERT INTO bookmarks (parent_id, guid, title, url, order_pos, created_at,"
              " updated_at) SELECT 5000, 'entry-' || i, 'Entry page ' || i,"
              " 'https://entry.test/' || i, i * 1000, 0, 0 FROM n;"
              "COMMIT;");
        });
    if (!seeded) return ADD_FAILURE() << seeded.error();
    if (!kes::app::create_tab(state, w, "about:bookmarks", true)) return ADD_FAILURE();
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    // Clicks the middle of the first element matching `selector` in the chrome page.
    auto click_on = [&](const std::string& selector) {
      auto at = wait_until(
          s, w,
          "const e = document.querySelector(" + kes::platform::js_string(selector) +
              "); if (!e) return null; const r = e.getBoundingClientRect();"
              "return [r.x + Math.min(r.width / 2, 40), r.y + r.height / 2, innerHeight];");
      auto v = at ? kes::json::parse(*at) : kes::Result<kes::json::Value>(kes::fail(at.error()));
      auto g = s.window_geometry(w);
      if (!v || !v->is_array() || v->as_array().size() != 3 || !g) return false;
      const auto& a = v->as_array();
      // The chrome page sits under the menu bar, which takes the rest of the inner height.
      const double top = g->inner_size.height - a[2].as_f64();
      run_capture(xdo + "windowfocus --sync " + xid + " mousemove " +
                  std::to_string(int(g->inner_position.x + a[0].as_f64())) + " " +
                  std::to_string(int(g->inner_position.y + top + a[1].as_f64())) + " click 1");
      return true;
    };
    // What the list holds and what of it is on screen: the titles of the rows inside its box.
    const std::string list_state =
        "const l = document.getElementById('bookmark-rows'); if (!l) return null;"
        "const box = l.parentElement.getBoundingClientRect();"
        "const rows = [...l.querySelectorAll('.bookmark-row')];"
        "const seen = rows.filter((r) => { const b = r.getBoundingClientRect();"
        "  return b.top >= box.top - 1 && b.bottom <= box.bottom + 1; })"
        "  .map((r) => r.querySelector('.bookmark-title').textContent);"
        "return {count: Number(l.dataset.count), onPage: rows.length,"
        "  more: !!l.querySelector('.bookmark-more'), first: seen[0], last: seen.at(-1)};";
    auto wait_for_list = [&](const std::string& test, std::chrono::milliseconds limit = kPatience) {
      return wait_until(s, w,
                        "const v = (() => {" + list_state +
                            "})();"
                            "return v && (" +
                            test + ") ? v : null;",
                        limit);
    };
    if (!click_on("#bookmark-search")) return ADD_FAILURE() << "no search field";
    (void)wait_until(
        s, w, "return document.activeElement && document.activeElement.id === 'bookmark-search';");
    run_capture(xdo + "type --delay 5 'page'");
    auto first = wait_for_list("v.count === 200 && v.first !== undefined");
    if (!first) return ADD_FAILURE() << first.error();
    first_page = *first;
    // Into the list, then to its end with the keyboard until the store has no more hits. As a
    // user does, End again while the list is still growing: an End pressed while a page of hits
    // was still coming in may leave the list's end in view, where no further page is asked for.
    if (!click_on("#bookmark-rows .bookmark-url")) return ADD_FAILURE() << "no rows";
    std::int64_t count = 200;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (last_page.find("\"more\":false") == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up)
        return ADD_FAILURE() << "the list stopped growing at " << count << " hits: " << last_page;
      run_capture(xdo + "key End");
      auto grown = wait_for_list(
          "!v.more && v.last === 'Entry page 1000' || v.more && v.count > " + std::to_string(count),
          5s);
      if (!grown) continue;
      last_page = *grown;
      auto v = kes::json::parse(last_page);
      if (v && v->is_object() && v->find("count")) count = v->find("count")->as_i64();
    }
  });
  EXPECT_EQ(code, 0);
  auto on_page = [](const std::string& st) {
    auto v = kes::json::parse(st);
    return v && v->is_object() && v->find("onPage") ? v->find("onPage")->as_i64() : -1;
  };
  EXPECT_NE(first_page.find("\"count\":200,"), std::string::npos) << first_page;
  EXPECT_NE(first_page.find("\"first\":\"Entry page 1\","), std::string::npos) << first_page;
  EXPECT_NE(last_page.find("\"count\":1000,"), std::string::npos) << last_page;
  EXPECT_NE(last_page.find("\"more\":false"), std::string::npos) << last_page;
  EXPECT_NE(last_page.find("\"last\":\"Entry page 1000\""), std::string::npos) << last_page;
  // A screenful and the few rows around it, however many hits were read.
  EXPECT_GT(on_page(first_page), 10) << first_page;
  EXPECT_LT(on_page(first_page), 80) << first_page;
  EXPECT_GT(on_page(last_page), 10) << last_page;
  EXPECT_LT(on_page(last_page), 80) << last_page;
}

}  // namespace

// The browser window's own menu bar, as GTK shows it, holds the seven menus in order.
TEST_F(GuiTest, TheBrowserWindowsMenuBarHoldsTheSevenMenus) {
  std::vector<std::string> labels;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = wait_for_browser_window(s);
    if (!win) {
      ADD_FAILURE() << "no browser window opened";
      return;
    }
    for (int i = 0; i < 300 && labels.empty(); ++i) {
      labels = kes::platform::menu_bar_labels(s, *win);
      if (labels.empty()) std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"文件", "书签", "历史", "窗口", "查看", "工具", "帮助"}));
}

// 工具 → 像素尺 from the keyboard, twice: one ruler window, centred on the screen.
TEST_F(GuiTest, TheRulerFromTheMenuBarOpensOnceCentredOnTheScreen) {
  std::size_t rulers_on_screen = 0;
  std::optional<kes::platform::WindowGeometry> geometry;
  double lit_beneath = 0, kept = 0, kept_moved = 0;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    // Where the ruler will stand, before it does: the browser window's new-tab page, drawn.
    auto window = wait_for_browser_window(s);
    if (!window || new_tab_window_ready(s, *window).empty()) return;
    // The pointer out of the ruler's way, so no button hint of it lies over what it shows.
    run_capture("DISPLAY=" + display_ + " timeout 20 xdotool mousemove 2 1020 2>&1");
    // Xvfb's screen is 1280 x 1024. The page beneath drawn in full first: the same twice, and
    // more than its plain background, which a blank ruler would match as well.
    Picture before;
    const auto drawn_by = std::chrono::steady_clock::now() + kPatience;
    for (std::string last;;) {
      auto screen = s.capture_screen({0, 0, 1280, 1024});
      if (!screen) return ADD_FAILURE() << screen.error();
      std::size_t unlike_corner = 0;
      const Picture p = picture_of(screen->width, screen->height, screen->rgba);
      for (int y = 212; y < 812; ++y)
        for (int x = 240; x < 1040; ++x) unlike_corner += !is_colour(p.at(x, y), p.at(240, 812));
      if (unlike_corner > 4000 && screen->rgba == last) {
        before = p;
        break;
      }
      if (std::chrono::steady_clock::now() > drawn_by)
        return ADD_FAILURE() << "the page beneath the ruler is not drawn";
      last = std::move(screen->rgba);
      std::this_thread::sleep_for(200ms);
    }
    std::size_t lit = 0;
    for (int y = 212; y < 812; ++y)
      for (int x = 240; x < 1040; ++x) lit += !is_colour(before.at(x, y), {0, 0, 0});
    lit_beneath = double(lit) / (800.0 * 600.0);
    auto pick_ruler = [&] {
      run_capture("DISPLAY=" + display_ + " timeout 20 xdotool windowfocus --sync " + id +
                  " key --delay 150 F10 Left Left Up Up Return 2>&1");
    };
    pick_ruler();
    for (int i = 0; i < 300 && !s.has_window("app-ruler"); ++i) std::this_thread::sleep_for(100ms);
    if (!s.has_window("app-ruler")) {
      ADD_FAILURE() << "the ruler did not open";
      return;
    }
    if (find_window("像素尺").empty()) {
      ADD_FAILURE() << "the ruler is not on screen";
      return;
    }
    // Xvfb composites nothing: the see-through ruler draws the screen beneath it as it was once
    // the menu had gone, not white or black and not the menu, under its own lines, dots and
    // buttons, wherever it is moved.
    auto bar =
        wait_until(s, "app-ruler",
                   "const b = document.querySelector('.ruler-toolbar')?.getBoundingClientRect();"
                   "return b && b.width ? [b.left, b.top, b.right, b.bottom].join(' ') : null;");
    double bl = 0, bt = 0, br = 0, bb = 0;
    if (!bar || std::sscanf(bar->c_str(), "\"%lf %lf %lf %lf\"", &bl, &bt, &br, &bb) != 4) {
      ADD_FAILURE() << "the ruler's buttons are not drawn";
      return;
    }
    auto on_grid = [](int v) { return v % 10 == 0; };
    auto near_dot = [](int v) { return v % 200 <= 2 || v % 200 >= 198; };
    auto drawn_by_ruler = [&](int x, int y) {
      return on_grid(x) || on_grid(y) || (near_dot(x) && near_dot(y)) ||
             (x >= bl - 1 && x <= br + 1 && y >= bt - 1 && y <= bb + 1);
    };
    // Of the screen's pixels beneath the ruler that are not the page's plain background (which a
    // blank window would match as well), the share it shows as they were.
    auto shows_beneath = [&](double& share) {
      return wait_for_screen(s, "app-ruler", [&](const Picture& p) {
        auto g = s.window_geometry("app-ruler");
        if (!g) return false;
        const int left = int(g->inner_position.x), top = int(g->inner_position.y);
        auto beneath = [&](int x, int y) { return before.at(left + x, top + y); };
        auto counts = [&](int x, int y) {
          return !drawn_by_ruler(x, y) && left + x < before.width && top + y < before.height;
        };
        std::map<std::array<int, 3>, std::size_t> colours;
        for (int y = 0; y < p.height; ++y)
          for (int x = 0; x < p.width; ++x)
            if (counts(x, y)) ++colours[beneath(x, y)];
        if (colours.empty()) return false;
        const auto plain = std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                           })->first;
        std::size_t same = 0, counted = 0;
        for (int y = 0; y < p.height; ++y)
          for (int x = 0; x < p.width; ++x) {
            if (!counts(x, y) || is_colour(beneath(x, y), plain)) continue;
            ++counted;
            same += is_colour(p.at(x, y), beneath(x, y));
          }
        share = counted < 2000 ? 0 : double(same) / double(counted);
        return share > 0.98;
      });
    };
    (void)shows_beneath(kept);
    // Moved as a window manager moves it: what it draws moves along beneath it.
    if (!s.set_window_position("app-ruler", {300, 250})) return ADD_FAILURE() << "not moved";
    (void)shows_beneath(kept_moved);
    if (!s.set_window_position("app-ruler", {240, 212})) return ADD_FAILURE() << "not moved";
    pick_ruler();
    // The second pick focuses the open ruler; wait for that before counting.
    for (int i = 0; i < 100; ++i) {
      auto g = s.window_geometry("app-ruler");
      if (g && g->focused) break;
      std::this_thread::sleep_for(100ms);
    }
    std::string found = find_window("像素尺");
    rulers_on_screen = std::count(found.begin(), found.end(), '\n');
    if (auto g = s.window_geometry("app-ruler")) geometry = *g;
  });
  EXPECT_EQ(code, 0);
  EXPECT_GT(lit_beneath, 0.8) << "the browser window does not lie beneath the ruler";
  EXPECT_GT(kept, 0.98) << "the ruler hides what lies beneath it, or shows the closed menu";
  EXPECT_GT(kept_moved, 0.98) << "the moved ruler shows the screen of its old place";
  std::printf("the ruler showed %.4f of the screen beneath it, %.4f once moved\n", kept,
              kept_moved);
  EXPECT_EQ(rulers_on_screen, 1u);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->inner_size, (kes::platform::Size{800, 600}));
  EXPECT_EQ(geometry->inner_position, (kes::platform::Point{240, 212}));
}

// The windows' places as X reports them, on a screen that holds a whole default window.
class WindowPlacesTest : public GuiTest {
 protected:
  WindowPlacesTest() { screen_ = "1600x1000x24"; }
  // The X ids of the visible browser windows, in X's order.
  std::vector<std::string> browser_windows() {
    std::vector<std::string> out;
    std::string ids = find_window("新标签页 - Kestrova", 300ms);
    std::size_t at = 0;
    while (at < ids.size()) {
      std::size_t end = ids.find('\n', at);
      if (end == std::string::npos) end = ids.size();
      if (end > at) out.push_back(ids.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::optional<kes::platform::Point> x_position(const std::string& id) {
    std::string text =
        run_capture("DISPLAY=" + display_ + " xdotool getwindowgeometry --shell " + id);
    auto value = [&](const std::string& key) -> std::optional<double> {
      auto at = text.find(key + "=");
      if (at == std::string::npos) return std::nullopt;
      return std::stod(text.substr(at + key.size() + 1));
    };
    auto x = value("X"), y = value("Y");
    if (!x || !y) return std::nullopt;
    return kes::platform::Point{*x, *y};
  }
  // Waits for one browser window more than `known` to stand on the screen and answers its id. A
  // new window is mapped beyond the screen until its page has drawn, so mapped is not enough.
  std::string next_window(const std::vector<std::string>& known) {
    for (int i = 0; i < 300; ++i) {
      for (const auto& id : browser_windows()) {
        if (std::find(known.begin(), known.end(), id) != known.end()) continue;
        auto at = x_position(id);
        if (at && at->x > -1000 && at->y > -1000) return id;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  void new_window_key(const std::string& focus_id) {
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + focus_id +
                " key ctrl+shift+n 2>&1");
  }
};

// The first window is centred on the screen, Shift+Ctrl+N cascades 40 right and down, and a
// window moved by the user is where the next one cascades from.
TEST_F(WindowPlacesTest, FirstWindowCentredThenNewWindowsCascade) {
  std::optional<kes::platform::Point> first, second, after_move;
  int code = run_program([&](kes::platform::Shell& s) {
    if (!wait_for_browser_window(s)) {
      ADD_FAILURE() << "no browser window opened";
      return;
    }
    std::string one = next_window({});
    if (one.empty()) {
      ADD_FAILURE() << "the browser window is not on screen";
      return;
    }
    first = x_position(one);
    new_window_key(one);
    std::string two = next_window({one});
    if (two.empty()) {
      ADD_FAILURE() << "Shift+Ctrl+N opened no window";
      return;
    }
    second = x_position(two);
    run_capture("DISPLAY=" + display_ + " xdotool windowmove --sync " + one + " 200 100 2>&1");
    // The program has taken the move once its own record of the window says so.
    for (int i = 0; i < 100; ++i) {
      auto g = s.window_geometry("win-1");
      if (g && g->outer_position == kes::platform::Point{200, 100}) break;
      std::this_thread::sleep_for(100ms);
    }
    new_window_key(one);
    std::string three = next_window({one, two});
    if (three.empty()) {
      ADD_FAILURE() << "the second Shift+Ctrl+N opened no window";
      return;
    }
    after_move = x_position(three);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(first, (kes::platform::Point{150, 150}));
  EXPECT_EQ(second, (kes::platform::Point{190, 190}));
  EXPECT_EQ(after_move, (kes::platform::Point{240, 140}));
}

// Ctrl+Q in a browser window ends the program, with status 0.
TEST_F(WindowPlacesTest, CtrlQEndsTheProgram) {
  Child app = spawn({kProgram.string()}, env(), dir_ / "app.log");
  ASSERT_GT(app.pid, 0);
  std::string id = next_window({});
  if (id.empty()) {
    stop(app);
    FAIL() << "the browser window is not on screen";
  }
  run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + id + " key ctrl+q 2>&1");
  EXPECT_EQ(wait_exit(app, 20s), 0);
}

// The memo window from its shortcut: typed text saved with Ctrl+S, then more text kept in the
// memo's side file when the program quits with the window still open.
TEST_F(WindowPlacesTest, TheMemoSavesWithCtrlSAndKeepsUnsavedTextOnQuit) {
  const fs::path memos = home_ / ".local/share/com.kesoft.kes/1/memos";
  auto memo_files = [&](std::string_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(memos, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("memo_") && name.ends_with(suffix)) out.push_back(it->path());
    }
    return out;
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto wait_file = [&](std::string_view suffix, const std::string& content) {
    for (int i = 0; i < 600; ++i) {
      auto found = memo_files(suffix);
      if (found.size() == 1 && read(found[0]) == content) return found[0];
      std::this_thread::sleep_for(100ms);
    }
    return fs::path();
  };
  std::size_t memos_on_screen = 0;
  fs::path saved;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string browser = browser_with_menu_bar_on_screen(s);
        if (browser.empty()) return;
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+alt+m 2>&1");
        std::string found = find_window("随手记");
        if (found.empty()) {
          ADD_FAILURE() << "the memo window is not on screen";
          return;
        }
        const std::string memo = found.substr(0, found.find('\n'));
        // The text area takes the keyboard once the page stands.
        auto ready = wait_until(s, "app-memo", "return document.activeElement?.id === 'memo-text';",
                                kPatience);
        if (!ready) {
          ADD_FAILURE() << ready.error();
          return;
        }
        run_capture(xdo + "windowfocus --sync " + memo + " type hello 2>&1");
        run_capture(xdo + "windowfocus --sync " + memo + " key ctrl+s 2>&1");
        saved = wait_file(".txt", "hello");
        if (saved.empty()) {
          ADD_FAILURE() << "Ctrl+S wrote no memo holding hello";
          return;
        }
        found = find_window("随手记");
        memos_on_screen = std::count(found.begin(), found.end(), '\n');
        run_capture(xdo + "windowfocus --sync " + memo + " type more 2>&1");
        auto typed = wait_until(
            s, "app-memo", "return document.getElementById('memo-text')?.value === 'hellomore';",
            kPatience);
        if (!typed) {
          ADD_FAILURE() << typed.error();
          return;
        }
        // From here on the program ends itself: the shell is not touched again.
        run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+q 2>&1");
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(memos_on_screen, 1u);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.parent_path().parent_path(), memos);
  EXPECT_EQ(read(saved), "hello");
  fs::path side = saved;
  side += ".~";
  EXPECT_EQ(read(side), "hellomore");
}

// The text a page answered (wait_until answers JSON).
std::string answered_text(const kes::Result<std::string>& r) {
  if (!r) return r.error();
  auto v = kes::json::parse(*r);
  return v && v->is_string() ? v->as_string() : *r;
}

// The function bar's "笔记" opens the note editor for the page; typed text and Ctrl+S store one
// note, and text typed after that is stored when the program quits with the editor open.
TEST_F(WindowPlacesTest, TheNoteEditorSavesWithCtrlSAndKeepsUnsavedTextOnQuit) {
  const fs::path db = home_ / ".local/share/com.kesoft.kes/1/user/notes.db";
  // (count, text of the newest note) as the file holds them.
  auto stored = [&]() -> std::pair<std::int64_t, std::string> {
    auto conn = kes::db::Connection::open(db, kes::db::OpenMode::ReadOnly);
    if (!conn) return {-1, conn.error()};
    auto n = kes::db::query_row(*conn, "SELECT count(*) FROM notes", {},
                                [](const kes::db::Statement& r) { return r.get<std::int64_t>(0); });
    auto text =
        kes::db::query_row(*conn, "SELECT note FROM notes ORDER BY id DESC LIMIT 1", {},
                           [](const kes::db::Statement& r) { return r.get<std::string>(0); });
    return {n ? *n : -1, text ? *text : std::string()};
  };
  std::string drawn_saved, drawn_unsaved;
  std::pair<std::int64_t, std::string> after_save;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string browser = browser_with_menu_bar_on_screen(s);
        if (browser.empty()) return;
        auto win = browser_window(s);
        if (auto clicked = click(s, *win, "#fb-note"); !clicked)
          return ADD_FAILURE() << clicked.error();
        std::string found = find_window("网页笔记");
        if (found.empty()) return ADD_FAILURE() << "the note editor is not on screen";
        const std::string editor = found.substr(0, found.find('\n'));
        auto ready = wait_until(s, "app-note", "return document.activeElement?.id === 'note-text';",
                                kPatience);
        if (!ready) return ADD_FAILURE() << ready.error();
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + editor + " type '# hello' 2>&1");
        run_capture(xdo + "windowfocus --sync " + editor + " key ctrl+s 2>&1");
        auto saved = wait_until(
            s, "app-note",
            "const ok = document.getElementById('note-saved'); const h = "
            "document.querySelector('#note-preview h1'); return ok && h ? ok.textContent + '|' + "
            "h.textContent : null;");
        drawn_saved = answered_text(saved);
        after_save = stored();
        run_capture(xdo + "windowfocus --sync " + editor + " type ' more' 2>&1");
        auto unsaved = wait_until(
            s, "app-note",
            "const u = document.getElementById('note-unsaved'); const h = "
            "document.querySelector('#note-preview h1'); return u && h && h.textContent === "
            "'hello more' ? u.textContent : null;");
        drawn_unsaved = answered_text(unsaved);
        // From here on the program ends itself: the shell is not touched again.
        run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+q 2>&1");
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn_saved, "已保存|hello");
  EXPECT_EQ(after_save, (std::pair<std::int64_t, std::string>{1, "# hello"}));
  EXPECT_EQ(drawn_unsaved, "●未保存");
  EXPECT_EQ(stored(), (std::pair<std::int64_t, std::string>{1, "# hello more"}));
}

// The connection dialog of a plain-http page, opened from the address bar's scheme mark and
// closed by Escape.
TEST_F(GuiTest, TheSchemeMarkOfAnHttpPageOpensTheConnectionDialog) {
  PageServer server(
      std::map<std::string, std::string>{{"/a.html", "<!doctype html><title>A</title><p>a</p>"}});
  const std::string address = server.url("/a.html");
  std::string warning, shown_url, scheme, closed;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    const std::string xid = new_tab_window_ready(s, w);
    if (xid.empty()) return;
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    run_capture(xdo + "windowfocus --sync " + xid);
    run_capture(xdo + "type --delay 5 '" + address + "'");
    run_capture(xdo + "key Return");
    if (find_window("A - Kestrova").empty()) return ADD_FAILURE() << "the page did not load";

    auto opened = click(s, w, "#scheme-icon[data-scheme='http']");
    if (!opened) return ADD_FAILURE() << opened.error();
    const std::string dialog = "dialog-connection";
    auto text = wait_until(s, dialog,
                           "const e = document.querySelector('#conn-warning');"
                           "return e && e.textContent;");
    // The answers are JSON texts.
    auto unquoted = [](const kes::Result<std::string>& r) {
      if (!r) return r.error();
      auto v = kes::json::parse(*r);
      return v && v->is_string() ? v->as_string() : *r;
    };
    warning = unquoted(text);
    auto url = eval(s, dialog, "return document.querySelector('#conn-url').textContent;");
    shown_url = unquoted(url);
    auto sch = eval(s, dialog, "return document.querySelector('#conn-scheme').textContent;");
    scheme = unquoted(sch);

    std::string dialog_ids = find_window("连接信息");
    std::string dialog_xid = dialog_ids.substr(0, dialog_ids.find('\n'));
    if (dialog_xid.empty()) return ADD_FAILURE() << "the dialog is not on screen";
    run_capture(xdo + "windowfocus --sync " + dialog_xid + " key Escape");
    for (int i = 0; i < 300 && s.has_window(dialog); ++i) std::this_thread::sleep_for(100ms);
    closed = s.has_window(dialog) ? "still open" : "closed";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(warning, "此连接未加密，请勿在此网站输入密码或其他敏感信息。");
  EXPECT_EQ(shown_url, address);
  EXPECT_EQ(scheme, "HTTP");
  EXPECT_EQ(closed, "closed") << "Escape did not close the dialog";
}

// The viewer of a page-source tab draws the page's lines, numbered, as text: markup in the page
// shows as its characters, a CR LF ends a line like a line feed, and the last line needs none.
TEST_F(GuiTest, PageSourceViewerDrawsThePageLines) {
  const std::string body = "<p>ab</p>\n\xE4\xB8\xAD\xE6\x96\x87\r\nx";
  PageServer server({{"/p.html", body}});
  std::string drawn;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        auto win = wait_for_browser_window(s);
        if (!win) return ADD_FAILURE() << "no browser window";
        auto lines = wait_until(
            s, *win,
            "const rows = [...document.querySelectorAll('#view-source .view-source-line')];"
            "if (rows.length < 3) return null;"
            "return rows.map((r) => r.querySelector('.view-source-number').textContent + ' ' +"
            "  r.querySelector('.view-source-text').textContent).join('|') + '|' +"
            "  document.querySelectorAll('#view-source .view-source-text p').length;");
        if (!lines) return ADD_FAILURE() << lines.error();
        auto text = kes::json::parse(*lines);
        drawn = text && text->is_string() ? text->as_string() : *lines;
      },
      {"view-source:" + server.url("/p.html")});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn, "1 <p>ab</p>|2 \xE4\xB8\xAD\xE6\x96\x87|3 x|0");
  EXPECT_TRUE(server.requested("/p.html"));
}

// A notification asked for by the chrome page: its window takes the card's height, so the card
// fills it, and the card's close button closes it.
TEST_F(GuiTest, ANotificationPopupFitsItsCardAndClosesOnItsButton) {
  std::string message, fits, closed;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    auto asked =
        wait_until(s, w,
                   "if (!document.querySelector('#address-input')) return null;"
                   "await window.__kesBridge.post('open_notification_popup',"
                   "  {winId: " +
                       kes::platform::js_string(w) +
                       ", options: {id: 1, title: '导入书签', message: '已导入 3 个书签\\n第二行',"
                       "  type: 'success', durationMs: 0, showClose: true}});"
                       "return true;");
    if (!asked) return ADD_FAILURE() << asked.error();
    const std::string popup = wait_for_window_labelled(s, "popup-notification-");
    if (popup.empty()) return ADD_FAILURE() << "no notification window opened";
    auto text = wait_until(s, popup,
                           "const e = document.querySelector('#notification-message');"
                           "return e && e.textContent;");
    auto parsed = text ? kes::json::parse(*text) : kes::Result<kes::json::Value>(kes::fail(""));
    message = parsed && parsed->is_string() ? parsed->as_string() : text.error();
    // The window is resized to the card; the card then fills the whole inner area.
    auto fitted = wait_until(s, popup,
                             "const c = document.querySelector('#notification');"
                             "const h = c && Math.ceil(c.getBoundingClientRect().height);"
                             "return h > 0 && h !== 84 && h === innerHeight;");
    auto g = s.window_geometry(popup);
    fits = fitted && g ? "fits" : (fitted ? "no geometry" : fitted.error());
    auto pressed = click(s, popup, "#notification-close");
    if (!pressed) return ADD_FAILURE() << pressed.error();
    for (int i = 0; i < 300 && s.has_window(popup); ++i) std::this_thread::sleep_for(100ms);
    closed = s.has_window(popup) ? "still open" : "closed";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message, "已导入 3 个书签\n第二行");
  EXPECT_EQ(fits, "fits");
  EXPECT_EQ(closed, "closed");
}

// A toast asked for by the chrome page gets a window of the size it asked for and shows its text
// in the bubble.
TEST_F(GuiTest, AToastPopupIsTheSizeItAskedFor) {
  std::string text, size;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    // A long stay: the checks below must not race the toast's own closing.
    auto asked =
        wait_until(s, w,
                   "if (!document.querySelector('#address-input')) return null;"
                   "await window.__kesBridge.post('open_toast_popup',"
                   "  {req: {winId: " +
                       kes::platform::js_string(w) +
                       ", rid: 'openpopup', rect: {x: 300, y: 200, w: 80, h: 24},"
                       "  payload: {toast: {text: '已复制到剪贴板', arrow: 'top', w: 160, h: 40,"
                       "  durationMs: 600000}, innerH: innerHeight}}});"
                       "return true;");
    if (!asked) return ADD_FAILURE() << asked.error();
    const std::string popup = wait_for_window_labelled(s, "popup-toast-");
    if (popup.empty()) return ADD_FAILURE() << "no toast window opened";
    auto shown =
        wait_until(s, popup,
                   "const e = document.querySelector('#toast[data-arrow=\"top\"] #toast-text');"
                   "return e && e.textContent;");
    auto parsed = shown ? kes::json::parse(*shown) : kes::Result<kes::json::Value>(kes::fail(""));
    text = parsed && parsed->is_string() ? parsed->as_string() : shown.error();
    auto inner = eval(s, popup, "return innerWidth + 'x' + innerHeight;");
    parsed = inner ? kes::json::parse(*inner) : kes::Result<kes::json::Value>(kes::fail(""));
    size = parsed && parsed->is_string() ? parsed->as_string() : inner.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "已复制到剪贴板");
  EXPECT_EQ(size, "160x40");
}

// The chrome page under outside input and the layout it reports: titles and icons from pages, an
// unreachable address and its retry, and the content rectangle the tab views are laid on.
namespace {

void PrintTo(const ContentRect& r, std::ostream* os) {
  *os << "{left " << r.left << ", top " << r.top << ", width " << r.width << ", height " << r.height
      << "}";
}

// A `width` x `height` PNG of one colour, as a page serves its icon.
std::string solid_png(int width, int height, std::array<unsigned char, 3> rgb) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < width * height; ++i) {
    rgba.insert(rgba.end(), rgb.begin(), rgb.end());
    rgba.push_back(0xff);
  }
  auto png = kes::png::encode_rgba(std::uint32_t(width), std::uint32_t(height), rgba);
  return png ? *png : std::string();
}

// A port on which nothing listens (it was free a moment ago).
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A box of the chrome page, in its own CSS pixels (scale 1 under Xvfb).
struct PageBox {
  double left = 0, top = 0, width = 0, height = 0;
};

std::optional<PageBox> page_box(kes::platform::Shell& s, const std::string& window,
                                const std::string& selector) {
  auto r = wait_until(s, window,
                      "const e = document.querySelector(" + kes::platform::js_string(selector) +
                          "); if (!e) return null; const b = e.getBoundingClientRect();"
                          "return b.width > 0 && b.height > 0 ? [b.left, b.top, b.width, b.height]"
                          " : null;");
  if (!r) return std::nullopt;
  auto v = kes::json::parse(*r);
  if (!v || !v->is_array() || v->as_array().size() != 4) return std::nullopt;
  const auto& a = v->as_array();
  return PageBox{a[0].as_f64(), a[1].as_f64(), a[2].as_f64(), a[3].as_f64()};
}

// How far the chrome page sits below the top of the window's inner area (the menu bar).
std::optional<double> chrome_inset(kes::platform::Shell& s, const std::string& window) {
  auto g = s.window_geometry(window);
  auto h = eval(s, window, "return innerHeight;");
  if (!g || !h) return std::nullopt;
  return g->inner_size.height - std::stod(*h);
}

// The names of the visible windows whose name ends in " - Kestrova".
std::vector<std::string> browser_window_names(const std::string& display) {
  std::vector<std::string> names;
  std::string ids = run_capture("DISPLAY=" + display +
                                " xdotool search --onlyvisible --name ' - Kestrova$' 2>/dev/null");
  std::size_t at = 0;
  while (at < ids.size()) {
    std::size_t end = ids.find('\n', at);
    if (end == std::string::npos) end = ids.size();
    if (end > at) {
      std::string name = run_capture("DISPLAY=" + display + " xdotool getwindowname " +
                                     ids.substr(at, end - at) + " 2>/dev/null");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    at = end + 1;
  }
  return names;
}

bool wait_for_window_name(const std::string& display, const std::string& name) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    auto names = browser_window_names(display);
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The whole screen as `import -window root` grabs it.
std::optional<Picture> grab_root(const std::string& display, const fs::path& file) {
  run_capture("DISPLAY=" + display + " import -window root PNG24:" + file.string() + " 2>&1");
  std::ifstream in(file, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});
  return decode_png(png);
}

// Outside titles are text: markup in a title names the window and the tab as written and runs
// nothing; the page's red icon is drawn in its tab.
TEST_F(GuiTest, PageTitlesAreTextAndThePageIconShowsInItsTab) {
  const std::string hostile = "<img src=x onerror=\"window.__kesRan=1;document.title='ran'\">";
  PageServer server(
      {{"/b.html",
        "<!doctype html><title>&lt;b&gt;x&lt;/b&gt;</title><link rel=icon href=/red.png><p>b"},
       {"/red.png", solid_png(16, 16, {255, 0, 0})},
       {"/img.html", "<!doctype html><title>" + hostile + "</title><p>img"}});
  bool named_b = false, named_img = false;
  int red_pixels = -1;
  std::string tab_text, ran;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    if (wait_for_first_tab(w).empty()) return ADD_FAILURE() << "no first tab";
    // Whole on the screen, so that the grab holds the tab strip.
    (void)s.set_window_size(w, {1000, 700});
    auto b = kes::app::create_tab(state, w, server.url("/b.html"), true);
    if (!b) return ADD_FAILURE() << b.error();
    named_b = wait_for_window_name(display_, "<b>x</b> - Kestrova");
    auto icon = wait_until(s, w,
                           "const i = document.querySelector('.tab[data-active=\"true\"] img');"
                           "return i && i.complete && i.naturalWidth === 16;");
    if (!icon) return ADD_FAILURE() << icon.error();
    auto strip = page_box(s, w, "#tab-strip");
    auto inset = chrome_inset(s, w);
    if (!strip || !inset) return ADD_FAILURE() << "the tab strip cannot be measured";
    // Painting follows the load: grab until the icon is on screen.
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      auto g = s.window_geometry(w);
      auto shot = grab_root(display_, dir_ / "root.png");
      if (g && shot) {
        int count = 0;
        int x0 = int(g->inner_position.x + strip->left),
            y0 = int(g->inner_position.y + *inset + strip->top);
        for (int y = std::max(0, y0); y < std::min(shot->height, y0 + int(strip->height)); ++y)
          for (int x = std::max(0, x0); x < std::min(shot->width, x0 + int(strip->width)); ++x)
            if (is_colour(shot->at(x, y), {255, 0, 0})) ++count;
        red_pixels = count;
        if (count >= 200) break;
      }
      std::this_thread::sleep_for(200ms);
    }

    auto img = kes::app::create_tab(state, w, server.url("/img.html"), true);
    if (!img) return ADD_FAILURE() << img.error();
    named_img = wait_for_window_name(display_, hostile + " - Kestrova");
    auto text = wait_until(s, w,
                           "const t = document.querySelector('.tab[data-active=\"true\"]');"
                           "return t && !t.querySelector('[onerror]') && t.textContent.includes("
                           "'onerror') ? t.querySelector('.tab-title').textContent : null;");
    tab_text = text ? *text : text.error();
    auto r = eval(s, w,
                  "return [window.__kesRan === undefined, "
                  "document.querySelectorAll('[onerror], img[src=\"x\"]').length];");
    ran = r ? *r : r.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(named_b) << "no window named \"<b>x</b> - Kestrova\"";
  // The icon is 16 x 16: nearly all of its 256 pixels are on screen in the strip.
  EXPECT_GE(red_pixels, 200) << "red pixels in the tab strip";
  EXPECT_TRUE(named_img) << "no window named after the title's markup";
  EXPECT_EQ(tab_text, kes::json::to_string(kes::json::Value(hostile)));
  EXPECT_EQ(ran, "[true,0]") << "the title's markup ran or was built";
}

// A typed address nobody answers shows the error page; once a server listens there, Ctrl+R from
// the menu bar loads it in the same tab.
TEST_F(GuiTest, AnUnreachableAddressShowsTheErrorPageAndCtrlRLoadsItOnceUp) {
  const int port = closed_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string error_url, reloaded, tab_url;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    const std::string xid = wait_for_first_tab(w);
    if (xid.empty()) return ADD_FAILURE() << "no first tab";
    auto tab = kes::app::active_tab_id(state, w);
    if (!tab) return ADD_FAILURE() << "no active tab";
    // Typed into the new-tab page's address field, which holds the keyboard.
    if (!wait_until(s, w, "return document.activeElement?.id === 'address-input';")) return;
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    run_capture(xdo + "windowfocus --sync " + xid + " type --delay 5 '" + url + "'");
    run_capture(xdo + "key Return");
    auto shown = wait_until(s, w,
                            "const e = document.querySelector('#error-page #error-url');"
                            "return e && e.textContent;");
    error_url = shown ? *shown : shown.error();
    if (!shown) {
      for (const auto& t : kes::app::window_tabs(state, w))
        error_url += "\ntab " + t.id + " " + t.url + " kind " + t.page_kind.value_or("-") +
                     (t.loading ? " loading" : "");
      return;
    }
    PageServer server(
        std::map<std::string, std::string>{{"/", "<!doctype html><title>Up</title><p>up"}}, port);
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + xid +
                " key --clearmodifiers ctrl+r 2>&1");
    reloaded = wait_for_window_name(display_, "Up - Kestrova") ? "Up" : "not reloaded";
    for (const auto& t : kes::app::window_tabs(state, w))
      if (t.id == *tab)
        tab_url = t.url + (t.page_kind && !t.page_kind->empty() ? " " + *t.page_kind : "");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error_url, kes::json::to_string(kes::json::Value(url)));
  EXPECT_EQ(reloaded, "Up") << "Ctrl+R did not load the address once it answered";
  EXPECT_EQ(tab_url, url);
}

// Opened from the command line, where no check runs before the load, an address whose server
// cannot be reached shows the same error page as a typed one once the engine gives up on it.
TEST_F(GuiTest, AnUnreachableAddressFromTheCommandLineShowsTheErrorPage) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  std::string error_url;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        auto win = wait_for_browser_window(s);
        if (!win) return ADD_FAILURE() << "no browser window";
        auto shown = wait_until(s, *win,
                                "const e = document.querySelector('#error-page #error-url');"
                                "return e && e.textContent;");
        error_url = shown ? *shown : shown.error();
      },
      {url});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error_url, kes::json::to_string(kes::json::Value(url)));
}

// The content rectangle stored for the tab views is the region the chrome page measures, moved
// down by the menu bar; the find bar takes its own height off the region's bottom.
TEST_F(GuiTest, TheStoredContentRectIsTheMeasuredRegionAndTheFindBarTakesItsHeight) {
  PageServer server(
      std::map<std::string, std::string>{{"/p.html", "<!doctype html><title>P</title><p>find me"}});
  ContentRect want_before, stored_before, want_after, stored_after;
  double find_bar = -1;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    const std::string w = *win;
    const std::string xid = wait_for_first_tab(w);
    if (xid.empty()) return ADD_FAILURE() << "no first tab";
    auto tab = kes::app::create_tab(state, w, server.url("/p.html"), true);
    if (!tab) return ADD_FAILURE() << tab.error();
    if (!wait_for_window_name(display_, "P - Kestrova")) return ADD_FAILURE() << "no page";
    // The rectangle the chrome page measures now, as the native side should hold it.
    auto expected = [&]() -> std::optional<ContentRect> {
      auto region = page_box(s, w, "[data-content-region]");
      auto inset = chrome_inset(s, w);
      if (!region || !inset) return std::nullopt;
      return ContentRect{int(std::lround(region->left)), int(std::lround(region->top + *inset)),
                         int(std::lround(region->width)), int(std::lround(region->height))};
    };
    auto settle = [&](ContentRect& want, ContentRect& stored, const std::function<bool()>& done) {
      auto end = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < end) {
        auto g = s.window_geometry(w);
        auto e = expected();
        if (g && e) {
          want = *e;
          stored = stored_content_rect(w, int(g->inner_size.width));
          if (stored == want && done()) return;
        }
        std::this_thread::sleep_for(100ms);
      }
    };
    settle(want_before, stored_before, [] { return true; });
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + xid +
                " key --clearmodifiers ctrl+f 2>&1");
    auto bar = page_box(s, w, "#find-bar");
    if (!bar) return ADD_FAILURE() << "Ctrl+F opened no find bar";
    find_bar = bar->height;
    settle(want_after, stored_after, [&] { return want_after.height < want_before.height; });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(stored_before, want_before);
  EXPECT_GT(stored_before.top, 76);
  EXPECT_EQ(stored_after, want_after);
  EXPECT_GT(find_bar, 0);
  EXPECT_EQ(stored_after.top, stored_before.top);
  EXPECT_EQ(stored_after.height, stored_before.height - int(std::lround(find_bar)));
}

}  // namespace

// ---- The chrome's keys while a page has the keyboard ----

namespace {

// A browser window on screen, driven with xdotool as a user would type into it.
struct KeyDriver {
  kes::platform::Shell& s;
  std::string display;
  std::string window;  // the shell's label
  std::string xid;     // the X window

  std::string xdo() const { return "DISPLAY=" + display + " timeout 20 xdotool "; }
  void key(const std::string& chord) const {
    run_capture(xdo() + "windowfocus --sync " + xid + " key --clearmodifiers " + chord + " 2>&1");
  }
  void type(const std::string& text) const {
    // `type` takes every word after it as text: Return goes in a command of its own.
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    run_capture(xdo() + "type --delay 5 '" + quoted + "' 2>&1");
    run_capture(xdo() + "key Return 2>&1");
  }
  kes::Result<std::string> address_focused() const {
    return wait_until(s, window,
                      "return document.hasFocus() && document.activeElement &&"
                      "  document.activeElement.id === 'address-input';");
  }
  kes::Result<std::string> page_focused(const std::string& tab) const {
    return wait_until(s, tab, "return document.hasFocus();");
  }
};

std::optional<KeyDriver> key_driver(kes::platform::Shell& s, const std::string& display,
                                    const std::function<std::string(const std::string&)>& find) {
  auto win = wait_for_browser_window(s);
  if (!win) return std::nullopt;
  std::string ids = find("新标签页 - Kestrova");
  std::string xid = ids.substr(0, ids.find('\n'));
  if (xid.empty()) return std::nullopt;
  return KeyDriver{s, display, *win, xid};
}

}  // namespace

// Ctrl+L, an address and Return load the page; Ctrl+T pressed inside that page opens a new tab,
// and Ctrl+W closes it again.
TEST_F(GuiTest, TheChromesKeysWorkWhileAPageHasTheKeyboard) {
  PageServer server(std::map<std::string, std::string>{
      {"/a.html", "<!doctype html><title>A</title><p>page a</p>"}});
  std::string named_a, page_focus, after_new_tab, tabs_after_new, after_close;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/a.html"));
    named_a = find_window("A - Kestrova").empty() ? "not named after A" : "A";
    auto a_tab = kes::app::active_tab_id(state, d->window);
    if (!a_tab) return ADD_FAILURE() << "no active tab";
    auto focused = d->page_focused(*a_tab);
    page_focus = focused ? "page" : focused.error();
    if (!focused) return;

    d->key("ctrl+t");
    after_new_tab = find_window("新标签页 - Kestrova").empty() ? "no new tab" : "新标签页";
    tabs_after_new = std::to_string(kes::app::window_tabs(state, d->window).size());
    // The new-tab page has the keyboard in its address field; Ctrl+W is the menu bar's.
    (void)d->address_focused();
    d->key("ctrl+w");
    after_close = find_window("A - Kestrova").empty() ? "not back on A" : "A";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(named_a, "A");
  EXPECT_EQ(page_focus, "page") << "the loaded page did not get the keyboard";
  EXPECT_EQ(after_new_tab, "新标签页") << "Ctrl+T inside the page opened no tab";
  EXPECT_EQ(tabs_after_new, "2");
  EXPECT_EQ(after_close, "A");
}

// A click into the page gives it the keyboard; Ctrl+L there moves it to the address field, and a
// typed address still navigates.
TEST_F(GuiTest, CtrlLInAClickedPageFocusesTheAddressField) {
  PageServer server({{"/a.html", "<!doctype html><title>A</title><p>page a</p>"},
                     {"/b.html", "<!doctype html><title>B</title><p>page b</p>"}});
  std::string page_focus, address, named_b;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/a.html"));
    if (find_window("A - Kestrova").empty()) return ADD_FAILURE() << "A did not load";
    auto a_tab = kes::app::active_tab_id(state, d->window);
    auto bounds = kes::app::tab_content_bounds(state, d->window);
    auto g = s.window_geometry(d->window);
    if (!a_tab || !bounds || !g) return ADD_FAILURE() << "no tab region";
    // The chrome takes the keyboard back first, so that only the click can give it to the page.
    (void)s.focus_window(d->window);
    if (auto r = wait_until(s, d->window, "return document.hasFocus();"); !r)
      return ADD_FAILURE() << r.error();
    const int x = int(g->inner_position.x + bounds->x + bounds->width / 2);
    const int y = int(g->inner_position.y + bounds->y + bounds->height / 2);
    run_capture(d->xdo() + "mousemove " + std::to_string(x) + " " + std::to_string(y) +
                " click 1 2>&1");
    auto focused = d->page_focused(*a_tab);
    page_focus = focused ? "page" : focused.error();
    if (!focused) return;

    d->key("ctrl+l");
    auto in_field = d->address_focused();
    address = in_field ? "address-input" : in_field.error();
    if (!in_field) return;
    d->type(server.url("/b.html"));
    named_b = find_window("B - Kestrova").empty() ? "not named after B" : "B";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page_focus, "page") << "the click did not give the page the keyboard";
  EXPECT_EQ(address, "address-input");
  EXPECT_EQ(named_b, "B");
  EXPECT_TRUE(server.requested("/b.html"));
}

// With the keyboard in a page, the tab menu opened on its tab acts on that tab: 复制 URL puts the
// page's address on the clipboard for other programs, 固定标签页 pins the tab in its strip.
TEST_F(GuiTest, TheTabMenuActsOnItsTabWhileThePageHasTheKeyboard) {
  PageServer server(std::map<std::string, std::string>{
      {"/a.html", "<!doctype html><title>A</title><p>page a</p>"}});
  std::string page_focus, copied, pinned;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/a.html"));
    if (find_window("A - Kestrova").empty()) return ADD_FAILURE() << "A did not load";
    auto tab = kes::app::active_tab_id(state, d->window);
    if (!tab) return ADD_FAILURE() << "no active tab";
    auto focused = d->page_focused(*tab);
    page_focus = focused ? "page" : focused.error();
    if (!focused) return;
    const std::string selector = ".tab[data-tab-id=\"" + *tab + "\"]";
    auto until = [](const std::function<bool()>& done) {
      auto end = std::chrono::steady_clock::now() + kPatience;
      while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
      }
      return true;
    };
    // A right click on the tab, then the item picked with the keys.
    auto pick = [&](const std::string& keys) -> std::string {
      auto box = page_box(s, d->window, selector);
      auto inset = chrome_inset(s, d->window);
      auto g = s.window_geometry(d->window);
      if (!box || !inset || !g) return "the tab cannot be measured";
      const int x = int(g->inner_position.x + box->left + box->width / 2);
      const int y = int(g->inner_position.y + *inset + box->top + box->height / 2);
      run_capture(d->xdo() + "mousemove " + std::to_string(x) + " " + std::to_string(y) +
                  " click 3 2>&1");
      if (!until([&] { return kes::platform::shown_popup_menus(s) == 1; })) return "no tab menu";
      run_capture(d->xdo() + "key --delay 100 " + keys + " 2>&1");
      if (!until([&] { return kes::platform::shown_popup_menus(s) == 0; }))
        return "the tab menu stayed open";
      return "";
    };
    // 新建标签页, 刷新, 强制刷新, 复制 URL.
    if (auto failed = pick("Down Down Down Down Return"); !failed.empty())
      return ADD_FAILURE() << failed;
    const std::string read = "DISPLAY=" + display_ +
                             " timeout 10 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null";
    (void)until([&] {
      copied = run_capture(read);
      return copied == server.url("/a.html");
    });
    // Past the separator: 固定标签页.
    if (auto failed = pick("Down Down Down Down Down Return"); !failed.empty())
      return ADD_FAILURE() << failed;
    auto drawn =
        wait_until(s, d->window,
                   "const t = document.querySelector(" + kes::platform::js_string(selector) +
                       "); return !!t && t.dataset.pinned === 'true';");
    pinned = drawn ? "pinned" : drawn.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page_focus, "page") << "the loaded page did not get the keyboard";
  EXPECT_EQ(copied, server.url("/a.html"));
  EXPECT_EQ(pinned, "pinned");
}

// 帮助 → 报告问题… from the keyboard opens the report window on screen.
TEST_F(GuiTest, TheHelpMenusReportItemOpensTheReportWindow) {
  std::string drawn, on_screen;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    // 帮助 is left of 文件; 报告问题… is its last item but one.
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + id +
                " key --delay 150 F10 Left Up Up Return 2>&1");
    if (wait_for_window_labelled(s, "app-report-bug").empty())
      return ADD_FAILURE() << "no report window";
    auto form = wait_until(s, "app-report-bug",
                           "const b = document.querySelector('#report-submit');"
                           "return !!b && b.textContent === '提交报告';");
    drawn = form ? "form" : form.error();
    on_screen = find_window("报告问题").empty() ? "not on screen" : "报告问题";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn, "form");
  EXPECT_EQ(on_screen, "报告问题");
}

namespace {

// Clicks the element of a tab's page as a user does: the pointer moved onto its middle and the
// button pressed. Answers what went wrong, or "".
std::string click_in_page(kes::platform::Shell& s, const KeyDriver& d, const std::string& tab,
                          const std::string& selector) {
  auto box = wait_until(s, tab,
                        "const e = document.querySelector(" + kes::platform::js_string(selector) +
                            "); if (!e) return null; const r = e.getBoundingClientRect();"
                            " return [r.left + r.width / 2, r.top + r.height / 2].join(' ');");
  if (!box) return box.error();
  // The content region is kept in screen coordinates.
  auto bounds = kes::app::tab_content_bounds(kes::app::app_state(), d.window);
  if (!bounds) return "no tab region";
  double x = 0, y = 0;
  if (std::sscanf(box->c_str(), "\"%lf %lf\"", &x, &y) != 2) return "no position: " + *box;
  const int sx = int(bounds->x + x);
  const int sy = int(bounds->y + y);
  run_capture(d.xdo() + "mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
              " click 1 2>&1");
  return "";
}

}  // namespace

// A new user's first minutes against a local site: a typed address, find in page, a link, Back
// and Forward with the keys, a link that downloads, a pasted script address and a page that
// sends itself to the program's own front end. Each step is checked as it is drawn.
TEST_F(GuiTest, EverydayBrowsingFollowsLinksHistoryFindAndDownloads) {
  std::string file(200 * 1024, 'x');
  PageServer server(std::map<std::string, std::string>{
      {"/index.html",
       "<!doctype html><meta charset=utf-8><title>Home Page</title>"
       "<p><a id=b href='b.html'>Go to page B</a></p>"
       "<p><a id=blank href='b.html' target=_blank>B in a new tab</a></p>"
       "<p><a id=file href='file.bin'>file.bin</a></p><p>needle one, needle two</p>"},
      {"/b.html", "<!doctype html><meta charset=utf-8><title>页面 B</title><p>page b</p>"},
      {"/file.bin", file},
      {"/own.html",
       "<!doctype html><meta charset=utf-8><title>Own page</title><p>own</p><script>"
       "location.href = 'kes://app/index.html';"
       "setTimeout(() => { location.href = '/after.html'; }, 500);</script>"},
      {"/after.html", "<!doctype html><title>After</title><p>after</p>"}});
  const std::string index = server.url("/index.html"), b = server.url("/b.html");
  std::map<std::string, std::string> seen;
  auto note = [&](const std::string& step, const kes::Result<std::string>& r) {
    seen[step] = r ? *r : r.error();
  };
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    const std::string& w = d->window;
    auto chrome_shows = [&](const std::string& want_url_end, bool back, bool forward) {
      return wait_until(
          s, w,
          "const a = document.getElementById('address-input').value;"
          "const b = !document.getElementById('nav-back').disabled;"
          "const f = !document.getElementById('nav-forward').disabled;"
          "return a.endsWith(" +
              kes::platform::js_string(want_url_end) + ") && b === " + (back ? "true" : "false") +
              " && f === " + (forward ? "true" : "false") + " && [a, b, f].join(' ');");
    };

    d->type(index);
    if (find_window("Home Page - Kestrova").empty()) return ADD_FAILURE() << "index did not load";
    auto tab = kes::app::active_tab_id(state, w);
    if (!tab) return ADD_FAILURE() << "no active tab";

    // Find: both matches of one text node count, and Return steps to the second.
    d->key("ctrl+f");
    if (auto r = wait_until(s, w, "return document.activeElement.id === 'find-input';"); !r)
      return ADD_FAILURE() << r.error();
    run_capture(d->xdo() + "type --delay 5 needle 2>&1");
    note("find", wait_until(s, w,
                            "const c = document.getElementById('find-count').textContent;"
                            "return c === '1/2' && c;"));
    run_capture(d->xdo() + "key Return 2>&1");
    note("find next", wait_until(s, w,
                                 "const c = document.getElementById('find-count').textContent;"
                                 "return c === '2/2' && c;"));
    run_capture(d->xdo() + "key Escape 2>&1");

    // A click on a link: the bar, Back and the window follow the page.
    if (auto e = click_in_page(s, *d, *tab, "#b"); !e.empty()) return ADD_FAILURE() << e;
    note("link", chrome_shows("/b.html", true, false));
    seen["link window"] = find_window("页面 B - Kestrova").empty() ? "not named" : "页面 B";
    d->key("alt+Left");
    note("back", chrome_shows("/index.html", false, true));
    seen["back window"] = find_window("Home Page - Kestrova").empty() ? "not named" : "Home Page";
    d->key("alt+Right");
    note("forward", chrome_shows("/b.html", true, false));
    d->key("alt+Left");
    if (auto r = chrome_shows("/index.html", false, true); !r) return ADD_FAILURE() << r.error();
    if (find_window("Home Page - Kestrova").empty()) return ADD_FAILURE() << "not back on Home";

    // A link whose answer is a file: the downloads popup lists it, the tab stays as it was.
    if (auto e = click_in_page(s, *d, *tab, "#file"); !e.empty()) return ADD_FAILURE() << e;
    const std::string popup = wait_for_window_labelled(s, "popup-downloads");
    if (popup.empty()) return ADD_FAILURE() << "no downloads popup";
    note("downloads popup",
         wait_until(s, popup,
                    "const t = document.body.innerText;"
                    "return t.includes('file.bin') && !t.includes(\"can't be shown\") && t;"));
    auto tab_title = [&] {
      for (const auto& t : kes::app::window_tabs(state, w))
        if (t.id == *tab) return t.title;
      return std::string("no tab");
    };
    seen["title after download"] = tab_title();
    seen["window after download"] =
        find_window("Home Page - Kestrova").empty() ? "not named" : "Home Page";

    // A pasted script address runs nowhere: the bar refuses it like text that is no address.
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("javascript:document.title='X'");
    note("script address", wait_until(s, w,
                                      "return document.getElementById('address-input')"
                                      ".getAttribute('aria-invalid') === 'true' && 'refused';"));
    note("page title", eval(s, *tab, "return document.title;"));
    seen["window after script"] =
        find_window("Home Page - Kestrova").empty() ? "not named" : "Home Page";

    // A page that sends itself to the front end stays itself until it goes on by itself.
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/own.html"));
    if (find_window("After - Kestrova").empty()) return ADD_FAILURE() << "own.html never went on";
    note("own page", eval(s, *tab,
                          "return [location.pathname, document.title,"
                          " !!document.getElementById('address-input')].join(' ');"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["find"], "\"1/2\"");
  EXPECT_EQ(seen["find next"], "\"2/2\"");
  EXPECT_EQ(seen["link"], "\"" + b + " true false\"");
  EXPECT_EQ(seen["link window"], "页面 B");
  EXPECT_EQ(seen["back"], "\"" + index + " false true\"");
  EXPECT_EQ(seen["back window"], "Home Page");
  EXPECT_EQ(seen["forward"], "\"" + b + " true false\"");
  EXPECT_EQ(seen["downloads popup"].find("file.bin") != std::string::npos, true)
      << seen["downloads popup"];
  EXPECT_EQ(seen["title after download"], "Home Page");
  EXPECT_EQ(seen["window after download"], "Home Page");
  EXPECT_EQ(seen["script address"], "\"refused\"");
  EXPECT_EQ(seen["page title"], "\"Home Page\"");
  EXPECT_EQ(seen["window after script"], "Home Page");
  EXPECT_EQ(seen["own page"], "\"/after.html After false\"");

  // Every visit has its own row with its own title; going back and forth added none.
  const fs::path db = home_ / ".local/share/com.kesoft.kes/1/user/history.db";
  std::string rows = run_capture("sqlite3 -separator ' | ' " + db.string() +
                                 " 'select url, title from history order by id' 2>&1");
  EXPECT_EQ(rows, index + " | Home Page\n" + b + " | 页面 B\n" + server.url("/own.html") +
                      " | Own page\n" + server.url("/after.html") + " | After\n");
}

namespace {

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
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    if (wait_for_first_tab(*win).empty()) return ADD_FAILURE() << "no first tab";
    auto a = kes::app::create_tab(state, *win, server.url("/a.html"), true);
    if (!a) return ADD_FAILURE() << a.error();
    named_a = find_window("A - Kestrova").empty() ? "not named" : "A";
    auto tried = wait_until(
        s, a->id,
        "try { await (await fetch(" +
            kes::platform::js_string("file://" + data_root.string() + "/1/user/settings.json") +
            ")).text(); return 'read'; } catch (e) { return 'refused'; }");
    fetched = tried ? *tried : tried.error();
    auto p = kes::app::create_tab(state, *win, "file://" + local.string(), true);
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
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    if (wait_for_first_tab(*win).empty()) return ADD_FAILURE() << "no first tab";
    if (!wait_until(s, *win, chrome_drawn)) return ADD_FAILURE() << "the chrome was not drawn";
    own = our_web_processes();
    auto a = kes::app::create_tab(state, *win, server.url("/a.html"), true);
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
    auto back = wait_until(s, *win,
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

// A typed .db path opens the database viewer in the tab; a .db file that is not a database shows
// the library's text behind the schema failure.
TEST_F(GuiTest, ATypedDatabasePathListsItsTables) {
  const fs::path db = dir_ / "shop.db";
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() +
                         "' 'CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                         " CREATE VIEW cheap AS SELECT * FROM items;'")
                            .c_str()),
            0);
  const fs::path junk = dir_ / "junk.db";
  std::ofstream(junk) << "this is a text file that only calls itself a database";
  std::string tables, failure;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(db.string());
    auto listed =
        wait_until(s, d->window,
                   "const t = [...document.querySelectorAll('#sqlite-tables [data-name]')];"
                   "return t.length === 2 ? t.map(e => e.dataset.name).join(',') : null;");
    tables = listed ? *listed : listed.error();
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(junk.string());
    auto error = wait_until(s, d->window,
                            "const e = document.querySelector('#sqlite-error');"
                            "return e ? e.textContent : null;");
    failure = error ? *error : error.error();
  });
  EXPECT_EQ(code, 0);
  // The waits hand back the script's value as JSON.
  EXPECT_EQ(tables, "\"items,cheap\"");
  EXPECT_EQ(failure, "\"读取数据库结构失败: file is not a database\"");
}

// ---- The tool pages' answers in the real engine ----

// A right click on a folder, 压缩为 7z and a typed password make an encrypted archive; 解压到此处
// on it asks for that password and writes the same tree; each outcome line names the path and the
// file count.
TEST_F(GuiTest, TheFolderPagePacksAnEncrypted7zAndUnpacksItWithItsPassword) {
  const fs::path folder = dir_ / "arc";
  fs::create_directories(folder / "tree" / "sub");
  std::ofstream(folder / "tree" / "a.txt") << "alpha";
  std::ofstream(folder / "tree" / "sub" / "b.txt") << "beta";
  const std::string password = "s3cret";
  std::string packed, listing, unpacked;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(folder.string());
    // Right click on an entry, pick `item`, type the password into the prompt and press Return;
    // the outcome line once it holds `expected`.
    auto run_action = [&](const std::string& entry, const std::string& item,
                          const std::string& expected) -> std::string {
      if (auto r = wait_until(s, d->window,
                              "return !!document.querySelector('[data-name=" +
                                  kes::platform::js_string(entry) + "]');");
          !r)
        return r.error();
      auto right =
          s.eval(d->window, "{ const e = document.querySelector('[data-name=' + " +
                                kes::platform::js_string(kes::platform::js_string(entry)) +
                                " + ']'); const r = e.getBoundingClientRect();"
                                "  e.dispatchEvent(new MouseEvent('contextmenu', {"
                                "bubbles: true, clientX: r.left + 4, clientY: r.top + 4}));"
                                " }");
      if (!right) return right.error();
      if (auto r = click(s, d->window, ".popup-menu-item[data-id=\"" + item + "\"]"); !r)
        return r.error();
      if (auto r = wait_until(s, d->window,
                              "return document.activeElement &&"
                              "  document.activeElement.id === 'archive-password-input';");
          !r)
        return r.error();
      d->type(password);
      auto outcome = wait_until(s, d->window,
                                "const o = document.querySelector('#archive-outcome');"
                                "return o && o.textContent === " +
                                    kes::platform::js_string(expected) +
                                    " ? o.textContent : o && o.classList.contains('is-error') ?"
                                    "  o.textContent : null;");
      return outcome ? *outcome : outcome.error();
    };
    packed = run_action("tree", "7z", (folder / "tree.7z").string() + "（2 个文件）");
    listing =
        run_capture("7zz l -slt -p" + password + " '" + (folder / "tree.7z").string() + "' 2>&1");
    fs::rename(folder / "tree", folder / "tree.orig");
    // The listing was read again after the pack: the archive is there to unpack.
    unpacked = run_action("tree.7z", "extract-here", folder.string() + "（2 个文件）");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(packed, "\"" + (folder / "tree.7z").string() + "（2 个文件）\"");
  EXPECT_NE(listing.find("Encrypted = +"), std::string::npos) << listing;
  EXPECT_EQ(unpacked, "\"" + folder.string() + "（2 个文件）\"");
  std::ifstream a(folder / "tree" / "a.txt"), b(folder / "tree" / "sub" / "b.txt");
  std::string a_text((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  std::string b_text((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  EXPECT_EQ(a_text, "alpha");
  EXPECT_EQ(b_text, "beta");
}

// A phone photo (EXIF orientation 6: stored 40 × 30, shown 30 × 40) opens upright in the viewer
// and the editor, and 保存 without an edit writes the upright pixels.
TEST_F(GuiTest, APhotoTurnedByItsExifOpensUprightInTheEditorAndSavesUpright) {
  const fs::path photo = dir_ / "phone.jpg";
  run_capture("convert -size 40x30 xc:red '" + photo.string() + "' 2>&1");
  {
    // An Exif segment after the start mark: one big-endian IFD entry, Orientation (0x0112) = 6.
    const std::string tiff("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0",
                           26);
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    std::string app1 = "\xff\xe1";
    app1 += static_cast<char>((body.size() + 2) >> 8);
    app1 += static_cast<char>((body.size() + 2) & 0xff);
    app1 += body;
    std::string jpeg = read_text(photo);
    ASSERT_TRUE(jpeg.starts_with("\xff\xd8")) << "ImageMagick made no JPEG";
    std::ofstream(photo, std::ios::binary) << jpeg.substr(0, 2) + app1 + jpeg.substr(2);
  }
  ASSERT_EQ(run_capture("identify -format '%w %h %[orientation]' '" + photo.string() + "'"),
            "40 30 RightTop");
  std::string viewer, editor, status;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(photo.string());
    auto shown = wait_until(s, d->window,
                            "const i = document.querySelector('#image-picture');"
                            "return i && i.complete && i.naturalWidth ?"
                            "  i.naturalWidth + 'x' + i.naturalHeight : null;");
    viewer = shown ? *shown : shown.error();
    if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
    auto opened = wait_until(s, "app-image-editor",
                             "const c = document.querySelector('#editor-canvas');"
                             "return c && !c.hidden && c.width ? c.width + 'x' + c.height : null;");
    editor = opened ? *opened : opened.error();
    if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
      return ADD_FAILURE() << r.error();
    auto saved =
        wait_until(s, "app-image-editor",
                   "const st = document.querySelector('#editor-status').textContent;"
                   "return st.startsWith('已保存') || st.startsWith('保存失败') ? st : null;");
    status = saved ? *saved : saved.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(viewer, "\"30x40\"");
  EXPECT_EQ(editor, "\"30x40\"");
  EXPECT_TRUE(status.starts_with("\"已保存")) << status;
  // The saved file is upright by its pixels: 30 × 40 and no turn left for other programs.
  const std::string after =
      run_capture("identify -format '%w %h %[orientation]' '" + photo.string() + "'");
  EXPECT_TRUE(after == "30 40 Undefined" || after == "30 40 TopLeft") << after;
}

// A 64-bit integer beyond a double's exact range reads with its stored digits.
// The first page's cells fit their columns as the real engine draws them with the real
// stylesheet; a value longer than a column is made for shows whole in the page's own tip.
TEST_F(GuiTest, TheDatabaseViewerShowsEveryCellWholeWithItsStoredDigits) {
  const fs::path db = dir_ / "big.db";
  const std::string long_value(60, 'w');
  ASSERT_EQ(
      std::system(("sqlite3 '" + db.string() +
                   "' 'CREATE TABLE n(v INTEGER, name TEXT); INSERT INTO n VALUES"
                   " (9223372036854775807, \"name00001\"), (-9223372036854775808, \"MMMMMM\"),"
                   " (9007199254740993, \"中文\"), (1, \"" +
                   long_value + "\");'")
                      .c_str()),
      0);
  std::string cells, cut, tip;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(db.string());
    if (auto r = click(s, d->window, "#sqlite-tables [data-name=\"n\"]"); !r)
      return ADD_FAILURE() << r.error();
    auto shown = wait_until(s, d->window,
                            "const c = [...document.querySelectorAll('#sqlite-grid tbody td')];"
                            "return c.length === 8 ? c.map(e => e.textContent).join(',') : null;");
    cells = shown ? *shown : shown.error();
    // Every cell but the long one shows whole; the long one is cut at its column.
    auto whole =
        eval(s, d->window,
             "return [...document.querySelectorAll('#sqlite-grid td, #sqlite-grid th')]"
             ".filter(e => e.scrollWidth > e.clientWidth).map(e => e.textContent).join(',');");
    cut = whole ? *whole : whole.error();
    // The pointer resting on the long value brings its tip.
    auto at = eval(s, d->window,
                   "const r = document.querySelector('#sqlite-grid tbody tr:last-child "
                   "td:last-child').getBoundingClientRect();"
                   "return [r.left + r.width / 2, r.top + r.height / 2, innerHeight].join(' ');");
    auto g = s.window_geometry(d->window);
    double x = 0, y = 0, page_height = 0;
    if (!at || !g || std::sscanf(at->c_str(), "\"%lf %lf %lf\"", &x, &y, &page_height) != 3)
      return ADD_FAILURE() << "the long value is not drawn";
    // The chrome page sits under the menu bar, which takes the rest of the inner height.
    const double top = g->inner_size.height - page_height;
    run_capture(d->xdo() + "mousemove " + std::to_string(int(g->inner_position.x + x)) + " " +
                std::to_string(int(g->inner_position.y + top + y)) + " 2>&1");
    auto tipped = wait_until(s, d->window,
                             "const t = document.querySelector('.hover-tip');"
                             "return t ? t.textContent : null;");
    tip = tipped ? *tipped : tipped.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(cells,
            "\"9223372036854775807,name00001,-9223372036854775808,MMMMMM,9007199254740993,中文,1," +
                long_value + "\"");
  EXPECT_EQ(cut, "\"" + long_value + "\"");
  EXPECT_EQ(tip, "\"" + long_value + "\"");
}

// The report window as the user meets it: opened from the browser window with the page's
// address, drawn over that window at its size, and brought forward (not refilled) when opened
// again.
TEST_F(GuiTest, TheReportWindowOpensOverTheBrowserWindowWithThePageAddress) {
  std::string failure;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = wait_for_browser_window(s);
    if (!win) return ADD_FAILURE() << "no browser window";
    if (wait_for_first_tab(*win).empty())
      return ADD_FAILURE() << "the browser window did not start";
    const std::string open = "return await window.__kesBridge.post('bug_report_open', {url: ARG});";
    auto first = eval(s, *win, std::regex_replace(open, std::regex("ARG"), "'https://x.test/'"));
    if (!first) return ADD_FAILURE() << first.error();
    if (wait_for_window_labelled(s, "app-report-bug").empty())
      return ADD_FAILURE() << "no report window";
    auto filled =
        wait_until(s, "app-report-bug",
                   "const u = document.querySelector('#report-url');"
                   "return !!u && u.value === 'https://x.test/' &&"
                   "  document.querySelector('#report-submit').textContent === '提交报告';");
    if (!filled) return ADD_FAILURE() << filled.error();
    if (find_window("报告问题").empty()) return ADD_FAILURE() << "the window is not on screen";
    auto report = s.window_geometry("app-report-bug");
    auto host = s.window_geometry(*win);
    if (!report || !host) return ADD_FAILURE() << "no geometry";
    EXPECT_EQ(report->inner_size, (kes::platform::Size{700, 760}));
    const double host_centre = host->outer_position.x + host->outer_size.width / 2;
    const double report_centre = report->outer_position.x + report->outer_size.width / 2;
    EXPECT_NEAR(report_centre, host_centre, 2.0);
    // A second open keeps the page as it is; the payload was taken once.
    auto second = eval(s, *win, std::regex_replace(open, std::regex("ARG"), "'https://y.test/'"));
    if (!second) return ADD_FAILURE() << second.error();
    auto kept = eval(s, "app-report-bug",
                     "const again = await window.__kesBridge.post('bug_report_take_payload', {});"
                     "return [again, document.querySelector('#report-url').value];");
    if (!kept) return ADD_FAILURE() << kept.error();
    EXPECT_EQ(*kept, R"([null,"https://x.test/"])");
  });
  EXPECT_EQ(code, 0);
}

// ---- The password vault ----

// about:passwords sets a vault up from the keyboard alone; the file it writes is a vault that
// kes-invoke then unlocks with the same master password.
TEST_F(GuiTest, AVaultSetUpInThePasswordPageUnlocksInTheTool) {
  const fs::path vault = home_ / ".local/share/com.kesoft.kes/1/user/passwords.sdb";
  std::string form, listed;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("about:passwords");
    auto focused = wait_until(s, d->window,
                              "return document.hasFocus() && document.activeElement &&"
                              "  document.activeElement.id === 'vault-password';");
    form = focused ? "vault-password" : focused.error();
    if (!focused) return;
    run_capture(d->xdo() + "type --delay 5 'gui-pass' 2>&1");
    run_capture(d->xdo() + "key Tab 2>&1");
    d->type("gui-pass");
    auto shown = wait_until(s, d->window,
                            "return document.querySelector('#password-entries') ? true : null;");
    listed = shown ? "entries" : shown.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(form, "vault-password") << "the set-up form did not take the keyboard";
  EXPECT_EQ(listed, "entries") << "the page did not open the vault";
  ASSERT_TRUE(fs::exists(vault));
  EXPECT_GT(fs::file_size(vault), 0u);

  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string replies = run_capture(
      "printf '%s\\n' 'vault_unlock {\"password\":\"gui-pass\"}' 'vault_status {}' | HOME='" +
      home_.string() + "' XDG_DATA_HOME='" + (home_ / ".local/share").string() + "' " + invoke +
      " --script - 2>&1");
  EXPECT_EQ(replies, "null\n\"unlocked\"\n");
}

// A file chosen in a dialog that keeps its files out of the desktop's recently used files never
// reaches recently-used.xbel; one chosen in an ordinary dialog after it does, and the entries
// the user had before stay.
TEST_F(GuiTest, AFileDialogThatKeepsItsFilesPrivateLeavesThemOutOfTheRecentFiles) {
  adopt_env();
  const fs::path xbel = home_ / ".local/share/recently-used.xbel";
  fs::create_directories(xbel.parent_path());
  // An entry of the user's, stamped now: entries older than GTK's maximum age are dropped.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string at = stamp;
  std::ofstream(xbel) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<xbel version=\"1.0\" xmlns:bookmark=\"http://www.freedesktop.org/"
                         "standards/desktop-bookmarks\" xmlns:mime=\"http://www.freedesktop.org/"
                         "standards/shared-mime-info\">\n"
                      << "<bookmark href=\"file:///home/u/earlier.txt\" added=\"" << at
                      << "\" modified=\"" << at << "\" visited=\"" << at
                      << "\"><info><metadata owner=\"http://freedesktop.org\"><mime:mime-type "
                         "type=\"text/plain\"/><bookmark:applications><bookmark:application "
                         "name=\"editor\" exec=\"'editor %u'\" modified=\""
                      << at
                      << "\" count=\"1\"/></bookmark:applications></metadata></info></bookmark>\n"
                         "</xbel>\n";
  const fs::path folder = dir_ / "files";
  fs::create_directories(folder);
  auto shell = kes::platform::make_gtk_shell({"com.kesoft.kes.test", "Kestrova"});
  ASSERT_TRUE(shell) << shell.error();
  kes::platform::Shell& s = **shell;
  auto read_xbel = [&] {
    std::ifstream in(xbel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::map<std::string, std::string> chosen;
  std::string recent;
  std::thread driver;
  int code = s.run([&]() -> kes::Result<void> {
    driver = std::thread([&] {
      // Saved in this order: the private one first, so that the ordinary one's entry shows the
      // list is written by then.
      for (const auto& [name, keep] : {std::pair{"passwords.csv", false}, {"plain.csv", true}}) {
        kes::platform::FileDialog d;
        d.kind = kes::platform::FileDialogKind::SaveFile;
        d.title = "保存测试";
        d.suggested_name = name;
        d.start_folder = folder;
        d.add_to_recent = keep;
        auto answer = std::make_shared<std::promise<std::string>>();
        auto answered = answer->get_future();
        s.show_file_dialog(d, [answer](kes::platform::FileDialogResult r) {
          answer->set_value(r && !r->empty() ? r->front().string() : "cancelled");
        });
        // Return accepts the proposed name; pressed again until the dialog answers.
        for (int i = 0; i < 40 && answered.wait_for(0ms) != std::future_status::ready; ++i) {
          const std::string ids = find_window("保存测试", 2s);
          if (!ids.empty())
            run_capture("DISPLAY=" + display_ + " timeout 20 xdotool windowfocus --sync " +
                        ids.substr(0, ids.find('\n')) + " key Return 2>&1");
          answered.wait_for(500ms);
        }
        chosen[name] =
            answered.wait_for(0ms) == std::future_status::ready ? answered.get() : "no answer";
      }
      const std::string plain = "file://" + (folder / "plain.csv").string();
      for (int i = 0; i < 300 && read_xbel().find(plain) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
      recent = read_xbel();
      s.exit(0);
    });
    return {};
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(chosen["passwords.csv"], (folder / "passwords.csv").string());
  EXPECT_EQ(chosen["plain.csv"], (folder / "plain.csv").string());
  EXPECT_NE(recent.find("plain.csv"), std::string::npos) << recent;
  EXPECT_EQ(recent.find("passwords.csv"), std::string::npos) << recent;
  EXPECT_NE(recent.find("file:///home/u/earlier.txt"), std::string::npos) << recent;
}

// ---- The huddle window ----

// The menu bar's "边看边聊" opens the huddle window; a room made through its page shows its name
// and the owner in the roster, and a chat line typed there comes back from the room's hub. The
// room keeps running when the window closes, and the reopened window shows it again.
TEST_F(GuiTest, TheHuddleWindowCreatesARoomAndShowsItsChat) {
  // A relay that takes the room's control channel and holds it open until the program ends.
  std::atomic<int> registered{0};
  kes::huddle_test::WsServer relay([&](kes::huddle_test::WsConn& c) {
    if (c.target.find("host=1&key=") != std::string::npos) ++registered;
    while (c.read()) {
    }
  });
  const std::string relay_addr = "ws://127.0.0.1:" + std::to_string(relay.port());
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
    run_capture(xdo + "windowfocus --sync " + id +
                " key --delay 150 F10 Left Left Up Up Up Return 2>&1");
    if (wait_for_window_labelled(s, "app-huddle").empty())
      return ADD_FAILURE() << "no huddle window";
    std::string found = find_window("边看边聊");
    if (found.empty()) return ADD_FAILURE() << "the huddle window is not on screen";
    std::string huddle = found.substr(0, found.find('\n'));
    auto type_into = [&](const std::string& selector, const std::string& text) -> bool {
      auto focused = wait_until(s, "app-huddle",
                                "const e = document.querySelector('" + selector +
                                    "'); if (!e) return false; e.focus();"
                                    " return document.activeElement === e;",
                                kPatience);
      if (!focused) {
        ADD_FAILURE() << focused.error();
        return false;
      }
      run_capture(xdo + "windowfocus --sync " + huddle + " type --delay 40 '" + text + "' 2>&1");
      if (text.empty()) return true;
      // xdotool is done once the keys are sent; the page may still be taking them in, and a
      // field focused meanwhile would get the rest.
      auto typed = wait_until(s, "app-huddle",
                              "return document.querySelector('" + selector +
                                  "').value === " + kes::platform::js_string(text) + ";",
                              kPatience);
      if (!typed) ADD_FAILURE() << typed.error();
      return bool(typed);
    };
    if (!type_into("#huddle-create-name", "teatime")) return;
    if (!type_into("#huddle-create-nick", "ming")) return;
    if (!type_into("#huddle-create-password", "1234")) return;
    if (!type_into("#huddle-create", "")) return;
    run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
    // The room "teatime" with "ming" in its roster, and `also`.
    auto room_shown = [&](const std::string& also) -> bool {
      const std::string room =
          "const n = document.querySelector('#huddle-room-name');"
          "const r = document.querySelector('#huddle-roster');"
          "return !!n && n.textContent === 'teatime' && !!r && r.textContent.includes('ming') && ";
      auto shown = wait_until(s, "app-huddle", room + "(" + also + ");", kPatience);
      if (!shown) {
        // What the page shows instead says why.
        auto page = eval(s, "app-huddle", "return document.body.innerText.slice(0, 400);");
        ADD_FAILURE() << shown.error() << " / page: " << (page ? *page : page.error());
      }
      return bool(shown);
    };
    if (!room_shown(
            "/^[1-9][0-9]{7}$/.test(document.querySelector('#huddle-room-no').textContent)"))
      return;
    if (!type_into("#huddle-input", "hello room")) return;
    run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
    auto chat = wait_until(s, "app-huddle",
                           "const m = document.querySelector('#huddle-messages');"
                           "return !!m && [...m.querySelectorAll('.huddle-msg-chat')].some("
                           "  (li) => li.textContent === 'minghello room');",
                           kPatience);
    if (!chat) return ADD_FAILURE() << chat.error();
    auto box = eval(s, "app-huddle", "return document.querySelector('#huddle-input').value;");
    if (!box) return ADD_FAILURE() << box.error();
    EXPECT_EQ(*box, R"("")");

    // The owner opens the room's relay exit.
    if (!type_into("#huddle-relay-addr", relay_addr)) return;
    if (!type_into("#huddle-relay", "")) return;
    run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
    auto opened =
        wait_until(s, "app-huddle",
                   "return document.querySelector('#huddle-relay').textContent === '关闭公网出口';",
                   kPatience);
    if (!opened) return ADD_FAILURE() << opened.error();
    for (int i = 0; i < 300 && registered == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(registered, 1) << "the relay saw no control channel";

    // Closed (as the window manager's close button does) and opened again, the window lists the
    // room that kept running; opening it shows the room as it stands, chat included, with its
    // relay exit open.
    if (auto closed = s.close_window("app-huddle"); !closed) return ADD_FAILURE() << closed.error();
    for (int i = 0; i < 300 && window_labelled(s, "app-huddle"); ++i)
      std::this_thread::sleep_for(100ms);
    if (window_labelled(s, "app-huddle")) return ADD_FAILURE() << "the huddle window stays open";
    // Under Xvfb the first key sent after a window change is sometimes lost; a lone Shift costs
    // nothing.
    run_capture(xdo + "windowfocus --sync " + id +
                " key shift key --delay 150 F10 Left Left Up Up Up Return 2>&1");
    if (wait_for_window_labelled(s, "app-huddle").empty())
      return ADD_FAILURE() << "no huddle window the second time";
    found = find_window("边看边聊");
    if (found.empty()) return ADD_FAILURE() << "the reopened huddle window is not on screen";
    huddle = found.substr(0, found.find('\n'));
    auto listed = wait_until(s, "app-huddle",
                             "const b = document.querySelector('#huddle-rooms .huddle-room-open');"
                             "if (!b || !b.textContent.includes('teatime')) return false;"
                             "b.focus(); return document.activeElement === b;",
                             kPatience);
    if (!listed) return ADD_FAILURE() << listed.error();
    run_capture(xdo + "windowfocus --sync " + huddle + " key shift key Return 2>&1");
    (void)room_shown(
        "[...document.querySelectorAll('#huddle-messages .huddle-msg-chat')].some("
        "  (li) => li.textContent === 'minghello room')");
    auto relay_shown = wait_until(s, "app-huddle",
                                  "const b = document.querySelector('#huddle-relay');"
                                  "const a = document.querySelector('#huddle-relay-addr');"
                                  "return !!b && b.textContent === '关闭公网出口' && a.value;",
                                  kPatience);
    EXPECT_EQ(relay_shown ? *relay_shown : relay_shown.error(), "\"" + relay_addr + "\"");
  });
  EXPECT_EQ(code, 0);
}

// ---- Quitting with a huddle room open ----

namespace {

// A member of a room on the wire, outside the program: admitted with the room's password, it
// reads until its connection ends and remembers whether it was told that the room closed.
class WireMember {
 public:
  WireMember(std::uint16_t port, const std::string& huddle_no, const std::string& password,
             const kes::mod_huddle::Bytes& salt)
      : ws_(io_) {
    boost::system::error_code ec;
    ws_.next_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return;
    // Bounded reads: a program that never ends the connection fails the test instead of hanging.
    const timeval limit{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    auto hello = ec ? std::nullopt : next();
    if (!hello) return;
    auto hello_body = kes::json::parse(*hello);
    if (!hello_body) return;
    auto challenge =
        kes::base64::decode(kes::mod_huddle::msg::text_field(*hello_body, "challenge"));
    auto admission = kes::mod_huddle::crypto::derive_admission_key(password, salt);
    if (!challenge || !admission) return;
    const auto proof = kes::mod_huddle::crypto::hmac_sha256(*admission, *challenge);
    const std::string join = kes::mod_huddle::wire::encode_frame(
        "join", kes::mod_huddle::msg::join(huddle_no, "wire", kes::base64::encode(proof)));
    ws_.text(true);
    ws_.write(boost::asio::buffer(join), ec);
    if (ec || !next() || !next()) return;  // the key, then the welcome
    admitted_ = true;
    reader_ = std::thread([this] {
      while (auto text = next()) {
        if (text->find(R"("kind":"room-closed")") != std::string::npos) told_closed_ = true;
      }
    });
  }
  ~WireMember() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }
  bool admitted() const { return admitted_; }
  // Waits for the connection's end; true when "room-closed" came before it.
  bool told_closed() {
    if (reader_.joinable()) reader_.join();
    return told_closed_;
  }

 private:
  std::optional<std::string> next() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread reader_;
  bool admitted_ = false;
  std::atomic<bool> told_closed_{false};
};

}  // namespace

// From the browser window `id`: the huddle window hosts the room "quitroom" and a member from
// outside joins it. The member (admitted), or none after a failure.
std::unique_ptr<WireMember> host_a_room_with_a_member(
    kes::platform::Shell& s, const std::string& display, const std::string& id,
    const std::function<std::string(const std::string&)>& find_window,
    std::optional<fs::path>& room_folder) {
  const std::string xdo = "DISPLAY=" + display + " timeout 20 xdotool ";
  run_capture(xdo + "windowfocus --sync " + id +
              " key --delay 150 F10 Left Left Up Up Up Return 2>&1");
  if (wait_for_window_labelled(s, "app-huddle").empty()) {
    ADD_FAILURE() << "no huddle window";
    return nullptr;
  }
  std::string found = find_window("边看边聊");
  if (found.empty()) {
    ADD_FAILURE() << "the huddle window is not on screen";
    return nullptr;
  }
  const std::string huddle = found.substr(0, found.find('\n'));
  for (const auto& [selector, text] :
       std::vector<std::pair<std::string, std::string>>{{"#huddle-create-name", "quitroom"},
                                                        {"#huddle-create-nick", "ming"},
                                                        {"#huddle-create-password", "1234"},
                                                        {"#huddle-create", ""}}) {
    auto focused = wait_until(s, "app-huddle",
                              "const e = document.querySelector('" + selector +
                                  "'); if (!e) return false; e.focus();"
                                  " return document.activeElement === e;");
    if (!focused) {
      ADD_FAILURE() << focused.error();
      return nullptr;
    }
    if (text.empty()) break;
    run_capture(xdo + "windowfocus --sync " + huddle + " type --delay 40 '" + text + "' 2>&1");
    auto typed = wait_until(s, "app-huddle",
                            "return document.querySelector('" + selector +
                                "').value === " + kes::platform::js_string(text) + ";");
    if (!typed) {
      ADD_FAILURE() << typed.error();
      return nullptr;
    }
  }
  run_capture(xdo + "windowfocus --sync " + huddle + " key Return 2>&1");
  auto shown = wait_until(s, "app-huddle",
                          "const n = document.querySelector('#huddle-room-name');"
                          "const r = document.querySelector('#huddle-roster');"
                          "const no = document.querySelector('#huddle-room-no');"
                          "return !!n && n.textContent === 'quitroom' && !!r &&"
                          "  r.textContent.includes('ming') && !!no &&"
                          "  /^[1-9][0-9]{7}$/.test(no.textContent) && no.textContent;");
  if (!shown) {
    ADD_FAILURE() << shown.error();
    return nullptr;
  }
  const std::string no = kes::json::parse(*shown)->as_string();
  auto& state = kes::app::app_state();
  auto session = kes::mod_huddle::running_session(state, no);
  auto folder = kes::mod_huddle::room_path(state, no);
  if (!session || !(*session)->hub || !folder) {
    ADD_FAILURE() << "no hosted room";
    return nullptr;
  }
  room_folder = *folder;
  auto room = kes::json::parse(read_text(*folder / "room.json"));
  auto salt = kes::base64::decode(kes::mod_huddle::msg::text_field(*room, "saltA"));
  if (!salt) {
    ADD_FAILURE() << "room.json holds no salt";
    return nullptr;
  }
  auto member = std::make_unique<WireMember>((*session)->hub->port, no, "1234", *salt);
  if (!member->admitted()) {
    ADD_FAILURE() << "the member was not admitted";
    return member;
  }
  auto roster = wait_until(s, "app-huddle",
                           "return document.querySelector('#huddle-roster')"
                           "  .textContent.includes('wire');");
  if (!roster) ADD_FAILURE() << roster.error();
  return member;
}

// Ctrl+Q with a room hosted and a member in it: the program ends with status 0 by itself, the
// member is told that the room closed, and the room stays on disk for the next start.
TEST_F(GuiTest, CtrlQWithAHostedRoomEndsTheProgram) {
  std::unique_ptr<WireMember> member;
  std::optional<fs::path> room_folder;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string id = browser_with_menu_bar_on_screen(s);
        if (id.empty()) return;
        member = host_a_room_with_a_member(
            s, display_, id, [&](const std::string& n) { return find_window(n); }, room_folder);
        if (!member || !member->admitted()) return;
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + id + " key ctrl+q 2>&1");
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(member && member->admitted());
  EXPECT_TRUE(member->told_closed());
  ASSERT_TRUE(room_folder);
  EXPECT_TRUE(fs::exists(*room_folder / "room.json"));
}

// SIGTERM (a logout, kill, a service manager) runs the quit steps of Ctrl+Q: with a room hosted
// and a member in it and a memo being written, the program ends with status 0 by itself, the
// member is told that the room closed and the memo's unsaved text is kept beside it.
TEST_F(GuiTest, SigtermQuitsAsCtrlQDoes) {
  const fs::path memos = home_ / ".local/share/com.kesoft.kes/1/memos";
  std::unique_ptr<WireMember> member;
  std::optional<fs::path> room_folder;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string id = browser_with_menu_bar_on_screen(s);
        if (id.empty()) return;
        member = host_a_room_with_a_member(
            s, display_, id, [&](const std::string& n) { return find_window(n); }, room_folder);
        if (!member || !member->admitted()) return;
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + id + " key ctrl+alt+m 2>&1");
        std::string found = find_window("随手记");
        if (found.empty()) return ADD_FAILURE() << "the memo window is not on screen";
        const std::string memo = found.substr(0, found.find('\n'));
        auto ready = wait_until(s, "app-memo", "return document.activeElement?.id === 'memo-text';",
                                kPatience);
        if (!ready) return ADD_FAILURE() << ready.error();
        run_capture(xdo + "windowfocus --sync " + memo + " type draft 2>&1");
        auto typed = wait_until(s, "app-memo",
                                "return document.getElementById('memo-text')?.value === 'draft';");
        if (!typed) return ADD_FAILURE() << typed.error();
        // From here on the program ends itself: the shell is not touched again.
        ::kill(::getpid(), SIGTERM);
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(member && member->admitted());
  EXPECT_TRUE(member->told_closed());
  std::vector<std::string> drafts;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(memos, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename().string().starts_with("memo_"))
      drafts.push_back(read_text(it->path()));
  EXPECT_NE(std::find(drafts.begin(), drafts.end(), "draft"), drafts.end())
      << drafts.size() << " memo files";
}

// The clipboard page shows what another program copied, as text; its "保存" keeps it in the
// history page, whose "复制" puts it back on the clipboard for the other program to read.
TEST_F(GuiTest, TheClipboardPagesShowSaveAndCopyBackWhatAnotherProgramCopied) {
  const fs::path html = dir_ / "copied.html";
  std::ofstream(html) << "<b>x</b>";
  // xclip serves the clipboard until the program takes it over.
  Child xclip =
      spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/html", "-i", html.string()},
            env(), dir_ / "xclip.log");
  ASSERT_GT(xclip.pid, 0);
  std::string shown, listed, copied;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("about:clipboard");
    const std::string block = "#clipboard-formats [data-format=\"text/html\"]";
    auto text = wait_until(s, d->window,
                           "const b = document.querySelector('" + block +
                               " .clip-text'); return b && !b.querySelector('b') ? b.textContent "
                               ": null;");
    shown = answered_text(text);
    if (!text) return;
    if (auto c = click(s, d->window, block + " .clip-save"); !c) return ADD_FAILURE() << c.error();
    if (!wait_until(s, d->window,
                    "return document.querySelector('" + block +
                        " .clip-save')?.textContent === "
                        "'已保存';"))
      return ADD_FAILURE() << "the block was not saved";
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("about:clipboard/list");
    auto item = wait_until(s, d->window,
                           "const b = document.querySelector('#clip-items [data-clip-id] "
                           ".clip-text'); return b ? b.textContent : null;");
    listed = answered_text(item);
    if (!item) return;
    if (auto c = click(s, d->window, "#clip-items .clip-copy"); !c)
      return ADD_FAILURE() << c.error();
    for (int i = 0; i < 100 && copied != "<b>x</b>"; ++i) {
      copied = run_capture("DISPLAY=" + display_ +
                           " timeout 10 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null");
      std::this_thread::sleep_for(100ms);
    }
  });
  stop(xclip);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, "<b>x</b>") << "the copied HTML is drawn as its text";
  EXPECT_EQ(listed, "<b>x</b>");
  EXPECT_EQ(copied, "<b>x</b>");
}

// A PNG of one flat colour, of any size, made without its pixels ever being in memory: rows of
// zeros fed to zlib one at a time.
std::string flat_png(std::uint32_t width, std::uint32_t height) {
  auto chunk = [](std::string_view type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(data.size() >> shift));
    std::string body = std::string(type) + data;
    out += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(crc >> shift));
    return out;
  };
  std::string ihdr;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(char(v >> shift));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::vector<Bytef> row(1 + std::size_t{width} * 3, 0);
  std::string idat;
  std::vector<Bytef> out(1 << 16);
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

// A 20000 x 20000 picture on the clipboard (1.2 MB as a file, 1.6 GB as pixels) is shown by
// about:clipboard with its size and without being decoded by the page, and meanwhile a no-op call
// from another window's page is answered throughout. Decoding the picture in the shared web
// process held every page for 3 to 20 s; the bound of 1 s catches that on a loaded machine, where
// an ordinary no-op call can take a few hundred ms (the figure is printed: 30 to 50 ms when quiet).
TEST_F(GuiTest, AHugeClipboardPictureStallsNoWindow) {
  const fs::path picture = dir_ / "huge.png";
  {
    std::ofstream out(picture, std::ios::binary);
    out << flat_png(20000, 20000);
  }
  Child xclip = spawn(
      {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", picture.string()},
      env(), dir_ / "xclip.log");
  ASSERT_GT(xclip.pid, 0);
  std::string shown, probed;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    // The other window: a second browser window, whose chrome page calls the bridge every 10 ms.
    const auto before = s.window_labels();
    d->key("ctrl+shift+n");
    std::string other;
    for (int i = 0; i < 900 && other.empty(); ++i) {
      for (const auto& label : s.window_labels())
        if (label.starts_with("win-") && label != d->window &&
            std::find(before.begin(), before.end(), label) == before.end())
          other = label;
      if (other.empty()) std::this_thread::sleep_for(100ms);
    }
    if (other.empty()) return ADD_FAILURE() << "no second browser window";
    auto started =
        wait_until(s, other,
                   "if (!window.__kesBridge) return null;"
                   "const p = window.__probe = {longest: 0, since: 0, calls: 0, run: true};"
                   "(async () => {"
                   "  let due = performance.now();"
                   "  while (p.run) {"
                   "    await window.__kesBridge.post('get_app_data_version', {});"
                   "    const answered = performance.now();"
                   "    p.longest = Math.max(p.longest, answered - due); p.calls++;"
                   "    p.since = Math.max(p.since, answered - due);"
                   "    due = answered + 10;"
                   "    await new Promise((r) => setTimeout(r, 10));"
                   "  }"
                   "})();"
                   "return true;");
    if (!started) return ADD_FAILURE() << started.error();
    d->key("ctrl+l");  // back in the first window
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("about:clipboard");
    // The clipboard page loads in the web process the other window's page shares, and on a busy
    // machine that load alone can hold the probe for a second. The stall looked for is the
    // picture's handling, which comes once the page is up: the probe's tight bound counts from
    // there, and a loose one over the whole run still catches a stall that began before it.
    auto page_up = wait_until(s, d->window,
                              "return document.getElementById('clipboard-formats') ? true : null;");
    if (!page_up) return ADD_FAILURE() << page_up.error();
    if (auto reset = wait_until(s, other, "window.__probe.since = 0; return true;"); !reset)
      return ADD_FAILURE() << reset.error();
    auto block = wait_until(s, d->window,
                            "const b = document.querySelector("
                            "'#clipboard-formats [data-format=\"image/png\"] .clip-image');"
                            "return b && !b.querySelector('img') ? b.textContent : null;");
    shown = answered_text(block);
    // The probe goes on a while after the page is drawn: its image would be decoded by then.
    auto settled = wait_until(s, other,
                              "const p = window.__probe; if (!p.mark) p.mark = p.calls + 50;"
                              "if (p.calls < p.mark) return null;"
                              "p.run = false; return [p.since, p.calls, p.longest];");
    probed = answered_text(settled);
  });
  stop(xclip);
  EXPECT_EQ(code, 0);
  EXPECT_NE(shown.find("图片过大，不显示预览"), std::string::npos) << shown;
  EXPECT_NE(shown.find("20000 × 20000"), std::string::npos) << shown;
  auto figures = kes::json::parse(probed);
  ASSERT_TRUE(figures && figures->is_array()) << probed;
  EXPECT_LT(figures->as_array()[0].as_f64(), 1000.0)
      << "ms, the longest wait once the page was up; " << probed;
  EXPECT_LT(figures->as_array()[2].as_f64(), 3000.0) << "ms, the longest wait; " << probed;
  EXPECT_GT(figures->as_array()[1].as_f64(), 50.0);
  std::printf("the longest wait of %s calls: %.1f ms once the page was up, %.1f ms in all\n",
              kes::json::to_string(figures->as_array()[1]).c_str(), figures->as_array()[0].as_f64(),
              figures->as_array()[2].as_f64());
}

// This process's children that run as parser children (their command line holds the switch),
// and those of them that ended but were never waited for. Read from /proc: a shell around pgrep
// would be such a child itself.
std::string parser_children() {
  std::string found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2 ||
        parent != getpid())
      continue;
    const std::string cmdline = read_text(entry.path() / "cmdline");
    const bool parser = cmdline.find(std::string("\0--plugin-parser", 16)) != std::string::npos;
    const bool unwaited = state == 'Z' && stat.find("(kestrova)") != std::string::npos;
    if (parser || unwaited) found += pid + (unwaited ? " (zombie) " : " ");
  }
  return found;
}

// What the host serves the viewer's frame of `window` (its document), once `ready` holds for it.
std::string frame_document(kes::platform::Shell& s, const std::string& window,
                           const std::function<bool(const std::string&)>& ready) {
  auto src = wait_until(s, window,
                        "const f = document.querySelector('#plugin-frame');"
                        "return f ? f.getAttribute('src') : null;");
  if (!src) return src.error();
  auto url = kes::json::parse(*src);
  if (!url || !url->is_string()) return *src;
  kes::platform::SchemeRequest req;
  req.url = url->as_string();
  req.webview_label = window;
  std::string body;
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    body = kes::plugin::serve_cache(kes::app::app_state(), req).body;
    if (ready(body)) break;
    std::this_thread::sleep_for(100ms);
  }
  return body;
}

// The plug-in "demo" in the data folder under `home`: it takes .demo files and runs `parser`.
void install_demo_plugin(const fs::path& home, const std::string& permissions,
                         const std::string& parser) {
  const fs::path plug = home / ".local/share/com.kesoft.kes/1/plugins/demo";
  fs::create_directories(plug);
  std::ofstream(plug / "manifest.json")
      << R"({"id":"demo","name":"Demo","version":"1","parser":"parser.js","permissions":)"
      << permissions << R"(,"rules":[{"ext":["demo"],"kind":"plugin","plugin":"demo"}]})";
  std::ofstream(plug / "parser.js") << parser;
}

bool no_plugin_sessions() {
  auto none = kes::app::app_state().plugin_sessions.with(
      [](const std::map<std::string, std::shared_ptr<kes::plugin::ParserSession>>& m) {
        return m.empty();
      });
  return none && *none;
}

// ---- Questions before data is lost ----

namespace {

// Clicks an element of the chrome's own page (a drawn page such as about:notes) as a user does:
// the pointer on its middle and the button pressed. Answers what went wrong, or "".
std::string click_drawn(kes::platform::Shell& s, const KeyDriver& d, const std::string& selector) {
  auto box = wait_until(s, d.window,
                        "const e = document.querySelector(" + kes::platform::js_string(selector) +
                            "); if (!e || e.disabled) return null; e.scrollIntoView({block: "
                            "'nearest'}); const r = e.getBoundingClientRect(); if (!r.width) "
                            "return null; return [r.left + r.width / 2, r.top + r.height / "
                            "2, innerHeight].join(' ');");
  if (!box) return box.error();
  auto g = s.window_geometry(d.window);
  if (!g) return "no geometry of " + d.window;
  double x = 0, y = 0, page_height = 0;
  if (std::sscanf(box->c_str(), "\"%lf %lf %lf\"", &x, &y, &page_height) != 3)
    return "no position: " + *box;
  // The chrome page sits under the menu bar, which takes the rest of the inner height.
  const double top = g->inner_size.height - page_height;
  run_capture(d.xdo() + "mousemove " + std::to_string(int(g->inner_position.x + x)) + " " +
              std::to_string(int(g->inner_position.y + top + y)) + " click 1 2>&1");
  return "";
}

// The message box titled `title` once it is on screen.
std::optional<kes::platform::ShownMessageBox> wait_for_message_box(kes::platform::Shell& s,
                                                                   const std::string& title) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& box : kes::platform::shown_message_boxes(s))
      if (box.title == title && !box.buttons.empty()) return box;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

bool wait_until_no_message_box(kes::platform::Shell& s) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (kes::platform::shown_message_boxes(s).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string button_labels(const kes::platform::ShownMessageBox& box) {
  std::string out;
  for (const auto& b : box.buttons) out += (out.empty() ? "" : "|") + b.label;
  return out;
}

// Clicks the box's button labelled `label` where it is drawn; answers what went wrong, or "".
std::string answer_message_box(kes::platform::Shell& s, const std::string& display,
                               const kes::platform::ShownMessageBox& box,
                               const std::string& label) {
  for (const auto& b : box.buttons) {
    if (b.label != label) continue;
    run_capture("DISPLAY=" + display + " timeout 20 xdotool mousemove " + std::to_string(b.x) +
                " " + std::to_string(b.y) + " click 1 2>&1");
    return wait_until_no_message_box(s) ? "" : "the box stayed open after " + label;
  }
  return "no button " + label + " in " + button_labels(box);
}

// Presses Enter in the box titled `title`, given the keyboard as a user's click would give it.
std::string press_enter_in_message_box(kes::platform::Shell& s, const std::string& display,
                                       const std::string& title) {
  run_capture("DISPLAY=" + display + " timeout 20 xdotool search --onlyvisible --name '^" + title +
              "$' windowfocus --sync key Return 2>&1");
  return wait_until_no_message_box(s) ? "" : "the box stayed open after Enter";
}

// One question that guards data: where it is asked, what shows the data, and the action's word.
struct GuardedAction {
  std::string name;
  std::string address;
  std::string select;  // clicked before the asking button (a row to pick), or ""
  std::string ask;     // the button that asks
  std::string title;   // the question box's title
  std::string action;  // its confirming button
  std::string kept;    // true while the data is shown
  std::string gone;    // true once it is gone
};

}  // namespace

// Every question before a loss, answered in the real message box: Enter (取消 is the default)
// leaves the note, the clipboard item, the saved password, the history and the system clipboard
// as they were (shown again after a reload), and the action's own button then removes them. A
// page's confirm() throws instead of answering while its question would still be open.
TEST_F(GuiTest, QuestionsBeforeALossWaitForTheAnswerInTheMessageBox) {
  const fs::path csv = dir_ / "one.csv";
  std::ofstream(csv) << "name,url,username,password,note\nA,https://a.test/login,alice,pw-A,\n";
  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string in_home = "HOME='" + home_.string() + "' XDG_DATA_HOME='" +
                              (home_ / ".local/share").string() + "' " + invoke +
                              " --script - 2>&1";
  const std::string made = run_capture(
      "printf '%s\\n' 'vault_setup {\"password\":\"master-1\"}' "
      "'password_import_parse {\"path\":\"" +
      csv.string() +
      "\"}' 'password_import_apply {\"conflictIndices\":[]}' "
      "'note_save {\"req\":{\"id\":null,\"url\":\"\",\"title\":\"trip\",\"note\":\"n\","
      "\"keywords\":\"\",\"tags\":\"\",\"assets\":[]}}' "
      "'clip_item_save {\"category\":\"text\",\"name\":\"text/plain\",\"textContent\":\"kept\"}' "
      "| " +
      in_home);
  ASSERT_NE(made.find(R"("imported":1)"), std::string::npos) << made;
  const fs::path copied = dir_ / "copied.txt";
  std::ofstream(copied) << "on the clipboard";
  Child xclip = spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", copied.string()}, env(),
                      dir_ / "xclip.log");
  ASSERT_GT(xclip.pid, 0);

  const std::vector<GuardedAction> actions = {
      {"note", "about:notes", "", ".note-delete", "删除笔记", "删除",
       "return !!document.querySelector('.note-delete');",
       "return !document.querySelector('.note-delete') && "
       "!!document.querySelector('#notes-table');"},
      {"clipboard item", "about:clipboard/list", "", ".clip-delete", "删除剪贴板数据", "删除",
       "return !!document.querySelector('[data-clip-id] .clip-delete');",
       "return !!document.querySelector('#clip-items') && "
       "!document.querySelector('[data-clip-id]');"},
      {"password", "about:passwords", "#password-entries [data-row] input[type=checkbox]",
       "#password-delete", "删除密码", "删除",
       "return !!document.querySelector('#password-entries [data-row]');",
       "return !!document.querySelector('#password-entries') && "
       "!document.querySelector('#password-entries [data-row]');"},
      {"system clipboard", "about:clipboard", "", "#clipboard-clear", "清空剪切板", "清空",
       "return [...document.querySelectorAll('#clipboard-formats .clip-text')].some((b) => "
       "b.textContent === 'on the clipboard');",
       "return !!document.getElementById('clipboard-empty');"},
      {"history", "about:history", "", "#history-delete-query", "删除历史记录", "删除",
       "return Number(document.getElementById('history-total')?.textContent.match(/\\d+/)) >= 20;",
       "return document.getElementById('history-total')?.textContent === '共 0 条';"},
  };
  std::map<std::string, std::string> seen;
  std::string confirm_call;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    auto& state = kes::app::app_state();
    const std::int64_t now = std::time(nullptr);
    for (int i = 0; i < 20; ++i)
      if (auto r = kes::mod_history::store::insert_visit(
              state, "https://h.test/" + std::to_string(i), "H", "user", now - i);
          !r)
        return ADD_FAILURE() << r.error();
    for (const auto& a : actions) {
      std::string& out = seen[a.name];
      d->key("ctrl+l");
      if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
      d->type(a.address);
      if (a.address == "about:passwords") {
        auto form =
            wait_until(s, d->window, "return document.activeElement?.id === 'vault-password';");
        if (!form) return ADD_FAILURE() << form.error();
        d->type("master-1");
      }
      auto shown = wait_until(s, d->window, a.kept);
      if (!shown) return ADD_FAILURE() << a.name << ": " << shown.error();
      // Asked, then answered with 取消.
      if (!a.select.empty())
        if (auto e = click_drawn(s, *d, a.select); !e.empty()) return ADD_FAILURE() << e;
      if (auto e = click_drawn(s, *d, a.ask); !e.empty()) return ADD_FAILURE() << e;
      auto box = wait_for_message_box(s, a.title);
      if (!box) return ADD_FAILURE() << a.name << ": no box titled " << a.title;
      out = button_labels(*box);
      // Enter answers with the safe button.
      if (auto e = press_enter_in_message_box(s, display_, a.title); !e.empty())
        return ADD_FAILURE() << a.name << ": " << e;
      // The page drawn afresh still shows the data.
      (void)s.eval(d->window,
                   "document.querySelector('#content-region .drawn-page:not([hidden])')"
                   ".firstElementChild.dataset.beforeReload = '1';");
      d->key("ctrl+r");
      auto kept =
          wait_until(s, d->window,
                     "if (document.querySelector('[data-before-reload]')) return null;" + a.kept);
      out += kept ? " kept" : " lost: " + kept.error();
      if (!kept) continue;
      // Asked again and answered with the action's button.
      if (!a.select.empty())
        if (auto e = click_drawn(s, *d, a.select); !e.empty()) return ADD_FAILURE() << e;
      if (auto e = click_drawn(s, *d, a.ask); !e.empty()) return ADD_FAILURE() << e;
      box = wait_for_message_box(s, a.title);
      if (!box) return ADD_FAILURE() << a.name << ": no second box";
      if (auto e = answer_message_box(s, display_, *box, a.action); !e.empty())
        return ADD_FAILURE() << a.name << ": " << e;
      auto gone = wait_until(s, d->window, a.gone);
      out += gone ? " gone" : " stayed: " + gone.error();
    }
    // The note editor's draft, when the function bar opens another note over it.
    std::string& draft = seen["draft"];
    if (auto e = click_drawn(s, *d, "#fb-note"); !e.empty()) return ADD_FAILURE() << e;
    const std::string found = find_window("网页笔记");
    if (found.empty()) return ADD_FAILURE() << "the note editor is not on screen";
    const std::string editor = found.substr(0, found.find('\n'));
    const std::string text = "return document.getElementById('note-text')?.value";
    if (auto r = wait_until(s, "app-note", "return document.activeElement?.id === 'note-text';");
        !r)
      return ADD_FAILURE() << r.error();
    run_capture(d->xdo() + "windowfocus --sync " + editor + " type 'draft' 2>&1");
    if (auto r = wait_until(s, "app-note", text + " === 'draft';"); !r)
      return ADD_FAILURE() << r.error();
    for (const std::string answer : {"取消", "放弃"}) {
      // The editor may lie over the function bar now: the button is pressed from the page.
      if (auto c = click(s, d->window, "#fb-note"); !c) return ADD_FAILURE() << c.error();
      auto box = wait_for_message_box(s, "放弃修改");
      if (!box) return ADD_FAILURE() << "no question over the draft";
      if (draft.empty()) draft = button_labels(*box);
      if (auto e = answer_message_box(s, display_, *box, answer); !e.empty())
        return ADD_FAILURE() << e;
      auto after = wait_until(s, "app-note", text + " === 'draft' ? 'kept' : 'gone';");
      draft += " " + answered_text(after);
    }
    auto called =
        eval(s, d->window,
             "try { confirm('删除？'); return 'answered'; } catch (e) { return 'threw'; }");
    confirm_call = answered_text(called);
    if (!kes::platform::shown_message_boxes(s).empty()) confirm_call += " and asked";
  });
  stop(xclip);
  EXPECT_EQ(code, 0);
  for (const auto& a : actions)
    EXPECT_EQ(seen[a.name], "取消|" + a.action + " kept gone") << a.name;
  EXPECT_EQ(seen["draft"], "取消|放弃 kept gone");
  EXPECT_EQ(confirm_call, "threw");
  EXPECT_EQ(
      run_capture("DISPLAY=" + display_ + " timeout 10 xclip -o -selection clipboard 2>/dev/null"),
      "");
  // What the stores hold afterwards, read by the tool.
  const std::string left = run_capture(
      "printf '%s\\n' 'vault_unlock {\"password\":\"master-1\"}' 'password_list {}' "
      "'note_list {\"page\":0,\"q\":null}' 'clip_item_list {\"page\":1}' 'history_query {}' | " +
      in_home);
  // One reply a line: the unlock, then the passwords, notes, clipboard items and history left.
  std::vector<std::string> replies;
  std::istringstream lines(left);
  for (std::string line; std::getline(lines, line);) replies.push_back(line);
  ASSERT_EQ(replies.size(), 5u) << left;
  EXPECT_EQ(replies[0], "null");
  EXPECT_EQ(replies[1], "[]");
  EXPECT_NE(replies[2].find(R"("items":[])"), std::string::npos) << replies[2];
  for (std::size_t i : {3, 4})
    EXPECT_NE(replies[i].find(R"("total":0)"), std::string::npos) << replies[i];
}

namespace {

// Until no window's label begins with `prefix`, for at most the patience.
bool wait_for_no_window_labelled(kes::platform::Shell& s, std::string_view prefix) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (!window_labelled(s, prefix)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

// Each button of the toolbar and the function bar opens what its label names: 下载 toggles the
// downloads popup and shows it pressed while it is open (Escape in the popup closes it too), the
// lock opens the vault's unlock popup, the panel buttons their side panels, 边看边聊 and 笔记
// their windows.
TEST_F(GuiTest, ToolbarAndFunctionBarButtonsOpenWhatTheirLabelsSay) {
  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string made = run_capture(
      "printf '%s\\n' 'vault_setup {\"password\":\"master-1\"}' | HOME='" + home_.string() +
      "' XDG_DATA_HOME='" + (home_ / ".local/share").string() + "' " + invoke + " --script - 2>&1");
  ASSERT_EQ(made, "null\n");
  struct Row {
    std::string button;
    std::string opens;  // a window label's beginning, or a side panel's title
  };
  const std::vector<Row> rows = {
      {"#nav-downloads", "popup-downloads-"},
      {"#fb-vault", "popup-vault-unlock-"},
      {"#fb-panel-bookmarks", "书签"},
      {"#fb-panel-history", "历史"},
      {"#fb-panel-todos", "待办"},
      {"#fb-panel-desk", "桌面"},
      {"#fb-huddle", "app-huddle"},
      {"#fb-note", "app-note"},
  };
  std::map<std::string, std::string> opened;
  std::string pressed, toggled_off, escaped, escaped_at_once, all_downloads, vault_form, lock_icon;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    auto icon =
        wait_until(s, d->window, "return document.querySelector('#fb-vault .icon')?.dataset.icon;");
    lock_icon = answered_text(icon);
    for (const auto& row : rows) {
      if (auto e = click_drawn(s, *d, row.button); !e.empty()) return ADD_FAILURE() << e;
      std::string& got = opened[row.button];
      if (row.opens.find('-') != std::string::npos) {
        const std::string label = wait_for_window_labelled(s, row.opens);
        got = label.empty() ? "nothing" : row.opens;
        if (label.empty() || row.button == "#nav-downloads") continue;
        if (row.button == "#fb-vault") {
          auto form = wait_until(s, label, "return !!document.getElementById('vault-password');");
          vault_form = form ? "unlock form" : form.error();
        }
        // Out of the way of the buttons still to click.
        (void)s.destroy_window(label);
        if (!wait_for_no_window_labelled(s, label)) return ADD_FAILURE() << label << " stayed";
      } else {
        auto title = wait_until(s, d->window,
                                "return document.querySelector('#side-panel .side-panel-title')"
                                "?.textContent === " +
                                    kes::platform::js_string(row.opens) + " ? " +
                                    kes::platform::js_string(row.opens) + " : null;");
        got = answered_text(title);
      }
    }
    // The downloads button is pressed while its popup is open, and closes it.
    auto on = wait_until(s, d->window,
                         "return document.querySelector('#nav-downloads')?.getAttribute("
                         "'aria-pressed') === 'true';");
    pressed = on ? "pressed" : on.error();
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    toggled_off = wait_for_no_window_labelled(s, "popup-downloads-") ? "closed" : "still open";
    auto off = wait_until(s, d->window,
                          "return document.querySelector('#nav-downloads')?.getAttribute("
                          "'aria-pressed') === 'false';");
    if (!off) toggled_off += " but drawn pressed";
    // Opened again, then Escape in the popup.
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    const std::string popup = wait_for_window_labelled(s, "popup-downloads-");
    if (popup.empty()) return ADD_FAILURE() << "the popup did not open again";
    const std::string ids = find_window("下载");
    const std::string xid = ids.substr(0, ids.find('\n'));
    if (auto r = wait_until(s, popup, "return !!document.querySelector('.downloads-popup');"); !r)
      return ADD_FAILURE() << r.error();
    run_capture(d->xdo() + "windowfocus --sync " + xid + " key Escape 2>&1");
    escaped = wait_for_no_window_labelled(s, "popup-downloads-") ? "closed" : "still open";
    // Opened again and Escape at once where the click left the keyboard: the browser window.
    if (auto r = wait_until(s, d->window,
                            "return document.querySelector('#nav-downloads')?.getAttribute("
                            "'aria-pressed') === 'false';");
        !r)
      return ADD_FAILURE() << r.error();
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    d->key("Escape");
    auto unpressed = wait_until(s, d->window,
                                "return document.querySelector('#nav-downloads')?.getAttribute("
                                "'aria-pressed') === 'false';");
    escaped_at_once =
        wait_for_no_window_labelled(s, "popup-downloads-") && unpressed ? "closed" : "still open";
    // 查看全部下载 opens the list in the tab beneath and makes way for it.
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    const std::string listing = wait_for_window_labelled(s, "popup-downloads-");
    if (listing.empty()) return ADD_FAILURE() << "the popup did not open a third time";
    if (auto r = click(s, listing, "#downloads-all"); !r) return ADD_FAILURE() << r.error();
    all_downloads = wait_for_no_window_labelled(s, "popup-downloads-") ? "closed" : "still open";
    auto address =
        wait_until(s, d->window,
                   "return document.getElementById('address-input')?.value === 'about:downloads';");
    all_downloads += address ? " over about:downloads" : " " + address.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lock_icon, "locked");
  for (const auto& row : rows) EXPECT_EQ(opened[row.button], row.opens) << row.button;
  EXPECT_EQ(pressed, "pressed");
  EXPECT_EQ(toggled_off, "closed");
  EXPECT_EQ(escaped, "closed");
  EXPECT_EQ(escaped_at_once, "closed");
  EXPECT_EQ(all_downloads, "closed over about:downloads");
  EXPECT_EQ(vault_form, "unlock form");
}

// A plug-in tab kept in the background draws nothing in the tab that is shown: with a text file
// in the active tab, no pixel of the plug-in's page is on screen.
TEST_F(GuiTest, ATabShowsOnlyItsOwnPageWhileAPluginTabWaitsBehindIt) {
  std::ofstream(dir_ / "a.demo") << "<body bgcolor=\"#ff00ff\"><p>插件输出</p></body>";
  std::ofstream(dir_ / "b.txt") << "plain words";
  install_demo_plugin(home_, R"(["read-file"])",
                      "host.push(host.readText(session.filePath), 'replace'); host.done();");
  const auto previous = kes::plugin::set_parser_program(kProgram);
  bool plugin_drawn = false, only_text = false;
  std::string text;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type((dir_ / "a.demo").string());
    auto magenta = [](const Picture& p) {
      for (int y = 0; y < p.height; y += 4)
        for (int x = 0; x < p.width; x += 4)
          if (is_colour(p.at(x, y), {255, 0, 255})) return true;
      return false;
    };
    plugin_drawn = wait_for_screen(s, d->window, magenta);
    if (!plugin_drawn) return;
    d->key("ctrl+t");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type((dir_ / "b.txt").string());
    text = answered_text(
        wait_until(s, d->window, "return document.getElementById('text-body')?.textContent;"));
    only_text = wait_for_screen(s, d->window, [&](const Picture& p) { return !magenta(p); });
  });
  kes::plugin::set_parser_program(previous);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(plugin_drawn) << "the plug-in's page was never drawn";
  EXPECT_EQ(text, "plain words");
  EXPECT_TRUE(only_text) << "the background plug-in page is drawn inside the text file's tab";
}

// A folder typed into the address bar lists its entries as a page; a right click on an archive
// offers its actions; a click on a file that a plug-in claims opens it in the plug-in viewer,
// which draws the HTML the plug-in pushed and the picture it wrote into its cache.
TEST_F(GuiTest, AFolderListingOpensAPluginFileThatDrawsItsHtml) {
  const fs::path folder = dir_ / "x";
  fs::create_directories(folder / "docs");
  std::ofstream(folder / "a.demo") << "<body bgcolor=\"#ff00ff\"><p>插件输出</p></body>";
  std::ofstream(folder / "pack.zip") << "PK";
  // The file's text, then a picture the script wrote into its cache, fetched through
  // plugin-cache.
  install_demo_plugin(
      home_, R"(["read-file","write-cache"])",
      "host.writeCache('g.svg', '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" "
      "height=\"200\"><rect width=\"200\" height=\"200\" fill=\"#00ff00\"/></svg>');"
      "host.push(host.readText(session.filePath), 'replace');"
      "host.push('<img src=\"' + host.cacheUrl('g.svg') + '\">');"
      "host.done();");
  // The program runs inside this test: its parser children are the real program.
  const auto previous = kes::plugin::set_parser_program(kProgram);
  std::string names, menu, frame, while_open, after_close;
  std::string session_before, session_after, children_after_return;
  bool drawn = false, pictured = false, ended = false, redrawn = false;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    // A tab of its own beside the first one.
    d->key("ctrl+t");
    if (auto r = wait_until(s, d->window,
                            "return document.querySelectorAll('[data-tab-id]').length === 2;");
        !r)
      return ADD_FAILURE() << r.error();
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(folder.string());
    auto listed =
        wait_until(s, d->window,
                   "const e = [...document.querySelectorAll('#folder-entries .folder-entry')];"
                   "return e.length === 3 ? e.map(x => x.textContent).join(',') : null;");
    names = listed ? *listed : listed.error();
    auto right = s.eval(d->window,
                        "{ const e = document.querySelector('[data-name=\"pack.zip\"]');"
                        "  const r = e.getBoundingClientRect();"
                        "  e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true,"
                        "    clientX: r.left + 4, clientY: r.top + 4})); }");
    if (!right) return ADD_FAILURE() << right.error();
    auto items = wait_until(s, d->window,
                            "const m = [...document.querySelectorAll('.popup-menu-item')];"
                            "return m.length ? m.map(x => x.textContent).join(',') : null;");
    menu = items ? *items : items.error();
    d->key("Escape");
    if (auto r = click(s, d->window, "[data-name=\"a.demo\"]"); !r)
      return ADD_FAILURE() << r.error();
    // Both pushes have arrived once the picture is part of the document the frame loads.
    frame = frame_document(
        s, d->window, [](const std::string& doc) { return doc.find("<img") != std::string::npos; });
    if (const std::size_t img = frame.find("<img"); img != std::string::npos) {
      frame.resize(img);
    } else {
      // What the page shows instead says why.
      auto page = eval(s, d->window,
                       "const p = document.querySelector('#content-region');"
                       "return p ? p.innerText.slice(0, 300) : 'no content region';");
      frame += " / page: " + (page ? *page : page.error());
    }
    drawn = wait_for_screen(s, d->window, [](const Picture& p) {
      return is_colour(p.at(p.width / 2, p.height / 2), {255, 0, 255});
    });
    pictured = wait_for_screen(s, d->window, [](const Picture& p) {
      for (int y = 0; y < p.height; y += 4)
        for (int x = 0; x < p.width; x += 4)
          if (is_colour(p.at(x, y), {0, 255, 0})) return true;
      return false;
    });
    while_open = parser_children();
    // Showing the other tab and coming back keeps the session: the same document, the same
    // child, no new parse.
    const std::string session_of =
        "const p = document.querySelector('#plugin-page');"
        "return p && p.dataset.session ? p.dataset.session : null;";
    auto before = wait_until(s, d->window, session_of);
    session_before = before ? *before : before.error();
    d->key("ctrl+Page_Up");
    auto away = wait_until(s, d->window,
                           "const t = document.querySelectorAll('[data-tab-id]');"
                           "const n = document.querySelector('#newtab-page');"
                           "return t.length === 2 && t[0].classList.contains('active') && n &&"
                           "  n.getBoundingClientRect().height > 0;");
    if (!away) return ADD_FAILURE() << "the first tab did not come forward: " << away.error();
    d->key("ctrl+Page_Down");
    auto back = wait_until(s, d->window,
                           "const t = document.querySelectorAll('[data-tab-id]');"
                           "const f = document.querySelector('#plugin-frame');"
                           "return t[1].classList.contains('active') && f &&"
                           "  f.getBoundingClientRect().height > 0;");
    if (!back) return ADD_FAILURE() << "the plug-in's tab did not come back: " << back.error();
    auto after = wait_until(s, d->window, session_of);
    session_after = after ? *after : after.error();
    children_after_return = parser_children();
    redrawn = wait_for_screen(s, d->window, [](const Picture& p) {
      return is_colour(p.at(p.width / 2, p.height / 2), {255, 0, 255});
    });
    // Closing the tab ends the session: its child is killed and waited for within 3 s.
    d->key("ctrl+w");
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < limit && !(after_close = parser_children()).empty())
      std::this_thread::sleep_for(50ms);
    ended = no_plugin_sessions();
  });
  kes::plugin::set_parser_program(previous);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(names, "\"docs/,a.demo,pack.zip\"");
  EXPECT_EQ(menu, "\"压缩为 zip,压缩为 7z,解压到此处,解压到“pack”\"");
  EXPECT_EQ(frame, "<body bgcolor=\"#ff00ff\"><p>插件输出</p></body>");
  EXPECT_TRUE(drawn) << "the plug-in's page is not on screen";
  EXPECT_TRUE(pictured) << "the picture from the plug-in's cache is not on screen";
  EXPECT_FALSE(while_open.empty()) << "no parser child while the page was open";
  EXPECT_NE(session_before.find('"'), std::string::npos) << session_before;
  EXPECT_EQ(session_after, session_before) << "coming back to the tab opened another session";
  EXPECT_EQ(children_after_return, while_open) << "coming back to the tab started another child";
  EXPECT_TRUE(redrawn) << "the plug-in's page is not on screen after coming back to its tab";
  EXPECT_EQ(after_close, "") << "parser children left 3 s after the tab closed";
  EXPECT_TRUE(ended) << "the session outlived its tab";
}

// A plug-in that takes events has its page's own inline script and style run in the viewer's
// frame; the script's message comes back to the plug-in, and the frame reaches neither the
// program's bridge nor the chrome's page.
TEST_F(GuiTest, AnInteractivePluginPageRunsItsOwnScriptAndStyleButNotTheBridge) {
  const fs::path folder = dir_ / "x";
  fs::create_directories(folder);
  std::ofstream(folder / "b.demo") << "b";
  // The page's script tries the bridge and the chrome, then reports what its style did.
  const std::string page_script =
      "const report = (bridge) => { let top = 'blocked';"
      "  try { top = typeof window.top.__kesBridge; } catch (e) {}"
      "  parent.postMessage({__pluginEvent: {bridge, top,"
      "    colour: getComputedStyle(document.body).backgroundColor}}, '*'); };"
      "const h = window.webkit && window.webkit.messageHandlers && "
      "window.webkit.messageHandlers.kes;"
      "if (!h) report('absent'); else h.postMessage(JSON.stringify({cmd: 'plugin_list', args: {}}))"
      "  .then(() => report('reached'), () => report('refused'));";
  install_demo_plugin(
      home_, R"(["read-file"])",
      "const style = '<style>body { background: #00ffff; }</style>';"
      "host.onEvent = function (e) {"
      "  host.push(style + '<p id=\"said\">' + JSON.stringify(e) + '</p>', 'replace'); };"
      "host.push(style + '<script>' + " +
          kes::platform::js_string(page_script) + " + '</script>', 'replace', '[\"said\"]');");
  const auto previous = kes::plugin::set_parser_program(kProgram);
  std::string said;
  bool coloured = false;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type((folder / "b.demo").string());
    said = frame_document(s, d->window, [](const std::string& doc) {
      return doc.find("id=\"said\"") != std::string::npos;
    });
    coloured = wait_for_screen(s, d->window, [](const Picture& p) {
      return is_colour(p.at(p.width / 2, p.height / 2), {0, 255, 255});
    });
  });
  kes::plugin::set_parser_program(previous);
  EXPECT_EQ(code, 0);
  const std::size_t start = said.find("<p id=\"said\">");
  ASSERT_NE(start, std::string::npos) << said;
  auto event = kes::json::parse(said.substr(start + 13, said.rfind("</p>") - start - 13));
  ASSERT_TRUE(event) << said;
  EXPECT_EQ(kes::json::to_string(*event),
            R"j({"bridge":"refused","colour":"rgb(0, 255, 255)","top":"blocked"})j");
  EXPECT_TRUE(coloured) << "the page's own style is not on screen";
}

// The proportional memory (PSS) of this process (the browser) and every process under it (its
// web, network and parser processes), at its largest while the sampler lives, in MiB.
class TreePeak {
 public:
  TreePeak()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const std::size_t now = tree_kib() / 1024;
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  std::size_t peak() const { return peak_; }

 private:
  static std::size_t pss_kib(const std::string& pid) {
    std::istringstream rollup(read_text("/proc/" + pid + "/smaps_rollup"));
    std::string line;
    while (std::getline(rollup, line))
      if (line.starts_with("Pss:")) return std::stoul(line.substr(4));
    return 0;
  }
  static std::size_t tree_kib() {
    std::map<long, std::vector<std::string>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_text(entry.path() / "stat");
      const std::size_t close = stat.rfind(')');
      char state = 0;
      long parent = 0;
      if (close == std::string::npos ||
          std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
        continue;
      children[parent].push_back(pid);
    }
    std::size_t total = 0;
    std::vector<std::string> todo{std::to_string(getpid())};
    while (!todo.empty()) {
      const std::string pid = todo.back();
      todo.pop_back();
      total += pss_kib(pid);
      for (const auto& c : children[std::stol(pid)]) todo.push_back(c);
    }
    return total;
  }

  std::atomic<std::size_t> peak_{0};
  std::jthread thread_;
};

// Plug-ins that flood their page, their viewer or their cache folder are cut off: the tab says
// why, the child is gone, and the browser's whole process tree never reaches 1 GB on the way.
TEST_F(GuiTest, APluginThatFloodsItsPageIsCutOffAndItsTabSaysWhy) {
  // The bounds scaled down, so that a flood costs seconds and little disk; each text names the
  // bound that stopped it. The bounds a case does not aim at stay above the one it aims at, so
  // that a slow page, with renders still on their way to it, cannot make another come first.
  auto bounds = [](std::size_t output, std::size_t loaded, std::uint64_t cache) {
    kes::plugin::SessionLimits limits;
    limits.output_bytes = output;
    limits.loaded_bytes = loaded;
    limits.cache_bytes = cache;
    limits.disk_reserve = 64 << 20;
    return limits;
  };
  const auto previous_limits =
      kes::plugin::set_session_limits(bounds(32 << 20, 64 << 20, 24 << 20));
  const std::string output_cut = "插件输出超过上限（4 MiB），已终止解析";
  const std::string loaded_cut = "插件渲染累计超过上限（16 MiB），已终止解析";
  const std::string cache_cut = "缓存超过上限（24 MiB），已终止解析";
  const struct {
    std::string name, permissions, script;
    kes::plugin::SessionLimits limits;
    // What the tab may say: where two bounds race, either one.
    std::vector<std::string> texts;
  } cases[] = {
      {"appends",
       R"(["read-file"])",
       "var s = \"x\".repeat(1000000); for (var i = 0; i < 100000; i++) host.push(s); host.done();",
       bounds(4 << 20, 64 << 20, 24 << 20),
       {output_cut}},
      // Each render replaces the document, so the document stays small; what the viewer is
      // made to load adds up.
      {"replaces",
       R"(["read-file"])",
       "var s = \"x\".repeat(1000000); for (;;) host.push(s, \"replace\");",
       bounds(32 << 20, 16 << 20, 24 << 20),
       {loaded_cut}},
      // Six pictures of 10 MiB, each shown as it is written: the folder's cap or the viewer's
      // bound comes first.
      {"pictures",
       R"(["read-file","write-cache"])",
       "var b = new ArrayBuffer(10 * 1024 * 1024); var h = \"\";"
       "for (var i = 0; i < 6; i++) { host.writeCache(\"p\" + i + \".png\", b);"
       "h += '<img src=\"' + host.cacheUrl(\"p\" + i + \".png\") + '\">';"
       "host.push(h, \"replace\"); }",
       bounds(32 << 20, 16 << 20, 24 << 20),
       {cache_cut, loaded_cut}},
      {"writes",
       R"(["read-file","write-cache"])",
       "var s = \"w\".repeat(1 << 20); for (var i = 0; ; i++) host.writeCache(\"f\" + i, s);",
       bounds(32 << 20, 64 << 20, 24 << 20),
       {cache_cut}},
  };
  const fs::path folder = dir_ / "x";
  fs::create_directories(folder);
  // One plug-in for each case, taking files with its name as their extension.
  for (const auto& c : cases) {
    const fs::path plug = home_ / ".local/share/com.kesoft.kes/1/plugins" / c.name;
    fs::create_directories(plug);
    std::ofstream(plug / "manifest.json")
        << R"({"id":")" << c.name << R"(","name":"Flood","version":"1","parser":"parser.js",)"
        << R"("permissions":)" << c.permissions << R"(,"rules":[{"ext":[")" << c.name
        << R"("],"kind":"plugin","plugin":")" << c.name << R"("}]})";
    std::ofstream(plug / "parser.js") << c.script;
    std::ofstream(folder / ("flood." + c.name)) << "f";
  }
  const auto previous = kes::plugin::set_parser_program(kProgram);
  struct Outcome {
    std::string shown, children;
    bool ended = false;
    bool folder_gone = false;
    std::size_t peak = 0;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto& c = cases[i];
      Outcome& o = outcomes[i];
      kes::plugin::set_session_limits(c.limits);
      TreePeak tree;
      d->key("ctrl+l");
      if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
      d->type((folder / ("flood." + c.name)).string());
      std::string wanted = "[";
      for (const auto& t : c.texts) wanted += kes::platform::js_string(t) + ",";
      wanted.back() = ']';
      auto text = wait_until(s, d->window,
                             "const p = document.querySelector('#plugin-page');"
                             "const t = p && (p.dataset.file || '').endsWith(" +
                                 kes::platform::js_string("/flood." + c.name) +
                                 ") ? p.innerText : '';"
                                 "return " +
                                 wanted + ".some((w) => t.includes(w)) ? t : null;");
      o.shown = text ? *text : text.error();
      // The record goes first, then the child and (a while later for a full one) the folder.
      const fs::path cache = home_ / ".local/share/com.kesoft.kes/1/temp/plugin-cache";
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < limit) {
        std::error_code ec;
        o.ended = no_plugin_sessions() && (o.children = parser_children()).empty();
        o.folder_gone = fs::is_empty(cache, ec);
        if (o.ended && o.folder_gone) break;
        std::this_thread::sleep_for(50ms);
      }
      o.peak = tree.peak();
    }
  });
  kes::plugin::set_parser_program(previous);
  kes::plugin::set_session_limits(previous_limits);
  EXPECT_EQ(code, 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::any_of(c.texts.begin(), c.texts.end(), [&](const std::string& t) {
      return o.shown.find(t) != std::string::npos;
    })) << o.shown;
    EXPECT_TRUE(o.ended) << "left running: " << o.children;
    EXPECT_TRUE(o.folder_gone) << "the session folder is left";
    EXPECT_GT(o.peak, 0u);
    EXPECT_LT(o.peak, 1024u) << "MiB at the peak";
    std::printf("%s: the tree's peak %zu MiB\n", c.name.c_str(), o.peak);
  }
}

// A real mouse click in the middle of the element (a menu popped up by it needs the press).
kes::Result<void> press_element(kes::platform::Shell& s, const std::string& display,
                                const std::string& label, const std::string& selector) {
  auto centre =
      wait_until(s, label,
                 "const e = document.querySelector(" + kes::platform::js_string(selector) +
                     "); if (!e) return null; const r = e.getBoundingClientRect();"
                     "return [r.left + r.width / 2, r.top + r.height / 2];");
  if (!centre) return kes::fail(centre.error());
  auto xy = kes::json::parse(*centre);
  // The page's own place on the screen: a menu bar may stand above it in the window.
  auto area = s.webview_screen_rect(label);
  if (!xy || !area) return kes::fail("no place for " + selector);
  const double k = area->scale_factor;
  const int x = int(area->physical.x + xy->as_array()[0].as_f64() * k);
  const int y = int(area->physical.y + xy->as_array()[1].as_f64() * k);
  run_capture("DISPLAY=" + display + " timeout 20 xdotool mousemove " + std::to_string(x) + " " +
              std::to_string(y) + " click 1 2>&1");
  return {};
}

// Screenshots as the user takes them: the function bar's "截图" and its first item save the tab's
// visible page (its own rendering, at its client size) into Downloads and put it on the
// clipboard; the saved picture typed into the address bar shows in the image viewer, whose
// "编辑" opens the editor drawing the same pixels; "下一张" and the right arrow key step through
// the folder's pictures, a JPEG and a WebP, which the editor opens and saves in their formats;
// the screen-region item maps an undecorated, on-top overlay over the monitor.
TEST_F(GuiTest, ATabScreenshotIsSavedCopiedViewedAndEdited) {
  PageServer server({{"/blue.html", page("#3366cc")}});
  const fs::path downloads = home_ / "Downloads";
  std::string failure;
  std::optional<fs::path> shot;
  std::string offered_first, bubble;
  bool clipboard_same = false;
  kes::platform::ScreenArea area;
  std::string viewer_size, viewer_pixel, editor_pixel, overlay, overlay_state, wrapped;
  std::string overlay_after_move;
  std::vector<std::string> next_shown, saved_status, saved_heads;
  // Presses "截图", waits for its menu's window to map, then picks the nth item by keyboard.
  auto pick_screenshot_item = [&](kes::platform::Shell& s, const std::string& window,
                                  int nth) -> kes::Result<void> {
    const std::string before = top_level_windows(display_);
    KES_TRY(press_element(s, display_, window, "#fb-screenshot"));
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (top_level_windows(display_) == before) {
      if (std::chrono::steady_clock::now() > end)
        return kes::fail("the screenshot menu never opened");
      std::this_thread::sleep_for(50ms);
    }
    std::string keys;
    for (int i = 0; i < nth; ++i) keys += " Down";
    run_capture("DISPLAY=" + display_ + " timeout 20 xdotool key" + keys + " Return 2>&1");
    return {};
  };
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/blue.html"));
    auto& state = kes::app::app_state();
    std::string tab;
    for (int i = 0; i < 300 && tab.empty(); ++i) {
      for (const auto& t : kes::app::window_tabs(state, d->window))
        if (t.url.ends_with("/blue.html")) tab = t.id;
      std::this_thread::sleep_for(100ms);
    }
    if (tab.empty()) return ADD_FAILURE() << "the page never opened in a tab";
    if (auto r = wait_until(s, tab, "return document.readyState === 'complete';"); !r)
      return ADD_FAILURE() << r.error();
    auto rect = s.webview_screen_rect(tab);
    if (!rect) return ADD_FAILURE() << rect.error();
    area = *rect;
    // The bubble shows for 2 s only: the chrome page notes it the moment it appears.
    (void)s.eval(d->window,
                 "new MutationObserver(() => { const b = document.querySelector("
                 "'#screenshot-bubble'); if (b) window.__bubble = b.textContent; })"
                 ".observe(document.body, {childList: true, subtree: true});");
    // The menu takes the keyboard when it pops up: its first item is the visible page.
    if (auto r = pick_screenshot_item(s, d->window, 1); !r) return ADD_FAILURE() << r.error();
    for (int i = 0; i < 300 && !shot; ++i) {
      if (fs::exists(downloads))
        for (const auto& e : fs::directory_iterator(downloads))
          if (e.path().filename().string().starts_with("screenshot-")) shot = e.path();
      std::this_thread::sleep_for(100ms);
    }
    if (!shot) return ADD_FAILURE() << "no screenshot in " << downloads;
    auto seen = wait_until(s, d->window, "return window.__bubble || null;");
    bubble = seen ? *seen : seen.error();
    // The first data target; the selection protocol's own (TIMESTAMP, TARGETS, ...) come first.
    auto targets = s.clipboard_targets();
    const std::set<std::string> protocol = {"TIMESTAMP", "TARGETS", "MULTIPLE", "SAVE_TARGETS"};
    if (targets)
      for (const auto& t : *targets)
        if (!protocol.count(t)) {
          offered_first = t;
          break;
        }
    auto bytes = s.clipboard_read("image/png");
    std::ifstream in(*shot, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    clipboard_same = bytes && *bytes && (*bytes)->bytes == file;

    // Two red pictures beside the screenshot for previous and next: a JPEG (ImageMagick makes it
    // from a PNG) and a WebP.
    struct Neighbour {
      std::string name;
      std::uint32_t width;
    };
    const std::vector<Neighbour> neighbours = {{"zz-a.jpg", 40}, {"zz-b.webp", 48}};
    for (const auto& n : neighbours) {
      std::vector<std::uint8_t> red(std::size_t(n.width) * 30 * 4, 0);
      for (std::size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
      if (n.name.ends_with(".webp")) {
        auto webp = kes::webp::encode_rgba(n.width, 30, red, 0.92f);
        if (!webp) return ADD_FAILURE() << webp.error();
        std::ofstream(downloads / n.name, std::ios::binary) << *webp;
        continue;
      }
      auto png = kes::png::encode_rgba(n.width, 30, red);
      if (!png) return ADD_FAILURE() << png.error();
      const fs::path source = home_ / "red.png";
      std::ofstream(source, std::ios::binary) << *png;
      run_capture("convert " + source.string() + " " + (downloads / n.name).string() + " 2>&1");
      std::ifstream made(downloads / n.name, std::ios::binary);
      char head[3] = {};
      if (!made.read(head, 3) || std::string(head, 3) != "\xff\xd8\xff")
        return ADD_FAILURE() << "ImageMagick made no JPEG";
    }
    // The saved picture in the image viewer, drawn on the screen where the page puts it.
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(shot->string());
    auto size = wait_until(s, d->window,
                           "const i = document.querySelector('#image-picture');"
                           "return i && i.complete && i.naturalWidth ?"
                           "  i.naturalWidth + 'x' + i.naturalHeight : null;");
    viewer_size = size ? *size : size.error();
    // Whether the viewer's picture shows `colour` on the screen at its centre.
    auto viewer_draws = [&](std::array<int, 3> colour) -> std::string {
      auto centre =
          eval(s, d->window,
               "const r = document.querySelector('#image-picture').getBoundingClientRect();"
               "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
      auto chrome = s.webview_screen_rect(d->window);
      if (!centre || !chrome) return "no picture";
      auto xy = kes::json::parse(*centre);
      const double x = chrome->physical.x + xy->as_array()[0].as_f64() * chrome->scale_factor;
      const double y = chrome->physical.y + xy->as_array()[1].as_f64() * chrome->scale_factor;
      for (auto end = std::chrono::steady_clock::now() + kPatience;
           std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
        auto px = s.capture_screen({x, y, 1, 1});
        if (px && px->rgba.size() == 4 &&
            is_colour(
                {std::uint8_t(px->rgba[0]), std::uint8_t(px->rgba[1]), std::uint8_t(px->rgba[2])},
                colour))
          return "drawn";
      }
      return "not drawn";
    };
    viewer_pixel = viewer_draws({0x33, 0x66, 0xcc});
    // "编辑" hands the file to the editor, which draws the same pixels.
    if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
    auto pixel =
        wait_until(s, "app-image-editor",
                   "const c = document.querySelector('#editor-canvas');"
                   "if (!c || c.hidden || !c.width) return null;"
                   "const p = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1,"
                   "  1, 1).data; return [c.width, c.height, p[0], p[1], p[2]].join(',');");
    editor_pixel = pixel ? *pixel : pixel.error();

    // "下一张" steps to each red picture; opened in the editor and saved there, each is written
    // in the format its name asks for (WebP encoded by the program: the engine's canvas cannot).
    for (const auto& [name, width] : neighbours) {
      const std::string quoted = kes::platform::js_string(name);
      const std::string wide = std::to_string(width);
      if (auto r = click(s, d->window, "#image-next"); !r) return ADD_FAILURE() << r.error();
      auto shown = wait_until(s, d->window,
                              "const i = document.querySelector('#image-picture');"
                              "return i && i.complete && i.naturalWidth === " +
                                  wide + " && i.alt === " + quoted + " ? i.alt : null;");
      next_shown.push_back(shown ? *shown : shown.error());
      if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
      auto loaded = wait_until(s, "app-image-editor",
                               "const c = document.querySelector('#editor-canvas');"
                               "const st = document.querySelector('#editor-status').textContent;"
                               "return !c.hidden && c.width === " +
                                   wide +
                                   " && !st && document.querySelector("
                                   "'#image-editor').textContent.includes(" +
                                   quoted + ");");
      if (!loaded) return ADD_FAILURE() << loaded.error();
      if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
        return ADD_FAILURE() << r.error();
      auto status = wait_until(s, "app-image-editor",
                               "const st = document.querySelector('#editor-status').textContent;"
                               "return st.endsWith(' · ' + " +
                                   quoted + ") || st.startsWith('保存失败') ? st : null;");
      saved_status.push_back(status ? *status : status.error());
      std::ifstream saved(downloads / name, std::ios::binary);
      saved_heads.emplace_back((std::istreambuf_iterator<char>(saved)),
                               std::istreambuf_iterator<char>());
      saved_heads.back().resize(12);
    }
    // The right arrow key from the last picture goes round to the first, the screenshot; keys
    // go to the viewer only when no field has the focus.
    (void)s.eval(d->window, "document.activeElement && document.activeElement.blur();");
    if (auto r = wait_until(s, d->window, "return document.activeElement === document.body;"); !r)
      return ADD_FAILURE() << r.error();
    d->key("Right");
    auto round = wait_until(s, d->window,
                            "const i = document.querySelector('#image-picture');"
                            "return i && i.complete && i.alt.startsWith('screenshot-') &&"
                            "  i.naturalWidth > 48 ? i.alt : null;");
    wrapped = round ? *round : round.error();

    // The screen-region item: one overlay over the monitor, undecorated and on top.
    if (auto r = pick_screenshot_item(s, d->window, 3); !r) return ADD_FAILURE() << r.error();
    overlay = wait_for_window_labelled(s, "screenshot-" + d->window + "-0");
    if (!overlay.empty()) {
      std::string ids = find_window("截图");
      std::string xid = ids.substr(0, ids.find('\n'));
      overlay_state = run_capture("DISPLAY=" + display_ + " xprop -id " + xid +
                                  " _NET_WM_STATE _MOTIF_WM_HINTS 2>&1");
      auto g = s.window_geometry(overlay);
      if (g)
        overlay += " " + std::to_string(int(g->inner_position.x)) + "," +
                   std::to_string(int(g->inner_position.y)) + " " +
                   std::to_string(int(g->inner_size.width)) + "x" +
                   std::to_string(int(g->inner_size.height));
      // A window manager that moves the overlay off its monitor: it is put back.
      run_capture("DISPLAY=" + display_ + " xdotool windowmove " + xid + " 200 150");
      auto end = std::chrono::steady_clock::now() + kPatience;
      do {
        overlay_after_move = run_capture("DISPLAY=" + display_ + " xdotool getwindowgeometry " +
                                         xid + " | grep Position");
        if (overlay_after_move.find("Position: 0,0") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
      } while (std::chrono::steady_clock::now() < end);
    }
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(
      std::regex_match(shot->filename().string(), std::regex(R"(screenshot-\d{8}-\d{6}\.png)")));
  std::ifstream in(*shot, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = decode_png(file);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, int(area.physical.width));
  EXPECT_EQ(picture->height, int(area.physical.height));
  int off = 0;
  for (int y = 0; y < picture->height; y += 7)
    for (int x = 0; x < picture->width; x += 7)
      off += !is_colour(picture->at(x, y), {0x33, 0x66, 0xcc});
  EXPECT_EQ(off, 0) << "pixels of another colour in the screenshot";
  EXPECT_EQ(bubble, "\"截图完成编辑\"");
  EXPECT_EQ(offered_first, "image/png");
  EXPECT_TRUE(clipboard_same);
  EXPECT_EQ(viewer_size,
            "\"" + std::to_string(picture->width) + "x" + std::to_string(picture->height) + "\"");
  EXPECT_EQ(viewer_pixel, "drawn");
  EXPECT_EQ(editor_pixel, "\"" + std::to_string(picture->width) + "," +
                              std::to_string(picture->height) + ",51,102,204\"");
  EXPECT_EQ(next_shown, (std::vector<std::string>{"\"zz-a.jpg\"", "\"zz-b.webp\""}));
  ASSERT_EQ(saved_status.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(saved_status[0], std::regex(R"("已保存 \d\d:\d\d:\d\d · zz-a\.jpg")")))
      << saved_status[0];
  EXPECT_TRUE(
      std::regex_match(saved_status[1], std::regex(R"("已保存 \d\d:\d\d:\d\d · zz-b\.webp")")))
      << saved_status[1];
  EXPECT_EQ(saved_heads[0].substr(0, 3), "\xff\xd8\xff") << "not a JPEG";
  EXPECT_EQ(saved_heads[1].substr(0, 4), "RIFF");
  EXPECT_EQ(saved_heads[1].substr(8, 4), "WEBP");
  EXPECT_EQ(wrapped, "\"" + shot->filename().string() + "\"");
  EXPECT_EQ(overlay, "screenshot-win-1-0 0,0 1280x1024");
  EXPECT_NE(overlay_after_move.find("Position: 0,0"), std::string::npos) << overlay_after_move;
  EXPECT_NE(overlay_state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << overlay_state;
  // Motif hints: flags with MWM_HINTS_DECORATIONS, then decorations 0.
  EXPECT_NE(overlay_state.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"),
            std::string::npos)
      << overlay_state;
  (void)failure;
}

// Where the desktop composites nothing, the region overlays, picked from the function bar's
// "截图" menu, show the screen as it was beneath their 40 % black: over the tab's blue page the
// screen reads 0.6 of each pixel taken before the menu opened, not a dimmed plain window.
TEST_F(GuiTest, TheRegionOverlaysShowTheScreenAsItWasBeneathThem) {
  PageServer server({{"/blue.html", page("#3366cc")}});
  struct Row {
    int item;            // in the "截图" menu
    std::string prefix;  // of the overlay's window label
  };
  const std::vector<Row> rows = {{2, "page-region-"}, {3, "screenshot-"}};
  std::vector<std::string> shown;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/blue.html"));
    std::string tab;
    for (int i = 0; i < 300 && tab.empty(); ++i) {
      for (const auto& t : kes::app::window_tabs(kes::app::app_state(), d->window))
        if (t.url.ends_with("/blue.html")) tab = t.id;
      if (tab.empty()) std::this_thread::sleep_for(100ms);
    }
    if (tab.empty()) return ADD_FAILURE() << "the page never opened in a tab";
    if (auto r = wait_until(s, tab, "return document.readyState === 'complete';"); !r)
      return ADD_FAILURE() << r.error();
    auto rect = s.webview_screen_rect(tab);
    if (!rect) return ADD_FAILURE() << rect.error();
    // The page's middle: its edges may lie beneath the chrome's own bars.
    const int left = int(rect->physical.x + rect->physical.width / 8);
    const int top = int(rect->physical.y + rect->physical.height / 8);
    const int right = int(rect->physical.x + rect->physical.width * 7 / 8);
    const int bottom = int(rect->physical.y + rect->physical.height * 7 / 8);
    const std::array<int, 3> blue = {0x33, 0x66, 0xcc};
    for (const auto& row : rows) {
      // The blue page on the screen, the pointer over it where it draws nothing of its own.
      run_capture(d->xdo() + "mousemove " + std::to_string((left + right) / 2) + " " +
                  std::to_string((top + bottom) / 2) + " 2>&1");
      std::optional<Picture> before;
      for (auto end = std::chrono::steady_clock::now() + kPatience;
           !before && std::chrono::steady_clock::now() < end;) {
        auto screen = s.capture_screen({0, 0, 1280, 1024});
        if (!screen) return ADD_FAILURE() << screen.error();
        Picture p = picture_of(screen->width, screen->height, screen->rgba);
        if (is_colour(p.at(left, top), blue) && is_colour(p.at(right, bottom), blue))
          before = std::move(p);
        else
          std::this_thread::sleep_for(100ms);
      }
      if (!before) return ADD_FAILURE() << "the blue page is not drawn";
      const std::string before_windows = top_level_windows(display_);
      if (auto r = press_element(s, display_, d->window, "#fb-screenshot"); !r)
        return ADD_FAILURE() << r.error();
      for (auto end = std::chrono::steady_clock::now() + kPatience;
           top_level_windows(display_) == before_windows; std::this_thread::sleep_for(50ms))
        if (std::chrono::steady_clock::now() > end)
          return ADD_FAILURE() << "the screenshot menu never opened";
      std::string keys;
      for (int i = 0; i < row.item; ++i) keys += " Down";
      run_capture(d->xdo() + "key" + keys + " Return 2>&1");
      const std::string overlay = wait_for_window_labelled(s, row.prefix);
      if (overlay.empty()) return ADD_FAILURE() << "no overlay " << row.prefix;
      double share = 0;
      (void)wait_for_screen(s, overlay, [&](const Picture& p) {
        auto g = s.window_geometry(overlay);
        if (!g || g->inner_size.width < 100) return false;
        const int ox = int(g->inner_position.x), oy = int(g->inner_position.y);
        std::size_t same = 0, counted = 0;
        for (int y = std::max(top, oy); y < std::min(bottom, oy + p.height); y += 3)
          for (int x = std::max(left, ox); x < std::min(right, ox + p.width); x += 3) {
            const auto was = before->at(x, y);
            ++counted;
            same += is_colour(p.at(x - ox, y - oy),
                              {was[0] * 6 / 10, was[1] * 6 / 10, was[2] * 6 / 10});
          }
        share = counted ? double(same) / double(counted) : 0;
        return share > 0.98;
      });
      shown.push_back(row.prefix + " " +
                      (share > 0.98 ? "shows the screen" : std::to_string(share)));
      // Escape leaves the overlay without a picture.
      run_capture(d->xdo() + "key Escape 2>&1");
      for (int i = 0; i < 300 && s.has_window(overlay); ++i) std::this_thread::sleep_for(100ms);
      if (s.has_window(overlay)) return ADD_FAILURE() << overlay << " stayed open after Escape";
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, (std::vector<std::string>{"page-region- shows the screen",
                                             "screenshot- shows the screen"}));
}

// ---- The vault's page scripts in the engine ----

namespace {

namespace actions = kes::mod_passwords::actions;

// The three page scripts in a tab of the real engine, run in their own script world, with a
// recording command handler in place of the program's: what they report and fill, how the
// chooser looks, and what the page's own scripts cannot reach.
class AutofillScriptsTest : public PageScriptsTest {
 protected:
  // Runs `script` in the autofill world, then answers what `probe` (an async function body in
  // the page's own world) returns.
  static kes::Result<std::string> in_world(kes::platform::Shell& s, const std::string& script,
                                           const std::string& probe) {
    KES_TRY(s.eval_in_world("tab-1", kes::platform::kAutofillWorld, script));
    return wait_until(s, "tab-1", probe);
  }
};

constexpr std::string_view kLoginPage =
    "<!doctype html><meta charset=utf-8><title>Login</title><body style='margin:0'>"
    "<form id=f onsubmit='event.preventDefault()'>"
    "<input id=s name=search value=kept>"
    "<input id=u name=login_id "
    "style='position:absolute;left:0;top:10px;width:100px;height:20px;box-sizing:border-box'>"
    "<input id=p type=password "
    "style='position:absolute;left:300px;top:40px;width:90px;height:20px;box-sizing:border-box'>"
    "<button id=go>go</button></form></body>";

}  // namespace

TEST_F(AutofillScriptsTest, MonitorFillAndChooserWorkInTheirWorldOnly) {
  PageServer server(std::map<std::string, std::string>{{"/login.html", std::string(kLoginPage)}});
  const std::string origin = server.url("");
  std::map<std::string, std::string> seen;
  std::atomic<bool> done{false};
  adopt_env();
  auto shell = kes::platform::make_gtk_shell({"com.kesoft.kes.test", "Kestrova"});
  ASSERT_TRUE(shell) << shell.error();
  kes::platform::Shell& s = **shell;
  record_calls(s);
  std::thread driver;
  int code = s.run([&]() -> kes::Result<void> {
    KES_TRY(open_tab(s, server.url("/login.html")));
    driver = std::thread([&] {
      auto note = [&](const std::string& key, const kes::Result<std::string>& r) {
        seen[key] = r ? *r : r.error();
      };
      auto set_fields = [&](const std::string& user, const std::string& pw) {
        return eval(s, "tab-1",
                    "document.getElementById('u').value = " + kes::platform::js_string(user) +
                        "; document.getElementById('p').value = " + kes::platform::js_string(pw) +
                        "; return 1;");
      };
      (void)wait_until(s, "tab-1", "return document.getElementById('p') !== null;");

      // The monitor: once per address, user name and password; the page sees none of it.
      const std::string monitor(actions::password_monitor_script());
      note("monitor", in_world(s, monitor + monitor,
                               "return typeof window.__kespassMonitor === 'undefined' &&"
                               " !(window.webkit.messageHandlers.kesAutofill);"));
      (void)set_fields("ann", "pw1");
      for (int i = 0; i < 2; ++i)
        (void)eval(s, "tab-1", "document.getElementById('go').click(); return 1;");
      (void)set_fields("ann", "");
      (void)eval(s, "tab-1", "document.getElementById('f').requestSubmit(); return 1;");
      (void)set_fields("ann", "pw2");
      (void)eval(s, "tab-1", "document.getElementById('f').requestSubmit(); return 1;");
      std::string reports;
      for (const auto& c : wait_calls("autofill_report", 2))
        reports += arg(c, "username") + "/" + arg(c, "password") + "@" + c.world + " ";
      seen["reports"] = reports;

      // The fill: not forced, it fills empty fields once; forced, it overwrites. Another origin
      // gets nothing.
      (void)set_fields("", "");
      const std::string tricky = "q\"b\\s\u2028e\x01t";
      note("fill", in_world(s, actions::fill_script(origin, "ann", tricky, false),
                            "const p = document.getElementById('p'); return p.value !== '' &&"
                            " [document.getElementById('s').value, p.value === " +
                                kes::platform::js_string(tricky) + "].join(' ');"));
      note("unforced", in_world(s,
                                actions::fill_script(origin, "bob", "other", false) +
                                    actions::fill_script("http://other.test", "eve", "x", true),
                                "await new Promise((r) => setTimeout(r, 200));"
                                "return document.getElementById('s').value + ' ' +"
                                " document.getElementById('p').value.length;"));
      note("forced",
           in_world(s, actions::fill_script(origin, "bob", "other", true),
                    "const u = document.getElementById('s').value;"
                    "return u === 'bob' && u + ' ' + document.getElementById('p').value;"));
      // Script strings carry every character through.
      const std::string all = "\"\\\n\r\t\u2028\u2029\x01\x1f\x7f'</script>中";
      note("literal",
           in_world(s, "document.body.dataset.lit = " + kes::js_string_literal(all) + ";",
                    "return document.body.dataset.lit === undefined ? null :"
                    " document.body.dataset.lit === " +
                        kes::platform::js_string(all) + ";"));

      // The chooser: under a focused field, clamped to the viewport, rows in a closed root.
      kes::records::PasswordSummary newest, empty;
      newest.username = "new<b>er</b>";
      empty.username = "";
      const std::string probe_box =
          "document.body.dataset.box = (() => { const b = document.querySelector("
          "'[data-kes-chooser]'); if (!b) return 'none'; return [b.style.left, b.style.top,"
          " [...b.__kesRoot.children].map((e) => e.textContent).join('|')].join(' '); })();";
      (void)set_fields("", "");
      (void)s.eval_in_world("tab-1", kes::platform::kAutofillWorld,
                            actions::chooser_script(origin, {newest, empty}));
      (void)eval(s, "tab-1", "document.getElementById('u').focus(); return 1;");
      note("box", in_world(s, probe_box, "return document.body.dataset.box || null;"));
      note("closed", eval(s, "tab-1",
                          "const b = document.querySelector('[data-kes-chooser]');"
                          " return !!b && b.shadowRoot === null;"));
      (void)eval(s, "tab-1",
                 "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                 "document.getElementById('u').blur(); return 1;");
      note("escaped", eval(s, "tab-1", "return !document.querySelector('[data-kes-chooser]');"));
      (void)eval(s, "tab-1", "document.getElementById('p').focus(); return 1;");
      note("right", in_world(s, "document.body.dataset.box = '';" + probe_box,
                             "return document.body.dataset.box || null;"));
      // A real click on the first account asks for it.
      (void)in_world(s,
                     "document.body.dataset.row = (() => { const r = document.querySelector("
                     "'[data-kes-chooser]').__kesRoot.children[1].getBoundingClientRect();"
                     " return [r.left + r.width / 2, r.top + r.height / 2].join(' '); })();",
                     "return document.body.dataset.row || null;");
      auto row = eval(s, "tab-1", "return document.body.dataset.row;");
      double x = 0, y = 0;
      if (row && std::sscanf(row->c_str(), "\"%lf %lf\"", &x, &y) == 2) click_at(s, x, y);
      std::string picks;
      for (const auto& c : wait_calls("autofill_select", 1))
        picks += arg(c, "username") + "@" + c.world;
      seen["picks"] = picks;
      note("after pick", eval(s, "tab-1", "return !document.querySelector('[data-kes-chooser]');"));
      s.exit(0);
    });
    return {};
  });
  done = true;
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["monitor"], "true") << "the page saw the monitor or its bridge";
  EXPECT_EQ(seen["reports"], "ann/pw1@kes-autofill ann/pw2@kes-autofill ");
  EXPECT_EQ(calls("autofill_report").size(), 2u);
  // The form's first text field is the user-name field: holding text, a plain fill keeps it.
  EXPECT_EQ(seen["fill"], "\"kept true\"");
  EXPECT_EQ(seen["unforced"], "\"kept 9\"");
  EXPECT_EQ(seen["forced"], "\"bob other\"");
  EXPECT_EQ(seen["literal"], "true");
  EXPECT_EQ(seen["box"], "\"4px 36px 选择账号|new<b>er</b>|(无用户名)\"")
      << "left held at 4, 6 below";
  EXPECT_EQ(seen["closed"], "true") << "the page can read the rows";
  EXPECT_EQ(seen["escaped"], "true");
  EXPECT_EQ(seen["right"], "\"160px 66px 选择账号|new<b>er</b>|(无用户名)\"")
      << "held at the viewport width less 240";
  EXPECT_EQ(seen["picks"], "new<b>er</b>@kes-autofill");
  EXPECT_EQ(seen["after pick"], "true");
}

// ---- Logins in pages, end to end ----

namespace {

// `python3 -m http.server` on a free loopback port over `folder`; its address, or "" when it did
// not say where it serves.
std::string start_http_server(Child& child, const fs::path& folder, const fs::path& log,
                              const std::vector<std::string>& env) {
  child = spawn({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                 folder.string()},
                env, log);
  const std::regex serving(R"(port (\d+))");
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (std::regex_search(text, m, serving)) return "http://127.0.0.1:" + m[1].str();
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// The addresses whose finished loads the vault has looked at, since the last forget.
class LoadsSeen {
 public:
  void add(std::string url) {
    std::lock_guard lock(m_);
    urls_.insert(std::move(url));
    cv_.notify_all();
  }
  void forget() {
    std::lock_guard lock(m_);
    urls_.clear();
  }
  bool wait_for(const std::string& url) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return urls_.count(url) > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> urls_;
};

bool window_gone(const std::string& display, const std::string& name) {
  for (int i = 0; i < 300; ++i) {
    if (run_capture("DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + name +
                    "$' 2>/dev/null")
            .empty())
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

// A user mistypes the master password in about:passwords and is told why, then unlocks the
// vault; a site with one saved login has its two fields filled as it loads; a login typed on a
// site without one (its user field a bare <input name=u>) brings the save popup with the user
// name, which Escape closes; typed again and saved, the next visit fills both fields.
TEST_F(GuiTest, LoginsAreFilledOfferedForSavingAndFilledOnTheNextVisit) {
  const fs::path site = dir_ / "site";
  fs::create_directories(site);
  std::ofstream(site / "login.html")
      << "<!doctype html><meta charset=utf-8><title>Sign in</title>"
         "<form id=f onsubmit=\"event.preventDefault();"
         " setTimeout(() => location.assign('/welcome.html'), 50)\">"
         "<input id=u name=u style='width:200px;height:24px'>"
         "<input id=p name=password type=password style='width:200px;height:24px'>"
         "<button id=go>Sign in</button></form>";
  std::ofstream(site / "welcome.html")
      << "<!doctype html><meta charset=utf-8><title>Welcome</title><p>Welcome";
  Child first_server, second_server;
  const std::string a = start_http_server(first_server, site, dir_ / "a.log", env());
  const std::string b = start_http_server(second_server, site, dir_ / "b.log", env());
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  // A vault with one login for the first site, made with the tool.
  const fs::path csv = dir_ / "one.csv";
  std::ofstream(csv) << "name,url,username,password,note\nA," << a
                     << "/login.html,alice,s3cret-A,\n";
  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string made = run_capture(
      "printf '%s\\n' 'vault_setup {\"password\":\"master-1\"}' "
      "'password_import_parse {\"path\":\"" +
      csv.string() +
      "\"}' "
      "'password_import_apply {\"conflictIndices\":[]}' | HOME='" +
      home_.string() + "' XDG_DATA_HOME='" + (home_ / ".local/share").string() + "' " + invoke +
      " --script - 2>&1");
  ASSERT_NE(made.find(R"({"imported":1,"skipped":0,"conflict_imported":0})"), std::string::npos)
      << made;

  std::map<std::string, std::string> seen;
  auto looked = std::make_shared<LoadsSeen>();
  const kes::page_load::PageLoadHooks installed = kes::page_load::page_load_hooks();
  int code = run_program([&](kes::platform::Shell& s) {
    auto hooks = kes::page_load::page_load_hooks();
    hooks.password_on_page_load = [looked, vault = hooks.password_on_page_load](
                                      kes::app::AppState& state, std::string_view tab_id,
                                      std::string_view url) {
      if (vault) vault(state, tab_id, url);
      looked->add(std::string(url));
    };
    kes::page_load::set_page_load_hooks(std::move(hooks));
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    auto note = [&](const std::string& key, const kes::Result<std::string>& r) {
      seen[key] = r ? *r : r.error();
      return bool(r);
    };
    auto go_to = [&](const std::string& address) {
      d->key("ctrl+l");
      if (auto r = d->address_focused(); !r) return false;
      d->type(address);
      return true;
    };
    if (!go_to("about:passwords")) return ADD_FAILURE() << "no address field";
    if (!note("unlock form", wait_until(s, d->window,
                                        "return document.activeElement &&"
                                        " document.activeElement.id === 'vault-password';")))
      return;
    d->type("master-x");
    note("refused", wait_until(s, d->window,
                               "const e = document.getElementById('vault-error');"
                               " return !!e && document.activeElement?.id === 'vault-password' &&"
                               " e.textContent;"));
    d->type("master-1");
    if (!note("unlocked",
              wait_until(s, d->window, "return !!document.querySelector('#password-entries');")))
      return;
    auto tab = kes::app::active_tab_id(kes::app::app_state(), d->window);
    if (!tab) return ADD_FAILURE() << "no active tab";

    // The saved login is written in as the page loads.
    go_to(a + "/login.html");
    note("filled", wait_until(s, *tab,
                              "const u = document.getElementById('u'),"
                              " p = document.getElementById('p');"
                              " return !!u && u.value !== '' && u.value + ' ' + p.value;"));

    // A login typed on the other site: the save popup, which Escape closes.
    auto type_login = [&](const std::string& user, const std::string& pw) {
      looked->forget();
      go_to(b + "/login.html");
      (void)wait_until(s, *tab,
                       "return location.pathname === '/login.html' &&"
                       " document.readyState === 'complete';");
      // The vault looks at the page once the engine reports it loaded, a moment after the page
      // itself is complete; a login typed before then goes unseen. A script evaluated after the
      // look runs after the monitor it put in.
      if (!looked->wait_for(b + "/login.html")) ADD_FAILURE() << "the vault never saw the page";
      if (auto r = click_in_page(s, *d, *tab, "#u"); !r.empty()) ADD_FAILURE() << r;
      if (!wait_until(s, *tab, "return document.hasFocus() && document.activeElement?.id === 'u';"))
        ADD_FAILURE() << "the click did not focus the user name field";
      // Under Xvfb the first key sent after the click is sometimes lost before the engine sees
      // it; a lone Shift costs the field nothing.
      run_capture(d->xdo() + "windowfocus --sync " + d->xid + " key shift 2>&1");
      run_capture(d->xdo() + "type --delay 5 '" + user + "' 2>&1");
      if (!wait_until(s, *tab,
                      "return document.getElementById('u').value === " +
                          kes::platform::js_string(user) + ";"))
        ADD_FAILURE() << "the user name did not arrive as typed: "
                      << answered_text(eval(s, *tab, "return document.getElementById('u').value;"));
      run_capture(d->xdo() + "key Tab 2>&1");
      d->type(pw);
    };
    type_login("bob", "pw-B");
    std::string popup = find_window("保存密码");
    seen["popup"] = popup.empty() ? "none" : "shown";
    if (popup.empty()) return;
    popup = popup.substr(0, popup.find('\n'));
    auto label = wait_for_window_labelled(s, "popup-password-");
    note("asks",
         wait_until(s, label,
                    "const h = document.querySelector('.save-popup-heading');"
                    " return !!h && [h.textContent,"
                    " document.getElementById('save-popup-username').textContent].join(' ');"));
    run_capture(d->xdo() + "windowfocus --sync " + popup + " key Escape 2>&1");
    seen["escaped"] = window_gone(display_, "保存密码") ? "gone" : "still there";

    // Typed again and saved: the next visit fills it.
    type_login("bob", "pw-B");
    if (find_window("保存密码").empty()) return ADD_FAILURE() << "no second popup";
    label = wait_for_window_labelled(s, "popup-password-");
    if (auto r = click(s, label, "#save-popup-save"); !r) return ADD_FAILURE() << r.error();
    seen["saved"] = window_gone(display_, "保存密码") ? "closed" : "still there";
    go_to(b + "/login.html");
    note("refilled", wait_until(s, *tab,
                                "const u = document.getElementById('u'),"
                                " p = document.getElementById('p');"
                                " return location.pathname === '/login.html' && !!u &&"
                                " u.value !== '' && u.value + ' ' + p.value;"));
  });
  kes::page_load::set_page_load_hooks(installed);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["refused"], "\"密码库建表失败（密钥不符或文件损坏）: file is not a database\"");
  EXPECT_EQ(seen["unlocked"], "true");
  EXPECT_EQ(seen["filled"], "\"alice s3cret-A\"");
  EXPECT_EQ(seen["popup"], "shown");
  EXPECT_EQ(seen["asks"], "\"保存密码？ bob\"");
  EXPECT_EQ(seen["escaped"], "gone");
  EXPECT_EQ(seen["saved"], "closed");
  EXPECT_EQ(seen["refilled"], "\"bob pw-B\"");
  stop(first_server);
  stop(second_server);
}

// Every tool window and popup of the program goes on the screen with its page drawn: opened as a
// user opens it (its key, its menu item, its button), the first capture of the screen in which
// the window stands already shows content, never an empty rectangle of one colour.
TEST_F(GuiTest, ToolWindowsAndPopupsAppearWithTheirPageAlreadyDrawn) {
  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string made = run_capture(
      "printf '%s\\n' 'vault_setup {\"password\":\"master-1\"}' | HOME='" + home_.string() +
      "' XDG_DATA_HOME='" + (home_ / ".local/share").string() + "' " + invoke + " --script - 2>&1");
  ASSERT_EQ(made, "null\n");
  struct Row {
    std::string label;   // the window's label, or its beginning
    std::string keys;    // typed into the browser window (menus: F10, arrows, Return)
    std::string button;  // or clicked in its chrome
  };
  const std::vector<Row> rows = {
      {"app-memo", "ctrl+alt+m", ""},
      {"app-settings", "ctrl+comma", ""},
      {"app-report-bug", "F10 Left Up Up Return", ""},
      {"app-huddle", "F10 Left Left Up Up Up Return", ""},
      {"app-ruler", "F10 Left Left Up Up Return", ""},
      {"app-note", "", "#fb-note"},
      {"popup-downloads-", "", "#nav-downloads"},
      {"popup-vault-unlock-", "", "#fb-vault"},
  };
  // How much of a capture differs from a colour, and from another capture of the same place.
  auto share_unlike = [](const Picture& p, const std::function<bool(int, int)>& unlike) {
    std::size_t n = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) n += unlike(x, y);
    return double(n) / double(std::max(1, p.width * p.height));
  };
  std::map<std::string, std::string> first_seen;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    for (const auto& row : rows) {
      auto screen = s.capture_screen({0, 0, 1280, 1024});
      if (!screen) return ADD_FAILURE() << screen.error();
      const Picture before = picture_of(screen->width, screen->height, screen->rgba);
      // Opened on a thread of its own: the screen is watched from the moment the key goes.
      std::thread opener([&] {
        if (!row.keys.empty())
          run_capture(d->xdo() + "windowfocus --sync " + d->xid + " key --delay 150 " + row.keys +
                      " 2>&1");
        else if (auto e = click_drawn(s, *d, row.button); !e.empty())
          ADD_FAILURE() << row.label << ": " << e;
      });
      std::string& seen = first_seen[row.label];
      seen = "never on the screen";
      std::string label;
      const auto end = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < end) {
        if (label.empty()) label = window_labelled(s, row.label).value_or("");
        if (label.empty()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        auto g = s.window_geometry(label);
        if (!g || !g->visible) continue;
        const int x0 = std::max(0, int(g->inner_position.x));
        const int y0 = std::max(0, int(g->inner_position.y));
        const int w = std::min(int(g->inner_size.width), before.width - x0);
        const int h = std::min(int(g->inner_size.height), before.height - y0);
        if (w <= 0 || h <= 0) continue;
        auto shot = s.capture_screen({double(x0), double(y0), double(w), double(h)});
        if (!shot) continue;
        const Picture p = picture_of(shot->width, shot->height, shot->rgba);
        // Not there yet while the place still shows what it showed before the key.
        if (share_unlike(p, [&](int x, int y) {
              return !is_colour(p.at(x, y), before.at(x0 + x, y0 + y));
            }) < 0.001)
          continue;
        // The colour most of it has: an empty window is that colour everywhere.
        std::map<std::array<int, 3>, int> counts;
        for (int y = 0; y < p.height; y += 4)
          for (int x = 0; x < p.width; x += 4) ++counts[p.at(x, y)];
        const auto most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                          })->first;
        const double drawn =
            share_unlike(p, [&](int x, int y) { return !is_colour(p.at(x, y), most); });
        seen = drawn > 0.002 ? "drawn" : "empty";
        break;
      }
      opener.join();
      if (!label.empty()) {
        (void)s.destroy_window(label);
        if (!wait_for_no_window_labelled(s, label)) return ADD_FAILURE() << label << " stayed";
      }
    }
  });
  EXPECT_EQ(code, 0);
  for (const auto& row : rows) EXPECT_EQ(first_seen[row.label], "drawn") << row.label;
}

// A window of the program's pages that opens while a spare page stands ready takes that page
// over: the page then holds the window's labels, its calls are checked as the window's (what the
// window may not call stays refused), and a reload of it starts as the window's page again.
TEST_F(GuiTest, AWindowTakesTheSparePageOverUnderItsOwnLabels) {
  std::string taken, refused, allowed, reloaded;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    // The spare is made once a window of ours is on the screen; a memo opened before it is made
    // loads its page afresh, and the next one finds it.
    for (int attempt = 0; attempt < 10 && taken != "[\"app-memo\",\"app-memo\",true]"; ++attempt) {
      run_capture(d->xdo() + "windowfocus --sync " + d->xid + " key ctrl+alt+m 2>&1");
      auto r = wait_until(s, "app-memo",
                          "return document.getElementById('memo-name') && "
                          "[__KES__.label, __KES__.webview, __KES__.spare === false];");
      taken = r ? *r : r.error();
      if (taken == "[\"app-memo\",\"app-memo\",true]") break;
      (void)s.destroy_window("app-memo");
      if (!wait_for_no_window_labelled(s, "app-memo")) return ADD_FAILURE() << "the memo stayed";
    }
    auto no = eval(s, "app-memo",
                   "return window.__kesBridge.post('set_settings', {}).then(() => 'allowed', "
                   "(e) => String(e));");
    refused = no ? *no : no.error();
    auto yes = eval(s, "app-memo",
                    "return window.__kesBridge.post('get_settings', {}).then("
                    "(v) => typeof v, (e) => String(e));");
    allowed = yes ? *yes : yes.error();
    (void)s.eval("app-memo", "location.reload();");
    auto again = wait_until(s, "app-memo",
                            "return document.getElementById('memo-name') && !('spare' in "
                            "__KES__) && __KES__.label;");
    reloaded = again ? *again : again.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(taken, "[\"app-memo\",\"app-memo\",true]");
  EXPECT_NE(refused.find("set_settings not allowed on window \\\"app-memo\\\""), std::string::npos)
      << refused;
  EXPECT_EQ(allowed, "\"object\"");
  EXPECT_EQ(reloaded, "\"app-memo\"");
}

// The quick memo's offer of the text left unsaved, at the window's own width: every button of
// the row keeps its text on one line, the notice gives way, and the name field shows the whole
// memo name.
TEST_F(WindowPlacesTest, TheMemoOffersUnsavedTextWithButtonsOnOneLine) {
  const fs::path month = home_ / ".local/share/com.kesoft.kes/1/memos/2026-12";
  std::string lines, name_whole;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string browser = browser_with_menu_bar_on_screen(s);
    if (browser.empty()) return;
    std::error_code ec;
    fs::create_directories(month, ec);
    std::ofstream(month / "memo_20261217_113000_with_a_rather_long_name.txt.~") << "left over";
    const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
    run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+alt+m 2>&1");
    if (find_window("随手记").empty()) return ADD_FAILURE() << "the memo window is not on screen";
    auto shown =
        wait_until(s, "app-memo",
                   "if (!document.getElementById('memo-unsaved-offer')) return null;"
                   "return [...document.querySelectorAll('.memo-actions .btn')].map((b) => {"
                   "  const r = document.createRange(); r.selectNodeContents(b);"
                   "  return b.textContent + ':' + r.getClientRects().length; }).join(' ');");
    lines = shown ? *shown : shown.error();
    auto name = eval(s, "app-memo",
                     "const n = document.getElementById('memo-name');"
                     "return n.value !== '' && n.scrollWidth <= n.clientWidth;");
    name_whole = name ? *name : name.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, "\"恢复:1 丢弃:1 打开:1 保存:1\"");
  EXPECT_EQ(name_whole, "true");
}

// The about box answers with the program's own button, and once it is closed nothing of it or
// of the 帮助 menu it came from stays drawn over the browser window.
TEST_F(GuiTest, TheAboutBoxHasItsOwnButtonAndLeavesNothingDrawn) {
  std::string labels, closed, seen;
  double same = 0;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    auto window = wait_for_browser_window(s);
    if (!window) return ADD_FAILURE() << "no browser window";
    // The new-tab page drawn on the screen, as the user meets it, before the menu opens.
    if (new_tab_window_ready(s, *window).empty()) return;
    auto before = settled_inner(s, *window);
    if (!before) return ADD_FAILURE() << "the browser window's page is not drawn on the screen";
    // 帮助 is left of 文件; 关于 Kestrova is its last item.
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + id +
                " key --delay 150 F10 Left Up Return 2>&1");
    auto box = wait_for_message_box(s, "关于 Kestrova");
    if (!box) return ADD_FAILURE() << "no about box";
    labels = button_labels(*box);
    closed = answer_message_box(s, display_, *box, "确定");
    seen = "no picture of the browser window after the box closed";
    (void)wait_for_screen(s, *window, [&](const Picture& p) {
      if (p.width != before->width || p.height != before->height) {
        seen = "the window is " + std::to_string(p.width) + "x" + std::to_string(p.height) +
               ", it was " + std::to_string(before->width) + "x" + std::to_string(before->height);
        return false;
      }
      std::size_t n = 0;
      for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) n += is_colour(p.at(x, y), before->at(x, y));
      same = double(n) / double(std::max(1, p.width * p.height));
      seen = "the same share " + std::to_string(same);
      return same > 0.995;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(labels, "确定");
  EXPECT_EQ(closed, "");
  EXPECT_GT(same, 0.995) << "the closed box or menu stays drawn: " << seen;
}

// Photos turned by EXIF orientations 1 to 8, as JPEG (APP1), WebP (an EXIF chunk) and PNG (an
// eXIf chunk): the viewer draws each upright, the editor opens it upright, and 保存 without an edit
// writes the upright pixels. The stored picture is 40 × 30, white with a red square at its stored
// top-left corner, which the EXIF definitions put at a known corner of the upright picture.
TEST_F(GuiTest, PhotosTurnedByEveryExifOrientationShowEditAndSaveUpright) {
  const fs::path maker = dir_ / "orient.py";
  std::ofstream(maker) << R"PY(
import os, struct, subprocess, sys, zlib
out = sys.argv[1]
def tiff(o):
    return b'MM\0\x2a\0\0\0\x08\0\x01' + struct.pack('>HHIHH', 0x0112, 3, 1, o, 0) + b'\0\0\0\0'
base = os.path.join(out, 'base')
subprocess.check_call(['convert', '-size', '40x30', 'xc:white', '-fill', 'red', '-draw',
                       'rectangle 0,0 9,9', base + '.png'])
subprocess.check_call(['convert', base + '.png', '-quality', '95', base + '.jpg'])
subprocess.check_call(['convert', base + '.png', '-define', 'webp:lossless=true', base + '.webp'])
for o in range(1, 9):
    jpg = open(base + '.jpg', 'rb').read()
    body = b'Exif\0\0' + tiff(o)
    open(os.path.join(out, 'o%d.jpg' % o), 'wb').write(jpg[:2] + b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body + jpg[2:])
    png = open(base + '.png', 'rb').read()
    data = tiff(o)
    chunk = struct.pack('>I', len(data)) + b'eXIf' + data + struct.pack('>I', zlib.crc32(b'eXIf' + data))
    open(os.path.join(out, 'o%d.png' % o), 'wb').write(png[:33] + chunk + png[33:])
    webp = open(base + '.webp', 'rb').read()
    assert webp[12:16] == b'VP8L'
    vp8x = b'VP8X' + struct.pack('<I', 10) + bytes([8, 0, 0, 0]) + (39).to_bytes(3, 'little') + (29).to_bytes(3, 'little')
    exif = b'EXIF' + struct.pack('<I', len(data)) + data + (b'\0' if len(data) % 2 else b'')
    body = b'WEBP' + vp8x + webp[12:] + exif
    open(os.path.join(out, 'o%d.webp' % o), 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
)PY";
  ASSERT_EQ(
      run_capture("python3 '" + maker.string() + "' '" + dir_.string() + "' 2>&1; printf %s $?"),
      "0");
  // Where the red square lands once upright, per orientation.
  const std::map<int, std::string> corner = {
      {1, "top-left"}, {2, "top-right"}, {3, "bottom-right"}, {4, "bottom-left"},
      {5, "top-left"}, {6, "top-right"}, {7, "bottom-right"}, {8, "bottom-left"}};
  // The corner of a w × h canvas or file whose pixel 3 in from each edge is red.
  const std::string corner_js =
      "const red = (x, y) => { const p = g.getImageData(x, y, 1, 1).data;"
      "  return p[0] > 200 && p[1] < 80 && p[2] < 80; };"
      "const w = c.width, h = c.height;"
      "const at = [[3, 3, 'top-left'], [w - 4, 3, 'top-right'], [w - 4, h - 4, 'bottom-right'],"
      "  [3, h - 4, 'bottom-left']].filter(([x, y]) => red(x, y)).map(a => a[2]);";
  std::map<std::string, std::string> seen;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    for (const char* format : {"jpg", "webp", "png"}) {
      for (int o = 1; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + "." + format;
        // Back from the editor window to the browser's address bar, as a user would.
        if (o != 1 || std::string_view(format) != "jpg") d->key("ctrl+l");
        if (auto r = d->address_focused(); !r) return ADD_FAILURE() << name << ": " << r.error();
        d->type((dir_ / name).string());
        // The viewer: the drawn box is portrait for 5 to 8 (turned a quarter), landscape else.
        auto shown = wait_until(s, d->window,
                                "const i = document.querySelector('#image-picture');"
                                "if (!i || i.alt !== '" +
                                    name +
                                    "' || !i.complete || !i.naturalWidth) return null;"
                                    "const r = i.getBoundingClientRect();"
                                    "return r.width > r.height ? 'landscape' : 'portrait';");
        seen[name + " viewer"] = shown ? *shown : shown.error();
        if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
        auto opened = wait_until(s, "app-image-editor",
                                 "const t = document.querySelector('.ctlbar-title');"
                                 "const c = document.querySelector('#editor-canvas');"
                                 "if (!t || t.textContent !== '" +
                                     name +
                                     "' || !c || c.hidden || !c.width) return null;"
                                     "const g = c.getContext('2d');" +
                                     corner_js + "return w + 'x' + h + ' ' + at.join(',');");
        seen[name + " editor"] = opened ? *opened : opened.error();
        if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
          return ADD_FAILURE() << r.error();
        auto saved = wait_until(s, "app-image-editor",
                                "const st = document.querySelector('#editor-status').textContent;"
                                "return st.includes('" +
                                    name +
                                    "') && (st.startsWith('已保存') || "
                                    "st.startsWith('保存失败')) ? st.slice(0, 3) : null;");
        seen[name + " saved"] = saved ? *saved : saved.error();
      }
    }
  });
  EXPECT_EQ(code, 0);
  for (const char* format : {"jpg", "webp", "png"}) {
    for (int o = 1; o <= 8; ++o) {
      const std::string name = "o" + std::to_string(o) + "." + format;
      SCOPED_TRACE(name);
      const bool turned = o >= 5;
      EXPECT_EQ(seen[name + " viewer"], turned ? "\"portrait\"" : "\"landscape\"");
      EXPECT_EQ(seen[name + " editor"],
                "\"" + std::string(turned ? "30x40 " : "40x30 ") + corner.at(o) + "\"");
      EXPECT_EQ(seen[name + " saved"], "\"已保存\"");
      // The saved file by its pixels alone: upright size, the square at its upright corner.
      const fs::path file = dir_ / name;
      const std::string size = run_capture("identify -format '%w %h' '" + file.string() + "'");
      EXPECT_EQ(size, turned ? "30 40" : "40 30");
      const int w = turned ? 30 : 40, h = turned ? 40 : 30;
      const std::map<std::string, std::pair<int, int>> at = {{"top-left", {3, 3}},
                                                             {"top-right", {w - 4, 3}},
                                                             {"bottom-right", {w - 4, h - 4}},
                                                             {"bottom-left", {3, h - 4}}};
      const auto [x, y] = at.at(corner.at(o));
      const std::string pixel =
          run_capture("convert '" + file.string() + "' -auto-orient -format '%[fx:p{" +
                      std::to_string(x) + "," + std::to_string(y) + "}.r > 0.8 && p{" +
                      std::to_string(x) + "," + std::to_string(y) + "}.g < 0.3]' info:");
      EXPECT_EQ(pixel, "1") << "no red at the " << corner.at(o) << " of the saved file";
    }
  }
}

// One-colour WebPs as Debian's tools write them open in the viewer and the editor and save: a
// large clear picture comes from img2webp and gif2webp as an animation of one 1 x 1 frame.
TEST_F(GuiTest, OneColourWebpsOfDebiansToolsShowEditAndSave) {
  struct Row {
    std::string name, make;
    int side;
    std::string pixel;  // the editor's centre pixel, r,g,b,a
  };
  const std::vector<Row> rows = {
      {"clear-img2webp.webp",
       "convert -size 2000x2000 xc:none png32:in.png && img2webp -lossless in.png -o", 2000,
       "0,0,0,0"},
      {"clear-gif2webp.webp", "convert -size 2000x2000 xc:none in.gif && gif2webp -quiet in.gif -o",
       2000, "0,0,0,0"},
      {"red-cwebp.webp", "convert -size 16x16 xc:red png32:in.png && cwebp -quiet -z 9 in.png -o",
       16, "255,0,0,255"},
  };
  for (const auto& row : rows)
    ASSERT_EQ(run_capture("cd '" + dir_.string() + "' && " + row.make + " '" + row.name +
                          "' >/dev/null 2>&1; printf %s $?"),
              "0")
        << row.make;
  std::map<std::string, std::string> seen;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    for (const auto& row : rows) {
      if (&row != &rows.front()) d->key("ctrl+l");
      if (auto r = d->address_focused(); !r) return ADD_FAILURE() << row.name << ": " << r.error();
      d->type((dir_ / row.name).string());
      auto shown = wait_until(s, d->window,
                              "const i = document.querySelector('#image-picture');"
                              "if (i && i.alt === '" +
                                  row.name +
                                  "' && i.complete && !i.naturalWidth)"
                                  "  return 'not drawn';"
                                  "return i && i.alt === '" +
                                  row.name +
                                  "' && i.complete ?"
                                  "  i.naturalWidth + 'x' + i.naturalHeight : null;");
      seen[row.name + " viewer"] = shown ? *shown : shown.error();
      if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
      auto opened =
          wait_until(s, "app-image-editor",
                     "const t = document.querySelector('.ctlbar-title');"
                     "const c = document.querySelector('#editor-canvas');"
                     "const st = document.querySelector('#editor-status');"
                     "if (st && st.textContent.includes('失败')) return st.textContent;"
                     "if (!t || t.textContent !== '" +
                         row.name +
                         "' || !c || c.hidden || !c.width) return null;"
                         "const p = c.getContext('2d').getImageData(c.width >> 1,"
                         "  c.height >> 1, 1, 1).data;"
                         "return c.width + 'x' + c.height + ' ' + Array.from(p).join(',');");
      seen[row.name + " editor"] = opened ? *opened : opened.error();
      if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
        return ADD_FAILURE() << r.error();
      auto saved = wait_until(s, "app-image-editor",
                              "const st = document.querySelector('#editor-status').textContent;"
                              "return st.includes('" +
                                  row.name +
                                  "') && (st.startsWith('已保存') || "
                                  "st.startsWith('保存失败')) ? st.slice(0, 3) : null;");
      seen[row.name + " saved"] = saved ? *saved : saved.error();
    }
  });
  EXPECT_EQ(code, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string size = std::to_string(row.side) + "x" + std::to_string(row.side);
    EXPECT_EQ(seen[row.name + " viewer"], "\"" + size + "\"");
    EXPECT_EQ(seen[row.name + " editor"], "\"" + size + " " + row.pixel + "\"");
    EXPECT_EQ(seen[row.name + " saved"], "\"已保存\"");
  }
}

// The Markdown reader shows a picture beside the file, and the alt text of one that is missing.
TEST_F(GuiTest, TheMarkdownReaderShowsPicturesBesideTheFileAndAltTextForMissingOnes) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs / "shots");
  run_capture("convert -size 24x12 xc:blue '" + (docs / "shots" / "cat.png").string() + "'");
  std::ofstream(docs / "README.md") << "# 说明\n\n![截图](shots/cat.png)\n\n![不见了](gone.png)\n";
  std::string picture, missing;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s, display_, [&](const std::string& n) { return find_window(n); });
    if (!d) return ADD_FAILURE() << "no window named 新标签页 - Kestrova";
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type((docs / "README.md").string());
    auto shown = wait_until(s, d->window,
                            "const i = document.querySelector('#text-body img.md-picture');"
                            "return i && i.complete && i.naturalWidth ?"
                            "  i.alt + ' ' + i.naturalWidth + 'x' + i.naturalHeight : null;");
    picture = shown ? *shown : shown.error();
    auto gone = wait_until(s, d->window,
                           "const m = document.querySelector('#text-body .md-picture-missing');"
                           "return m ? m.textContent : null;");
    missing = gone ? *gone : gone.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(picture, "\"截图 24x12\"");
  EXPECT_EQ(missing, "\"不见了\"");
}
