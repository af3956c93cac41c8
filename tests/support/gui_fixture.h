// The program under a real X server: each test starts its own Xvfb on a free display, so the
// tests run as root in CI with no display of their own. What every area of these tests shares:
// the fixture that runs the program in the test process, children, page and screen helpers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "json/json.h"
#include "lib/entry.h"
#include "lib/shell_commands.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "util/result.h"
#include "wait.h"
#include "xvfb.h"

namespace kes::test::gui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Beside the page's own wait_until below: waits on a condition of the test's.
using kes::test::poll_until;
using kes::test::wait_until;

// How long a wait may take before the run counts as broken. Waits end as soon as their condition
// holds; the bound is generous because a loaded machine runs software GL and web processes slowly.
inline constexpr std::chrono::milliseconds kPatience = 90s;

// The program the tests run: the build's own.
extern const fs::path kProgram;

struct Child {
  pid_t pid = -1;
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

// A box of the chrome page, in its own CSS pixels (scale 1 under Xvfb).
struct PageBox {
  double left = 0, top = 0, width = 0, height = 0;
};

// Environment for a child: ours with `overrides` (NAME=value) replacing or adding entries.
std::vector<std::string> child_env(const std::vector<std::string>& overrides);

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log = "/dev/null", const fs::path& input = {});

// The exit status, or nullopt when the child never started or did not end in time (it is killed
// then).
std::optional<int> wait_exit(Child& c, std::chrono::milliseconds limit);

// Ends this process's own children but `keep`: the engine's helper processes, which a shell run
// in this process leaves behind. One still writing its cache would otherwise build the test's
// folder again after the test removed it.
void end_children_but(pid_t keep);

void stop(Child& c);

void note_step(std::string text);

std::string last_step();

// Runs a shell command and answers what it wrote. Bounded: the command and whatever it started
// are killed after two minutes, so a tool that waits for something that never comes (a window
// that never takes the focus) fails its test instead of holding it.
std::string run_capture(const std::string& command);

// What a file holds, or what could be read of it. Read with stdio, which reports a failed read as
// a short one: a stream buffer throws when a /proc file's process ends while it is read.
std::string read_text(const fs::path& p);

// The script named in an error: its first line, shortened.
std::string script_name(const std::string& body);

// Runs `body` as an async function once the page has loaded and answers its value as JSON text.
// The text is made inside the page: a value that JSON cannot carry (a node, a function, a cycle)
// fails there with a reason, where the engine would only say "Unsupported result type".
std::string page_json_wrapper(const std::string& body);

// Evaluates `body` (an async function body) in a web view and waits for its JSON value. Waits
// for the web view to exist and its page to load; every error names the script.
kes::Result<std::string> eval(kes::platform::Shell& s, const std::string& label,
                              const std::string& body, std::chrono::milliseconds limit = kPatience);

// Polls until `body` answers something other than null or false; the last answer, or an error
// when the limit passed. A limit only bounds a broken run; it measures nothing.
kes::Result<std::string> wait_until(kes::platform::Shell& s, const std::string& label,
                                    const std::string& body,
                                    std::chrono::milliseconds limit = kPatience);

// Clicks the element once it exists and is enabled. The click is sent without waiting for its
// answer: a click that closes its own page (the wizard's "确定") takes the page, and whatever
// the engine had still to deliver from it, away.
kes::Result<void> click(kes::platform::Shell& s, const std::string& label,
                        const std::string& selector);

// The first window whose label begins with `prefix` ("win-" for browser windows).
std::optional<std::string> window_labelled(kes::platform::Shell& s, std::string_view prefix);

std::optional<std::string> browser_window(kes::platform::Shell& s);

// Until a window labelled `prefix`... opens (a popup the page asked for), for at most 30 s.
std::string wait_for_window_labelled(kes::platform::Shell& s, std::string_view prefix);

std::optional<std::string> wait_for_browser_window(kes::platform::Shell& s);

// The same, with a failure added when no browser window opens.
std::optional<std::string> opened_browser_window(kes::platform::Shell& s);

std::optional<Picture> decode_png(const std::string& png);

// The inner area of a window as the screen shows it now.
std::optional<Picture> capture_inner(kes::platform::Shell& s, const std::string& window);

bool is_colour(std::array<int, 3> px, std::array<int, 3> want);

// Polls the screen until `check` holds for a capture of the window's inner area.
bool wait_for_screen(kes::platform::Shell& s, const std::string& window,
                     const std::function<bool(const Picture&)>& check,
                     std::chrono::milliseconds limit = kPatience);

