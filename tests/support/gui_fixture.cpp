/*
 * Drives the program's windows from a test and starts and ends the processes a test needs. Page
 * scripts go through eval, which wraps a body, hands it to the shell and waits for its JSON text;
 * wait_until repeats eval until the page gives a usable value, and the click and box helpers build
 * on that. Keyboard and mouse input goes through run_capture instead, which runs xdotool on the
 * test's display. A child from spawn has to go to stop or wait_exit, which reap it and reset its
 * pid. The step text behind step_mutex is shared, so another thread can tell where a run stands.
 */
#include "gui_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>

#include "child_process.h"
#include "util/png.h"

// POSIX leaves this declaration to the program. A null pointer ends the array.
extern char** environ;

namespace kes::test::gui {

const fs::path kProgram = fs::path(KES_BINARY_DIR) / "kestrova";

namespace {

// What the driver of a run is doing, for the report of a run that hangs.
std::mutex step_mutex;
// Guarded by step_mutex: the driver's thread writes it while the RunWatch thread may read it.
std::string step_text = "starting";

}  // namespace

// An inherited entry is dropped when an override has the same name, so the child does not see two
// values for it: with the override HOME=/tmp/x, an inherited HOME=/root is skipped and HOME=/tmp/x
// is added at the end.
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

// Returns without waiting for the child. The pid is not checked here; wait_exit and stop take one
// of zero or less as a child that never started.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& log, const fs::path& input) {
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

// A child ended by a signal is reported as a shell does it, 128 plus the signal's number: SIGTERM,
// 15, gives 143.
std::optional<int> wait_exit(Child& c, std::chrono::milliseconds limit) {
  // Must come before the calls below: with a pid of -1, kill(-c.pid) would signal process 1's
  // group and waitpid would reap any child of this process.
  if (c.pid <= 0) return std::nullopt;
  int status = 0;
  if (poll_until([&] { return waitpid(c.pid, &status, WNOHANG) == c.pid; }, limit)) {
    // Helpers still running in its group would go on writing into the test's folder.
    kill(-c.pid, SIGKILL);
    // The child is reaped, so its number may be given to another process; forgetting it keeps a
    // later stop from signalling that one.
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // SIGKILL cannot be caught, so the blocking waitpid that follows ends once the kernel has let
  // the child go.
  kill(-c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
  return std::nullopt;
}

// Finds the children through /proc, reading each process's parent from its stat line. Only direct
// children match; a grandchild names another process as its parent.
void end_children_but(pid_t keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; the rest of /proc is passed over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, which then yields no line.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the
    // last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    // For "42 (a) b) S 7 ..." the scan starts after the second parenthesis and reads the state S
    // and the parent 7.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent != getpid() || pid == keep) continue;
    kill(pid, SIGKILL);
    // Reaps the killed child, which would otherwise stay in the process table as a zombie.
    waitpid(pid, nullptr, 0);
  }
}

// SIGTERM goes to the child alone, so that it can end in order; wait_exit then kills whatever is
// left of its group. A second call does nothing, since the pid is -1 by then.
void stop(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  // A bound, not a wait: the program dies at once, but on a loaded machine a child caught inside
  // a long disk write (a database sync) takes the signal only when that write returns.
  if (!wait_exit(c, 20s)) ADD_FAILURE() << "child did not stop";
}

void note_step(std::string text) {
  // 297 bytes and the three dots make 300 at most.
  if (text.size() > 300) text = text.substr(0, 297) + "...";
  std::lock_guard lock(step_mutex);
  step_text = std::move(text);
}

std::string last_step() {
  std::lock_guard lock(step_mutex);
  return step_text;
}

// The command becomes one single-quoted argument of an inner sh, so the time limit covers a whole
// pipeline and not just its first program. The exit status is dropped: callers judge by the
// output, and error output is part of it only where the command redirects it.
std::string run_capture(const std::string& command) {
  note_step("running " + command);
  std::string quoted;
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes it'\''s.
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

// A file that cannot be opened and an empty one both give an empty string.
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

std::string script_name(const std::string& body) {
  // Without a line break find gives npos, and substr then takes the whole body.
  std::string text = body.substr(0, body.find('\n'));
  if (text.size() > 120) text = text.substr(0, 117) + "...";
  return "`" + text + "`";
}

// The line break after the body matters: a body that ends in a // comment would otherwise swallow
// the closing brace. An undefined result becomes 'null', because JSON.stringify would answer
// undefined instead of a text.
std::string page_json_wrapper(const std::string& body) {
  // The load event does not fire again for a page that has already loaded, so it is awaited only
  // before that.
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

// The answer is JSON text, so a string keeps its quotes: a page value of 5 comes back as 5, a page
// value of ok as "ok". Use answered_text to get the bare string.
kes::Result<std::string> eval(kes::platform::Shell& s, const std::string& label,
                              const std::string& body, std::chrono::milliseconds limit) {
  const std::string where = "evaluating " + script_name(body) + " in " + label + ": ";
  note_step(where.substr(0, where.size() - 2));
  // One deadline covers both waits: with a limit of 10 s and a web view that appears after 4 s, 6
  // s remain for the answer.
  auto end = std::chrono::steady_clock::now() + limit;
  if (!poll_until([&] { return s.has_webview(label); }, limit))
    return kes::fail(where + "no such web view");
  // Shared with the callback, which may still run after this function has timed out and returned;
  // a promise on the stack would be gone by then.
  auto promise = std::make_shared<std::promise<kes::Result<std::string>>>();
  auto future = promise->get_future();
  s.eval_async(label, page_json_wrapper(body),
               [promise](kes::Result<std::string> r) { promise->set_value(std::move(r)); });
  if (future.wait_until(end) != std::future_status::ready) return kes::fail(where + "no answer");
  auto answer = future.get();
  if (!answer) return kes::fail(where + answer.error());
  // The script returned a string holding JSON and the shell delivers that string JSON-encoded once
  // more, so this parse takes off the outer layer only.
  auto text = kes::json::parse(*answer);
  if (!text || !text->is_string()) return kes::fail(where + "not a JSON text: " + *answer);
  return text->as_string();
}

// An evaluation that fails counts as "not yet", and its message is kept for the final error.
// Values such as 0 or an empty string do end the wait.
kes::Result<std::string> wait_until(kes::platform::Shell& s, const std::string& label,
                                    const std::string& body, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last = "no answer";
  const bool answered = poll_until(
      [&] {
        // The time left bounds the attempt too: 40 s left gives it 10 s, 3 s left gives it 3 s,
        // and a deadline already passed gives it 1 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // One attempt is bounded on its own: an evaluation that starts in a page which is being
        // replaced never answers, and the next attempt runs in the new page.
        auto r = eval(s, label, body, std::clamp(left, 1ms, std::chrono::milliseconds(10s)));
        last = r ? *r : r.error();
        return r && *r != "null" && *r != "false";
      },
      limit);
  if (answered) return last;
  return kes::fail("gave up waiting in " + label + " for " + script_name(body) + ": " + last);
}

kes::Result<void> click(kes::platform::Shell& s, const std::string& label,
                        const std::string& selector) {
  const std::string find = "document.querySelector(" + kes::platform::js_string(selector) + ")";
  auto r = wait_until(s, label, "const e = " + find + "; return !!e && !e.disabled;");
  if (!r) return kes::fail(r.error());
  // The element is looked up again because the page may have replaced it since the wait. The
  // braces keep `e` local to this script, so a second click can declare it again.
  return s.eval(label, "{ const e = " + find + "; if (e) e.click(); }");
}

std::optional<std::string> window_labelled(kes::platform::Shell& s, std::string_view prefix) {
  for (const auto& label : s.window_labels())
    if (label.starts_with(prefix)) return label;
  return std::nullopt;
}

std::optional<std::string> browser_window(kes::platform::Shell& s) {
  return window_labelled(s, "win-");
}

// Answers an empty string when the time runs out, and adds no failure.
std::string wait_for_window_labelled(kes::platform::Shell& s, std::string_view prefix) {
  std::optional<std::string> found;
  poll_until([&] { return (found = window_labelled(s, prefix)).has_value(); }, 30s);
  return found.value_or("");
}

std::optional<std::string> wait_for_browser_window(kes::platform::Shell& s) {
  std::optional<std::string> found;
  poll_until([&] { return (found = browser_window(s)).has_value(); }, 90s);
  return found;
}

std::optional<std::string> opened_browser_window(kes::platform::Shell& s) {
  auto found = wait_for_browser_window(s);
  if (!found) ADD_FAILURE() << "no browser window opened";
  return found;
}

std::string GuiTest::browser_with_menu_bar_on_screen(kes::platform::Shell& s) {
  auto win = opened_browser_window(s);
  if (!win) return {};
  poll_until([&] { return !kes::platform::menu_bar_labels(s, *win).empty(); }, 30s);
  return new_tab_window_on_screen();
}

// True means that the keys were sent, not that an item was chosen. `arrows` goes into the command
// unquoted, so it can hold several key names, such as "Right Down".
bool GuiTest::pick_from_menu_bar(kes::platform::Shell& s, const std::string& xid,
                                 const std::string& arrows) {
  auto win = opened_browser_window(s);
  if (!win) return false;
  if (new_tab_window_ready(s, *win).empty()) return false;
  // Under Xvfb the first key sent after a window change is sometimes lost; a lone Shift costs
  // nothing.
  run_capture("DISPLAY=" + display_ + " timeout 20 xdotool windowfocus --sync " + xid +
              " key shift key --delay 150 F10 " + arrows + " Return 2>&1");
  return true;
}

std::optional<GuiTest::FirstTab> GuiTest::browser_with_first_tab(kes::platform::Shell& s) {
  auto window = opened_browser_window(s);
  if (!window) return std::nullopt;
  // Comes before the tab's id is read, since it waits for the window to have an active tab.
  const std::string xid = wait_for_first_tab(*window);
  auto tab = kes::app::active_tab_id(kes::app::app_state(), *window);
  if (!tab) {
    ADD_FAILURE() << "the browser window " << *window << " opened no first tab";
    return std::nullopt;
  }
  if (xid.empty()) {
    ADD_FAILURE() << "the browser window " << *window << " is not on screen as 新标签页 - Kestrova";
    return std::nullopt;
  }
  return FirstTab{*window, *tab, xid};
}

// The driver keeps a reference to the shell, so it must not outlive the run.
std::optional<KeyDriver> GuiTest::key_driver(kes::platform::Shell& s) {
  auto first = browser_with_first_tab(s);
  if (!first) return std::nullopt;
  return KeyDriver{s, display_, first->window, first->xid};
}

std::optional<KeyDriver> GuiTest::key_driver_at_address(kes::platform::Shell& s) {
  auto d = key_driver(s);
  if (!d) return std::nullopt;
  if (auto focused = d->address_focused(); !focused) {
    ADD_FAILURE() << focused.error();
    return std::nullopt;
  }
  return d;
}

int GuiTest::run_shell(const std::function<kes::Result<void>(kes::platform::Shell&)>& start,
                       const std::function<void(kes::platform::Shell&)>& drive) {
  // Has to precede making the shell: GTK takes the display from the environment when it starts.
  adopt_env();
  auto shell = kes::platform::make_gtk_shell({"com.kesoft.kes.test", "Kestrova"});
  if (!shell) {
    ADD_FAILURE() << shell.error();
    return -1;
  }
  kes::platform::Shell& s = **shell;
  std::thread driver;
  int code = s.run([&]() -> kes::Result<void> {
    // A failing `start` returns its error here, before the driver's thread exists, which is why
    // the join below asks joinable first.
    if (start) KES_TRY(start(s));
    driver = std::thread([&] {
      drive(s);
      s.exit(0);
    });
    return {};
  });
  // The thread uses `drive` and the shell by reference, so it must end before this function does;
  // destroying a joinable std::thread would also terminate the process.
  if (driver.joinable()) driver.join();
  return code;
}

std::optional<Picture> decode_png(const std::string& png) {
  auto pixels = kes::png::decode_rgba(png);
  if (!pixels) return std::nullopt;
  return picture_of(pixels->width, pixels->height, pixels->rgba);
}

std::optional<Picture> capture_inner(kes::platform::Shell& s, const std::string& window) {
  // Position and size are multiplied by the scale for the capture: at scale 2, an inner area of
  // 400 x 300 is captured as 800 x 600.
  auto g = s.window_geometry(window);
  if (!g) return std::nullopt;
  auto image = s.capture_screen(
      {g->inner_position.x * g->scale_factor, g->inner_position.y * g->scale_factor,
       g->inner_size.width * g->scale_factor, g->inner_size.height * g->scale_factor});
  if (!image) return std::nullopt;
  return picture_of(image->width, image->height, image->rgba);
}

// Each channel may differ by up to 8: for a wanted 255, 247 still matches and 246 does not.
bool is_colour(std::array<int, 3> px, std::array<int, 3> want) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(px[k] - want[k]) > 8) return false;
  return true;
}

bool wait_for_screen(kes::platform::Shell& s, const std::string& window,
                     const std::function<bool(const Picture&)>& check,
                     std::chrono::milliseconds limit) {
  // A capture that fails counts as a check that does not hold yet, so the polling goes on.
  return poll_until(
      [&] {
        note_step("watching the screen of " + window);
        auto p = capture_inner(s, window);
        return p && check(*p);
      },
      limit);
}

// Links are stretched over the whole page, so a click anywhere in the body of a page holding one
// link lands on it. `colour` is put into the style as it stands and may be any CSS colour.
std::string page(const std::string& colour, const std::string& body) {
  return "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:" + colour +
         "}a{display:block;width:100%;height:100%}</style></head><body>" + body + "</body></html>";
}

// The depth of 1 keeps the search to direct children of the root window. The ids come one to a
// line.
std::string top_level_windows(const std::string& display) {
  return run_capture("DISPLAY=" + display +
                     " xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null");
}

// A string loses its quotes, other values stay as JSON text, and an error gives its message, so a
// failed comparison in a test shows the reason.
std::string answered_text(const kes::Result<std::string>& r) {
  if (!r) return r.error();
  auto v = kes::json::parse(*r);
  return v && v->is_string() ? v->as_string() : *r;
}

// An element with no width or height, such as a hidden one, answers null, so the wait lasts until
// it is laid out. The box is relative to the page's viewport.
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

std::optional<double> chrome_inset(kes::platform::Shell& s, const std::string& window) {
  auto g = s.window_geometry(window);
  auto h = eval(s, window, "return innerHeight;");
  if (!g || !h) return std::nullopt;
  // With an inner height of 800 and a page 772 high, the inset is 28.
  return g->inner_size.height - std::stod(*h);
}

std::string click_in_page(kes::platform::Shell& s, const KeyDriver& d, const std::string& tab,
                          const std::string& selector) {
  // The middle comes back as one string, such as "50 20" with its JSON quotes, which is why the
  // scan below expects a leading quote.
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
  // Page and region offsets add up to a screen position, cut to whole pixels: a region at 10 and a
  // middle at 50.5 give 60.
  const int sx = int(bounds->x + x);
  const int sy = int(bounds->y + y);
  run_capture(d.xdo() + "mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
              " click 1 2>&1");
  return "";
}

}  // namespace kes::test::gui