std::string page(const std::string& colour, const std::string& body = "");

std::string top_level_windows(const std::string& display);

// The text a page answered (wait_until answers JSON).
std::string answered_text(const kes::Result<std::string>& r);

std::optional<PageBox> page_box(kes::platform::Shell& s, const std::string& window,
                                const std::string& selector);

// How far the chrome page sits below the top of the window's inner area (the menu bar).
std::optional<double> chrome_inset(kes::platform::Shell& s, const std::string& window);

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
    std::string ids;
    kes::test::poll_until(
        [&] {
          ids = run_capture("DISPLAY=" + display_ + " xdotool search --onlyvisible --name '^" +
                            name + "$' 2>/dev/null");
          return !ids.empty();
        },
        limit);
    return ids;
  }

  // Waits for the window's start to end as a user sees it: its first tab open and the window
  // named after it. Answers the window's X id, or "" when that never happens. A tab made before
  // this point races the chrome page's own first tab.
  std::string wait_for_first_tab(const std::string& window) {
    // A tab is listed a moment before it is made the active one.
    kes::test::poll_until(
        [&] { return static_cast<bool>(kes::app::active_tab_id(kes::app::app_state(), window)); },
        kPatience);
    std::string ids = find_window("新标签页 - Kestrova");
    return ids.substr(0, ids.find('\n'));
  }

  // The first browser window once its start has ended as a user sees it (see
  // wait_for_first_tab).
  struct FirstTab {
    std::string window;  // the shell's label of the browser window
    std::string tab;     // the id of its first tab
    std::string xid;     // the X window, named after that tab
  };
  // nullopt, with a failure that says what never came, when the window or its first tab does not.
  std::optional<FirstTab> browser_with_first_tab(kes::platform::Shell& s);

  // A key driver on that window; nullopt, with a failure added, when it never starts.
  std::optional<KeyDriver> key_driver(kes::platform::Shell& s);
  // The same once the window's address field holds the keyboard, as a user finds it after a start.
  std::optional<KeyDriver> key_driver_at_address(kes::platform::Shell& s);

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

  // Picks an item of the browser window `xid`'s menu bar from the keyboard, as a user does:
  // F10, then `arrows`, then Return, once the new-tab page has put the keyboard into the address
  // field (keys sent earlier can land in a page still loading). False, with a failure added,
  // when the page never gets there.
  bool pick_from_menu_bar(kes::platform::Shell& s, const std::string& xid,
                          const std::string& arrows);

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
            if (kes::test::poll_until([&] { return returned.load(); }, 30s)) return;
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

  // Runs the GTK shell alone in this process, without the program, for a test of one page or
  // dialog: the shell takes the child's environment, `start` runs once the shell runs (the
  // windows a test makes), then `drive` on a thread of its own, and the run ends when `drive`
  // returns. The run's status, or -1 with a failure added when there is no shell.
  int run_shell(const std::function<kes::Result<void>(kes::platform::Shell&)>& start,
                const std::function<void(kes::platform::Shell&)>& drive);

  std::string screen_ = "1280x1024x24";
  // How long one driven run may take before the run counts as hung.
  std::chrono::milliseconds run_limit_ = std::chrono::minutes(8);
  fs::path dir_, home_;
  std::string display_;
  Child xvfb_;
};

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
  // Runs the shell alone with every call recorded and the tab of open_tab at `url`; `drive`
  // as run_shell drives it.
  int run_tab(const std::string& url, std::vector<kes::platform::InitScript> scripts,
              const std::function<void(kes::platform::Shell&)>& drive) {
    return run_shell(
        [&](kes::platform::Shell& s) {
          record_calls(s);
          return open_tab(s, url, std::move(scripts));
        },
        drive);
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
    kes::test::poll_until([&] { return calls(command).size() >= n; }, 20s);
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
    std::string found;
    kes::test::poll_until(
        [&] {
          for (const auto& id : browser_windows()) {
            if (std::find(known.begin(), known.end(), id) != known.end()) continue;
            auto at = x_position(id);
            if (at && at->x > -1000 && at->y > -1000) found = id;
          }
          return !found.empty();
        },
        30s);
    return found;
  }
  void new_window_key(const std::string& focus_id) {
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + focus_id +
                " key ctrl+shift+n 2>&1");
  }
};

// Clicks the element of a tab's page as a user does: the pointer moved onto its middle and the
// button pressed. Answers what went wrong, or "".
std::string click_in_page(kes::platform::Shell& s, const KeyDriver& d, const std::string& tab,
                          const std::string& selector);

}  // namespace kes::test::gui
