/*
 * Plays a desktop shell in memory: windows, web views, menus and dialogs are plain records that a
 * test can read back, drive and plan answers for. Operations mostly pass through fault(), which
 * logs the call and may return a planned error, and then change State under its one mutex. The
 * fire_ methods and call_from_world act as the page, the user or the window system; they copy a
 * stored callback under the mutex and run it after release. Work given to post() waits until run,
 * run_pending or call_and_wait drains the queue.
 */
#include "platform/headless/headless_shell.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include <algorithm>
#include <cmath>

#include "platform/page_scripts.h"
#include "platform/sandbox.h"
#include "util/guarded.h"
#include "util/lock_faults.h"
#include "util/png.h"

namespace kes::platform {

// The mutex is not recursive, so no method may call another locking method, or a stored callback,
// while holding it. Callbacks are therefore copied out under the lock and called afterwards. The
// maps use std::less<> so that a string_view label can be looked up without building a string.
struct HeadlessShell::State {
  mutable std::mutex mutex;
  // Signalled by post(), by exit() and by a reply that reaches call_and_wait, which is the one
  // that sleeps on it.
  std::condition_variable queue_cv;
  // The constructing thread counts as the main thread until run() hands the role to the thread
  // that calls it.
  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<Call> calls;
  std::vector<Event> events;
  std::map<std::string, Window, std::less<>> windows;
  std::map<std::string, WebView, std::less<>> webviews;
  std::vector<MenuItem> menu_bar;
  std::vector<MessageBox> boxes;
  std::vector<FileDialog> dialogs;
  std::vector<std::string> opened;
  std::map<std::string, std::pair<SchemeOptions, SchemeHandler>, std::less<>> schemes;
  // Work from post(), run in the order it was posted. Tasks are moved out one at a time, so a
  // running task can post more.
  std::deque<std::function<void()>> queue;
  // Planned error texts per operation name, used up from the front, one per call. A deque that has
  // run empty stays in the map, so readers must check both that the entry exists and that it holds
  // something.
  std::map<std::string, std::deque<std::string>, std::less<>> faults;
  // Answers planned ahead for message boxes and file dialogs, one taken per dialog shown. When
  // none is left, message_box falls back to an answer chosen by its buttons and file_dialog to an
  // empty result.
  std::deque<MessageAnswer> message_answers;
  std::deque<FileDialogResult> dialog_answers;
  // What eval_async answers per web view: a JSON text, or none for a page that never answers.
  std::map<std::string, std::optional<std::string>, std::less<>> eval_answers;
  // The order matters: window_monitor answers with the first entry whatever the window's position,
  // and capture_screen accepts an area that lies within one entry.
  std::vector<Monitor> monitors{{"headless-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
  std::vector<PoppedMenu> popped;
  std::vector<HeadlessShell::ClipboardEntry> clipboard;
  // While this is set, the clipboard methods still log their calls but pass the work on to it, and
  // the entries recorded in `clipboard` are neither read nor changed by them.
  std::unique_ptr<Clipboard> real_clipboard;
  CommandHandler command_handler;
  AccessCheck access_check;
  MenuHandler menu_handler;
  std::function<void(std::vector<std::string>, std::string)> second_start;
  // Empty while the loop still accepts work. Once it has a value, post() refuses new tasks.
  std::optional<int> exit_code;
  // Strict from the start; allow_calls_under_lock's reason once a caller turned it off.
  bool strict = true;
  std::string calls_under_lock_allowed_because;
  // One "operation label" text per shell call made off the main thread while a guarded lock was
  // held, collected while `strict` is on.
  std::vector<std::string> strict_faults;
  // The sandbox decision, made with the first web view inside a window (a tab's).
  std::string sandbox;
  // Replaces steady_clock for judging how old a user press is. An empty function means the real
  // clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(const Call&)> observer;
  std::function<void(const WindowSpec&)> window_observer;
  std::function<void(const FileDialog&)> dialog_observer;
  // The last real press of the user per web view, until an activation consumes it.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> presses;
  // Kept by label apart from the web views, so an entry can be set before its web view exists and
  // stays when the web view is destroyed.
  std::map<std::string, MainResource, std::less<>> main_resources;
  std::map<std::string, TrayIcon, std::less<>> trays;
  TrayHandler tray_handler;
  // A window without an entry uses the application's menu; an entry, even one with no items, is a
  // menu of the window's own.
  std::map<std::string, std::vector<MenuItem>, std::less<>> window_menus;
  std::vector<std::function<void(std::string_view)>> destroyed_observers;
  std::optional<Point> pointer;
  bool dark = false;
  bool composited = true;
};

namespace {
std::string not_found(std::string_view what, std::string_view label) {
  return std::string(what) + " not found: " + std::string(label);
}
}  // namespace

HeadlessShell::HeadlessShell() : s_(std::make_unique<State>()) {}
// The installed shell is a global pointer, so it is cleared when it points here; otherwise
// current_shell() would go on returning a destroyed object. Another shell installed in the
// meantime is left alone.
HeadlessShell::~HeadlessShell() {
  if (current_shell() == this) install_shell(nullptr);
}

// Entry step of the shell's operations: logs the call, checks that it is not made under a state
// lock, and returns a planned error if one waits for `op`. The call is logged even when it then
// fails. After fail_next("navigate", "a") and fail_next("navigate", "b"), the first navigate fails
// with "a", the second with "b" and the third goes through. It takes the mutex itself, so callers
// must not hold it yet.
Result<void> HeadlessShell::fault(std::string_view op, std::string_view label, std::string detail) {
  // Only threads other than the main one are held to the rule, so a main-thread call under a
  // guarded lock is not reported.
  bool off_main_under_lock = !on_main_thread() && guarded_locks_held() > 0;
  std::function<void(const Call&)> observer;
  Call call{std::string(op), std::string(label), std::move(detail)};
  std::optional<std::string> error;
  std::string strict_fault;
  {
    std::lock_guard lock(s_->mutex);
    if (s_->strict && off_main_under_lock) {
      strict_fault = std::string(op) + " " + std::string(label);
      // Kept in the list as well as reported below, so a test can read it later through
      // strict_faults().
      s_->strict_faults.push_back(strict_fault);
    }
    s_->calls.push_back(call);
    auto it = s_->faults.find(op);
    if (it != s_->faults.end() && !it->second.empty()) {
      // The text is moved out before the pop, which destroys the deque's front element.
      error = std::move(it->second.front());
      it->second.pop_front();
    }
    observer = s_->observer;
  }
  // Report and observer both run after the mutex is released, as either may lead back into the
  // shell. The observer hears of the call before the caller gets its result, also when that result
  // is a planned error.
  if (!strict_fault.empty()) report_lock_fault("shell called under a state lock: " + strict_fault);
  if (observer) observer(call);
  if (error) return fail(std::move(*error));
  return {};
}

// Replaces both observers at once; an empty function switches that one off. They are called
// without the mutex, after the window or dialog has been recorded, so they may use the shell.
void HeadlessShell::set_shown_observers(std::function<void(const WindowSpec&)> window,
                                        std::function<void(const FileDialog&)> dialog) {
  std::lock_guard lock(s_->mutex);
  s_->window_observer = std::move(window);
  s_->dialog_observer = std::move(dialog);
}

void HeadlessShell::set_call_observer(std::function<void(const Call&)> observer) {
  std::lock_guard lock(s_->mutex);
  s_->observer = std::move(observer);
}

// --- What happened ---------------------------------------------------------------------------

std::vector<HeadlessShell::Call> HeadlessShell::calls() const {
  std::lock_guard lock(s_->mutex);
  return s_->calls;
}
// Filters by exact operation name and keeps the order in which the calls were made.
std::vector<HeadlessShell::Call> HeadlessShell::calls_of(std::string_view op) const {
  std::lock_guard lock(s_->mutex);
  std::vector<Call> out;
  for (const auto& c : s_->calls)
    if (c.op == op) out.push_back(c);
  return out;
}
// Forgets calls and events only. Recorded message boxes, file dialogs, opened addresses, popped
// menus and planned faults stay.
void HeadlessShell::clear_calls() {
  std::lock_guard lock(s_->mutex);
  s_->calls.clear();
  s_->events.clear();
}
std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(s_->mutex);
  return s_->events;
}
// Hands out a copy, so the result shows the window as it was at this moment and does not follow
// later changes.
std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->windows.find(label);
  if (it == s_->windows.end()) return std::nullopt;
  return it->second;
}
std::optional<HeadlessShell::WebView> HeadlessShell::webview(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->webviews.find(label);
  if (it == s_->webviews.end()) return std::nullopt;
  return it->second;
}
std::vector<MenuItem> HeadlessShell::menu_bar() const {
  std::lock_guard lock(s_->mutex);
  return s_->menu_bar;
}
std::vector<MessageBox> HeadlessShell::message_boxes() const {
  std::lock_guard lock(s_->mutex);
  return s_->boxes;
}
std::vector<FileDialog> HeadlessShell::file_dialogs() const {
  std::lock_guard lock(s_->mutex);
  return s_->dialogs;
}
std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(s_->mutex);
  return s_->opened;
}
std::vector<std::string> HeadlessShell::registered_schemes() const {
  std::lock_guard lock(s_->mutex);
  std::vector<std::string> out;
  // The map is sorted, so the names come in alphabetical order and not in the order of
  // registration.
  for (const auto& [name, _] : s_->schemes) out.push_back(name);
  return out;
}
std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(s_->mutex);
  return s_->exit_code;
}

// --- Main thread -----------------------------------------------------------------------------

int HeadlessShell::run_pending() {
  // Runs tasks until the queue is empty and returns how many ran. Tasks posted by a running task
  // run in the same pass and are counted too: one task that posts two others gives 3. The exit
  // code is not looked at, so work queued before exit() still runs.
  int ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->queue.empty()) break;
      // Taken off the queue under the lock but run without it, since a task may well call post()
      // or another method that locks.
      task = std::move(s_->queue.front());
      s_->queue.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

std::size_t HeadlessShell::pending_count() const {
  std::lock_guard lock(s_->mutex);
  return s_->queue.size();
}

Result<void> HeadlessShell::post(std::function<void()> work) {
  // The posting itself is logged as a "post" call, and a fault planned for "post" keeps the work
  // out of the queue.
  KES_TRY(fault("post", ""));
  {
    std::lock_guard lock(s_->mutex);
    // After exit() the work is dropped and the caller gets an error, so a callback handed over
    // here never runs.
    if (s_->exit_code) return fail("the event loop has ended");
    s_->queue.push_back(std::move(work));
    // Woken under the lock: a waiter that sees the change may end the shell right after.
    s_->queue_cv.notify_all();
  }
  return {};
}

bool HeadlessShell::on_main_thread() const {
  return std::this_thread::get_id() == s_->main_thread;
}

int HeadlessShell::run(std::function<Result<void>()> setup) {
  {
    std::lock_guard lock(s_->mutex);
    // Set before `setup` runs, so that setup already sees itself on the main thread.
    s_->main_thread = std::this_thread::get_id();
  }
  if (setup) {
    auto r = setup();
    if (!r) {
      std::lock_guard lock(s_->mutex);
      // A failed setup ends the run with code 1, replacing a code that setup may have set through
      // exit(). Tasks it had already posted stay in the queue unrun.
      s_->calls.push_back({"setup_failed", "", r.error()});
      s_->exit_code = 1;
      return 1;
    }
  }
  // Does not wait for work from other threads: the loop ends as soon as a pass finds the queue
  // empty. With no exit() by then the result is 0.
  while (run_pending() > 0) {
    std::lock_guard lock(s_->mutex);
    if (s_->exit_code) break;
  }
  std::lock_guard lock(s_->mutex);
  return s_->exit_code.value_or(0);
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(s_->mutex);
    // Written to the log directly and not through fault(), so ending the loop cannot be made to
    // fail.
    s_->calls.push_back({"exit", "", std::to_string(code)});
    // The first code wins: exit(3) followed by exit(0) leaves 3, though both calls are logged.
    if (!s_->exit_code) s_->exit_code = code;
    // Woken under the lock: a test that sees the exit code may destroy the shell at once.
    s_->queue_cv.notify_all();
  }
}

// --- Driving ---------------------------------------------------------------------------------

void HeadlessShell::call_from_page(std::string_view webview_label, std::string_view command,
                                   std::string_view args_json, ReplyFn reply) {
  // An empty world name stands for the page's own scripts, just as eval() records its scripts
  // under an empty world.
  call_from_world(webview_label, "", command, args_json, std::move(reply));
}

void HeadlessShell::call_from_world(std::string_view webview_label, std::string_view world,
                                    std::string_view command, std::string_view args_json,
                                    ReplyFn reply) {
  // Plays a command sent by a page. The call is filled in under the mutex from the recorded web
  // view, then the access check decides, and only an allowed call reaches the command handler.
  // Both run unlocked, since commands commonly call back into the shell.
  BridgeCall call;
  call.world = std::string(world);
  call.command = std::string(command);
  // Handlers receive a JSON object even when the caller gave no arguments.
  call.args_json = args_json.empty() ? "{}" : std::string(args_json);
  call.webview_label = std::string(webview_label);
  CommandHandler handler;
  AccessCheck check;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it != s_->webviews.end()) {
      call.window_label = it->second.spec.window_label;
      call.page_url = it->second.url;
    } else {
      // A caller the test did not build: its label names its own window.
      call.window_label = std::string(webview_label);
      call.page_url = std::string(kAppOrigin) + "/index.html";
    }
    // Logged before the access check, so refused and unknown commands show up in calls() as well.
    s_->calls.push_back({"invoke", call.webview_label, call.command});
    handler = s_->command_handler;
    check = s_->access_check;
  }
  // Without an access check, every call goes straight to the handler.
  if (check) {
    auto allowed = check(call);
    if (!allowed) {
      reply(fail(std::move(allowed).error()));
      return;
    }
  }
  // Copied first because `call` is moved into the handler, and the name is still needed if the
  // handler turns it down.
  std::string name = call.command;
  // The handler gets a copy of `reply` and returns whether it knows the command. On false, the
  // reply is given here, so a handler must not answer and return false as well.
  if (!handler || !handler(std::move(call), reply)) {
    reply(fail("command " + name + " not found"));
  }
}

Result<std::string> HeadlessShell::call_and_wait(std::string_view webview_label,
                                                 std::string_view command,
                                                 std::string_view args_json, int timeout_ms,
                                                 std::string_view world) {
  // Holds the answer outside the stack frame. The reply function shares ownership, so an answer
  // that arrives after the timeout still has somewhere to go.
  struct Box {
    std::mutex m;
    std::optional<Result<std::string>> reply;
  };
  auto box = std::make_shared<Box>();
  // The callback keeps a bare `this`, so the shell must outlive any reply still on its way, even
  // one that comes after this method has given up.
  call_from_world(webview_label, world, command, args_json, [box, this](Result<std::string> r) {
    {
      std::lock_guard lock(box->m);
      // Only the first reply counts; later ones are dropped.
      if (!box->reply) box->reply = std::move(r);
    }
    {
      // Wakes the waiter below, which sleeps on the queue's condition.
      std::lock_guard lock(s_->mutex);
      s_->queue_cv.notify_all();
    }
  });
  // Each round drains the queue on the calling thread, looks for the reply and only then checks
  // the time. So a timeout of 0 still runs the pending work once and can succeed, and a slow task
  // can carry the wait past its deadline.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    run_pending();
    {
      std::lock_guard lock(box->m);
      if (box->reply) return std::move(*box->reply);
    }
    std::unique_lock lock(s_->mutex);
    if (std::chrono::steady_clock::now() >= deadline) return fail("no reply");
    // Sleeps until work is queued, but at most 5 ms. A reply from another thread may come without
    // queued work, and the short slice makes sure the loop soon looks into the box again.
    s_->queue_cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return !s_->queue.empty(); });
  }
}

// Changes only the recorded address: no load callback runs and no call is logged. An unknown label
// is ignored.
void HeadlessShell::set_page_url(std::string_view webview_label, std::string url) {
  std::lock_guard lock(s_->mutex);
  auto it = s_->webviews.find(webview_label);
  if (it != s_->webviews.end()) it->second.url = std::move(url);
}

void HeadlessShell::set_main_resource(std::string_view webview_label,
                                      std::optional<MainResource> resource) {
  // An empty `resource` removes the entry, after which main_resource() returns false for that
  // label.
  std::lock_guard lock(s_->mutex);
  if (resource)
    s_->main_resources.insert_or_assign(std::string(webview_label), std::move(*resource));
  else if (auto it = s_->main_resources.find(webview_label); it != s_->main_resources.end())
    s_->main_resources.erase(it);
}

void HeadlessShell::fire_load(std::string_view webview_label, LoadEvent event) {
  // Plays a load step of the page. The callback is copied under the lock and called without it, so
  // it may navigate or even destroy this very web view.
  std::function<void(const LoadEvent&)> cb;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it == s_->webviews.end()) return;
    // The recorded address moves only once a load is committed or finished, so the callback
    // already sees the new one through webview_url(). Earlier stages leave the old address in
    // place.
    if (event.stage == LoadStage::Committed || event.stage == LoadStage::Finished)
      it->second.url = event.url;
    cb = it->second.spec.callbacks.on_load;
  }
  if (cb) cb(event);
}

void HeadlessShell::fire_load_failed(std::string_view webview_label, LoadFailure failure) {
  std::function<void(const LoadFailure&)> cb;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it == s_->webviews.end()) return;
    cb = it->second.spec.callbacks.on_load_failed;
  }
  if (cb) cb(failure);
}

void HeadlessShell::fire_title(std::string_view webview_label, std::string_view title) {
  std::function<void(std::string_view)> cb;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it == s_->webviews.end()) return;
    cb = it->second.spec.callbacks.on_title;
  }
  if (cb) cb(title);
}

std::optional<NewWindowDecision> HeadlessShell::fire_new_window(std::string_view webview_label,
                                                                std::string_view url,
                                                                bool user_gesture) {
  // Gives no decision if the web view is unknown or has no callback, which lets a test tell
  // "nobody was asked" from a refusal.
  std::function<NewWindowDecision(std::string_view, bool)> cb;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it == s_->webviews.end()) return std::nullopt;
    cb = it->second.spec.callbacks.on_new_window;
  }
  if (!cb) return std::nullopt;
  return cb(url, user_gesture);
}

void HeadlessShell::fire_user_input(std::string_view webview_label) {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lock(s_->mutex);
    // The clock is supplied by the caller and may use the shell, so it is copied here and read
    // between the two locked sections.
    clock = s_->clock;
  }
  auto now = clock ? clock() : std::chrono::steady_clock::now();
  std::lock_guard lock(s_->mutex);
  s_->calls.push_back({"user_input", std::string(webview_label), ""});
  // A newer press replaces the older one, so there is at most one activation to take per web view.
  s_->presses[std::string(webview_label)] = now;
}

// The stand-in's probe works unless a test made the operation `sandbox_probe` fail, whose text
// then stands for what the sandbox tool said.
void HeadlessShell::decide_sandbox() {
  // Decides once: as soon as a decision text is stored, later calls change nothing. It locks the
  // mutex itself, so create_webview calls it before taking the lock.
  std::lock_guard lock(s_->mutex);
  if (!s_->sandbox.empty()) return;
  SandboxProbe probe;
  auto it = s_->faults.find("sandbox_probe");
  if (it != s_->faults.end() && !it->second.empty()) {
    // The planned text is read straight from `faults` and not through fault(), so the probe leaves
    // no entry in calls().
    probe = {SandboxProbeOutcome::Refused, std::move(it->second.front())};
    it->second.pop_front();
  }
  s_->sandbox = sandbox_decision(probe);
}

std::string HeadlessShell::sandbox_state() const {
  std::lock_guard lock(s_->mutex);
  return s_->sandbox;
}

bool HeadlessShell::take_user_activation(std::string_view label) {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lock(s_->mutex);
    clock = s_->clock;
  }
  // Logged before the press is looked up. A planned fault is used up here without changing the
  // answer.
  kes::ignore(fault("take_user_activation", label),
              "the call is recorded for tests; a planned fault has nothing to refuse here");
  auto now = clock ? clock() : std::chrono::steady_clock::now();
  std::lock_guard lock(s_->mutex);
  auto it = s_->presses.find(label);
  if (it == s_->presses.end()) return false;
  // A press counts for 5 seconds, the limit included: pressed at second 10, it is fresh at 15.0
  // and stale at 15.1.
  bool fresh = now - it->second <= std::chrono::seconds(5);
  // The press is erased whether fresh or stale, so one press allows one action at most and a
  // second call returns false until the user presses again.
  s_->presses.erase(it);
  return fresh;
}

void HeadlessShell::set_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(s_->mutex);
  s_->clock = std::move(now);
}

// Stops the check in fault() for the rest of this shell's life, as nothing turns it on again.
// Entries already in strict_faults() stay.
void HeadlessShell::allow_calls_under_lock(std::string_view reason) {
  std::lock_guard lock(s_->mutex);
  s_->strict = false;
  s_->calls_under_lock_allowed_because = std::string(reason);
}

std::vector<std::string> HeadlessShell::strict_faults() const {
  std::lock_guard lock(s_->mutex);
  return s_->strict_faults;
}

std::optional<DownloadDecision> HeadlessShell::fire_download(std::string_view webview_label,
                                                             DownloadRequest request) {
  // No value means that the web view is unknown or has no download callback; otherwise the
  // callback's decision is passed on.
  std::function<DownloadDecision(const DownloadRequest&)> cb;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it == s_->webviews.end()) return std::nullopt;
    cb = it->second.spec.callbacks.on_download;
  }
  if (!cb) return std::nullopt;
  return cb(request);
}

bool HeadlessShell::fire_download_progress(std::string_view webview_label,
                                           DownloadProgress progress) {
  // Returns whether a callback was there to be told, so a test notices when its progress reached
  // nobody.
  std::function<void(const DownloadProgress&)> cb;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it == s_->webviews.end()) return false;
    cb = it->second.spec.callbacks.on_download_progress;
  }
  if (!cb) return false;
  cb(progress);
  return true;
}

bool HeadlessShell::fire_download_finished(std::string_view webview_label,
                                           DownloadFinished finished) {
  std::function<void(const DownloadFinished&)> cb;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->webviews.find(webview_label);
    if (it == s_->webviews.end()) return false;
    cb = it->second.spec.callbacks.on_download_finished;
  }
  if (!cb) return false;
  cb(finished);
  return true;
}

void HeadlessShell::complete_download(std::uint64_t id, const std::filesystem::path& destination) {
  // Downloads have no state here. The id and the destination end up in the call log and nothing is
  // moved on disk.
  kes::ignore(fault("complete_download", std::to_string(id), destination.string()),
              "the call is recorded for tests; a planned fault has nothing to refuse here");
}

CloseResponse HeadlessShell::fire_window_event(WindowEvent event) {
  // Plays an event from the window system: updates the recorded focus, asks the window's handler
  // and carries out an agreed close. An unknown window gets the answer Close, and no handler is
  // called.
  WindowEventHandler handler;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->windows.find(event.label);
    if (it == s_->windows.end()) return CloseResponse::Close;
    handler = it->second.handler;
    // Stored before the handler runs, so a handler that asks for the geometry sees the new focus.
    if (event.kind == WindowEventKind::Focused) it->second.geometry.focused = true;
    if (event.kind == WindowEventKind::Unfocused) it->second.geometry.focused = false;
  }
  // A window without a handler agrees to be closed. The answer has an effect only for
  // CloseRequested; for other events it is merely returned. An agreed close goes through
  // destroy_window, so it is logged there and the handler then hears Destroyed too.
  CloseResponse response = handler ? handler(event) : CloseResponse::Close;
  if (event.kind == WindowEventKind::CloseRequested && response == CloseResponse::Close)
    kes::ignore(destroy_window(event.label), "a window already gone needs no destroying");
  return response;
}

void HeadlessShell::pick_menu(std::string_view id) {
  MenuHandler handler;
  {
    std::lock_guard lock(s_->mutex);
    // The id is not looked up in any menu, so a test can also pick items of popup menus or ids
    // that exist nowhere.
    s_->calls.push_back({"menu_event", "", std::string(id)});
    handler = s_->menu_handler;
  }
  if (handler) handler(id);
}

bool HeadlessShell::press_key(std::string_view window_label, const KeyChord& chord) {
  // Menu shortcuts come before the window's interceptor, and a chord that matches a menu item
  // never reaches it. The return value tells whether the key was used up.
  KeyInterceptor interceptor;
  std::string focused;
  // The id is copied because the found item lives inside `menu_bar`, which may be replaced as soon
  // as the lock is released.
  std::optional<std::string> menu_id;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->windows.find(window_label);
    if (it == s_->windows.end()) return false;
    if (it->second.spec.menu_bar)
      if (const MenuItem* item = menu_item_with_accelerator(s_->menu_bar, chord))
        menu_id = item->id;
    interceptor = it->second.key_interceptor;
    focused = it->second.focused_webview;
  }
  if (menu_id) {
    pick_menu(*menu_id);
    return true;
  }
  // The interceptor also learns which web view has the focus; the label is empty after the focused
  // web view was destroyed.
  return interceptor && interceptor(chord, focused);
}

void HeadlessShell::set_second_start_handler(
    std::function<void(std::vector<std::string>, std::string)> h) {
  std::lock_guard lock(s_->mutex);
  s_->second_start = std::move(h);
}

void HeadlessShell::fire_second_start(std::vector<std::string> args, std::string cwd) {
  std::function<void(std::vector<std::string>, std::string)> h;
  {
    std::lock_guard lock(s_->mutex);
    h = s_->second_start;
  }
  if (h) h(std::move(args), std::move(cwd));
}

void HeadlessShell::answer_message(MessageAnswer answer) {
  std::lock_guard lock(s_->mutex);
  // Used for one box each, in the order planned. The answer is not compared with the buttons of
  // the box that takes it.
  s_->message_answers.push_back(answer);
}
void HeadlessShell::answer_file_dialog(FileDialogResult result) {
  std::lock_guard lock(s_->mutex);
  s_->dialog_answers.push_back(std::move(result));
}
void HeadlessShell::set_pointer(Point physical) {
  std::lock_guard lock(s_->mutex);
  s_->pointer = physical;
}
void HeadlessShell::set_dark_theme(bool dark) {
  std::lock_guard lock(s_->mutex);
  s_->dark = dark;
}
std::optional<Point> HeadlessShell::pointer_position() const {
  std::lock_guard lock(s_->mutex);
  return s_->pointer;
}
bool HeadlessShell::prefers_dark_theme() const {
  std::lock_guard lock(s_->mutex);
  return s_->dark;
}
void HeadlessShell::set_composited(bool composited) {
  std::lock_guard lock(s_->mutex);
  s_->composited = composited;
}
bool HeadlessShell::screen_composited() const {
  std::lock_guard lock(s_->mutex);
  return s_->composited;
}
Result<void> HeadlessShell::set_window_backdrop(std::string_view label, RgbaImage picture,
                                                Point physical_origin) {
  // The detail logged reads like "640x480 at 11,20"; llround rounds halves away from zero, so an
  // origin of 10.5 is written as 11. The stored origin keeps its fraction.
  KES_TRY(fault("set_window_backdrop", label,
                std::to_string(picture.width) + "x" + std::to_string(picture.height) + " at " +
                    std::to_string(std::llround(physical_origin.x)) + "," +
                    std::to_string(std::llround(physical_origin.y))));
  std::lock_guard lock(s_->mutex);
  auto it = s_->windows.find(label);
  if (it == s_->windows.end()) return fail(not_found("window", label));
  it->second.backdrop = std::move(picture);
  it->second.backdrop_origin = physical_origin;
  return {};
}

std::vector<TrayIcon> HeadlessShell::tray_icons() const {
  std::lock_guard lock(s_->mutex);
  std::vector<TrayIcon> out;
  for (const auto& [_, icon] : s_->trays) out.push_back(icon);
  return out;
}
// The result says whether the icon exists, not whether a handler was told: with an icon but no
// handler it is still true.
bool HeadlessShell::fire_tray_click(std::string_view id, TrayClick click, int button) {
  TrayHandler handler;
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->trays.count(id)) return false;
    handler = s_->tray_handler;
  }
  if (handler) handler(id, click, button);
  return true;
}
Result<void> HeadlessShell::set_tray_icon(TrayIcon icon) {
  KES_TRY(fault("set_tray_icon", icon.id, icon.title));
  std::lock_guard lock(s_->mutex);
  // The key is copied before the icon, together with its own id, is moved into the map. Setting an
  // id that already exists replaces the whole icon.
  std::string id = icon.id;
  s_->trays.insert_or_assign(std::move(id), std::move(icon));
  return {};
}
Result<void> HeadlessShell::remove_tray_icon(std::string_view id) {
  KES_TRY(fault("remove_tray_icon", id));
  std::lock_guard lock(s_->mutex);
  auto it = s_->trays.find(id);
  if (it == s_->trays.end()) return fail(not_found("tray icon", id));
  s_->trays.erase(it);
  return {};
}
void HeadlessShell::set_tray_handler(TrayHandler handler) {
  std::lock_guard lock(s_->mutex);
  s_->tray_handler = std::move(handler);
}
Result<void> HeadlessShell::set_window_menu(std::string_view label,
                                            std::optional<std::vector<MenuItem>> items) {
  // The log tells the two cases apart: "own" for a menu of the window's own, "application" for
  // going back to the shared one.
  KES_TRY(fault("set_window_menu", label, items ? "own" : "application"));
  std::lock_guard lock(s_->mutex);
  if (!s_->windows.count(label)) return fail(not_found("window", label));
  if (items)
    s_->window_menus.insert_or_assign(std::string(label), std::move(*items));
  else
    s_->window_menus.erase(std::string(label));
  return {};
}
std::optional<std::vector<MenuItem>> HeadlessShell::window_menu(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->window_menus.find(label);
  // No value has two causes here, an unknown window or one that uses the application's menu.
  // has_window() tells them apart.
  if (it == s_->window_menus.end()) return std::nullopt;
  return it->second;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(s_->mutex);
  s_->monitors = std::move(monitors);
}
void HeadlessShell::set_scale_factor(std::string_view label, double scale) {
  std::lock_guard lock(s_->mutex);
  if (auto it = s_->windows.find(label); it != s_->windows.end())
    it->second.geometry.scale_factor = scale;
}
Result<void> HeadlessShell::set_geometry(std::string_view label, const WindowGeometry& geometry) {
  // Places the window as a test wants it, without a log entry or a planned fault. Title,
  // resizable, decorated and always-on-top set here do not show in window_geometry(), which takes
  // them from the window's spec.
  std::lock_guard lock(s_->mutex);
  auto it = s_->windows.find(label);
  if (it == s_->windows.end()) return fail(not_found("window", label));
  it->second.geometry = geometry;
  return {};
}
// Plans one failure for the next call that passes `op` to fault(). Repeated plans queue up. The
// name must match the logged one exactly: clipboard_read(), for instance, goes by
// "clipboard_read_target".
void HeadlessShell::fail_next(std::string_view op, std::string error) {
  std::lock_guard lock(s_->mutex);
  s_->faults[std::string(op)].push_back(std::move(error));
}

// --- Windows ---------------------------------------------------------------------------------

Result<void> HeadlessShell::create_window(WindowSpec spec) {
  // Checks the address and the label, builds the window and its own web view as local values, and
  // stores both under a single lock, so no other thread sees one without the other.
  KES_TRY(fault("create_window", spec.label, spec.url));
  // The engine shows nothing for an address without a scheme ("The URL can't be shown"); the
  // stand-in refuses it, so a window that would stay blank fails its test.
  if (!spec.url.empty() && spec.url.find(':') == std::string::npos)
    return fail("not an absolute address: " + spec.url);
  std::unique_lock lock(s_->mutex);
  // Windows and web views share one set of names, because a window's own web view carries the
  // window's label. A tab called "main" would therefore block a window called "main".
  if (s_->windows.count(spec.label) || s_->webviews.count(spec.label))
    return fail("a window with the label `" + spec.label + "` already exists");
  Window w;
  // No frame here: the outer rectangle is the inner one.
  w.geometry.inner_size = spec.inner_size;
  w.geometry.outer_size = spec.inner_size;
  if (spec.position) w.geometry.inner_position = w.geometry.outer_position = *spec.position;
  w.geometry.visible = spec.visible;
  // A window takes the focus only if it is shown, asks for it and can accept it. A hidden one
  // leaves the focus where it was.
  w.geometry.focused = spec.visible && spec.focused && spec.accepts_focus;
  // One window has the keyboard focus at a time.
  if (w.geometry.focused)
    for (auto& [_, other] : s_->windows) other.geometry.focused = false;
  // The window's own web view has the keyboard at first; focus_webview and focus_window change
  // this.
  w.focused_webview = spec.label;
  w.geometry.maximized = spec.maximized;
  w.geometry.fullscreen = spec.fullscreen;
  // The web view that fills the window. It has the same label as the window, which is how
  // destroy_webview recognises it and refuses to remove it alone.
  WebView v;
  v.spec.label = spec.label;
  v.spec.window_label = spec.label;
  v.spec.url = spec.url.empty() ? "about:blank" : spec.url;
  // The menu bar takes its height from the top of the web view. Limiting it to the window's height
  // gives a very low window a web view of height 0 and not a negative one.
  const double bar = spec.menu_bar ? std::min(kMenuBarHeight, spec.inner_size.height) : 0;
  v.spec.bounds = {0, bar, spec.inner_size.width, spec.inner_size.height - bar};
  for (const auto& script : spec.init_scripts)
    v.spec.init_scripts.push_back({ScriptFrames::Top, script});
  v.spec.callbacks = spec.callbacks;
  v.spec.transparent = spec.transparent;
  v.url = v.spec.url;
  // The bridge, dialog and opener scripts come first, so the window's own scripts can rely on
  // them.
  v.scripts = {bridge_script(spec.label, spec.label), dialog_script(), opener_script()};
  v.scripts.insert(v.scripts.end(), spec.init_scripts.begin(), spec.init_scripts.end());
  // `spec` is emptied here, so whatever is taken from it must be read above this line. The label
  // below comes from the moved copy.
  w.spec = std::move(spec);
  std::string label = w.spec.label;
  auto observer = s_->window_observer;
  // The observer runs after the lock is gone, when another thread may already have changed or
  // destroyed the window. It therefore gets a copy, made only when someone listens.
  std::optional<WindowSpec> made;
  if (observer) made = w.spec;
  s_->webviews.emplace(label, std::move(v));
  s_->windows.emplace(label, std::move(w));
  lock.unlock();
  if (observer) observer(*made);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  return s_->windows.count(label) > 0;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(s_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, _] : s_->windows) out.push_back(label);
  return out;
}

// Builds one window operation: log and planned fault first, then the lock, the lookup and `body`
// with `w` as the window. The first parameter must be called `label`, since the macro uses that
// name. A comma in `body` must stand inside round brackets, because braces and square brackets do
// not keep the preprocessor from splitting the argument there.
#define KES_HEADLESS_WINDOW_OP(op, params, detail_expr, body)             \
  Result<void> HeadlessShell::op params {                                 \
    KES_TRY(fault(#op, label, detail_expr));                              \
    std::lock_guard lock(s_->mutex);                                      \
    auto it = s_->windows.find(label);                                    \
    if (it == s_->windows.end()) return fail(not_found("window", label)); \
    [[maybe_unused]] Window& w = it->second;                              \
    body;                                                                 \
    return {};                                                            \
  }

// The bodies run with the mutex held and may return early: focus_window reports success but
// changes nothing for a window that accepts no focus. Position and size set the inner and outer
// values together, as there is no frame. The dragging operations only check the window and log the
// call.
KES_HEADLESS_WINDOW_OP(show_window, (std::string_view label), "", w.geometry.visible = true)
KES_HEADLESS_WINDOW_OP(hide_window, (std::string_view label), "", w.geometry.visible = false)
KES_HEADLESS_WINDOW_OP(focus_window, (std::string_view label), "", {
  if (!w.spec.accepts_focus) return {};
  for (auto& [_, other] : s_->windows) other.geometry.focused = false;
  w.geometry.focused = true;
  w.focused_webview = std::string(label);
})
KES_HEADLESS_WINDOW_OP(set_window_title, (std::string_view label, std::string_view title),
                       std::string(title), w.spec.title = std::string(title))
KES_HEADLESS_WINDOW_OP(set_window_position, (std::string_view label, Point p),
                       std::to_string(p.x) + "," + std::to_string(p.y),
                       w.geometry.inner_position = w.geometry.outer_position = p)
KES_HEADLESS_WINDOW_OP(set_window_size, (std::string_view label, Size size),
                       std::to_string(size.width) + "x" + std::to_string(size.height),
                       w.geometry.inner_size = w.geometry.outer_size = size)
KES_HEADLESS_WINDOW_OP(set_maximized, (std::string_view label, bool on), on ? "true" : "false",
                       w.geometry.maximized = on)
KES_HEADLESS_WINDOW_OP(set_minimized, (std::string_view label, bool on), on ? "true" : "false",
                       w.geometry.minimized = on)
KES_HEADLESS_WINDOW_OP(set_fullscreen, (std::string_view label, bool on), on ? "true" : "false",
                       w.geometry.fullscreen = on)
KES_HEADLESS_WINDOW_OP(set_always_on_top, (std::string_view label, bool on_top),
                       on_top ? "true" : "false", w.spec.always_on_top = on_top)
KES_HEADLESS_WINDOW_OP(set_ignore_mouse, (std::string_view label, bool ignore),
                       ignore ? "true" : "false", w.ignore_mouse = ignore)
KES_HEADLESS_WINDOW_OP(set_window_resizable, (std::string_view label, bool resizable),
                       resizable ? "true" : "false", w.spec.resizable = resizable)
KES_HEADLESS_WINDOW_OP(start_dragging, (std::string_view label), "", (void)w)
KES_HEADLESS_WINDOW_OP(start_resize_dragging, (std::string_view label, ResizeEdge edge),
                       std::to_string(static_cast<int>(edge)), (void)w)
KES_HEADLESS_WINDOW_OP(set_key_interceptor, (std::string_view label, KeyInterceptor i), "",
                       w.key_interceptor = std::move(i))
KES_HEADLESS_WINDOW_OP(set_window_event_handler, (std::string_view label, WindowEventHandler h), "",
                       w.handler = std::move(h))

#undef KES_HEADLESS_WINDOW_OP

Result<void> HeadlessShell::close_window(std::string_view label) {
  // Asks the window to close, as a click on its close button would. The result is a success even
  // when the handler keeps the window open, so callers that need to know must check has_window().
  KES_TRY(fault("close_window", label));
  if (!has_window(label)) return fail(not_found("window", label));
  WindowEvent event;
  event.kind = WindowEventKind::CloseRequested;
  event.label = std::string(label);
  fire_window_event(std::move(event));
  return {};
}

Result<void> HeadlessShell::destroy_window(std::string_view label) {
  // Order matters: the window and its web views leave the maps first, then its handler hears
  // Destroyed, then the general observers, and last its owned windows are destroyed in the same
  // way. Handler and observers thus find the window already gone.
  KES_TRY(fault("destroy_window", label));
  WindowEventHandler handler;
  std::vector<std::string> owned;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->windows.find(label);
    if (it == s_->windows.end()) return fail(not_found("window", label));
    // Moved out because the next line destroys the window record, and the handler has to be called
    // after that.
    handler = std::move(it->second.handler);
    s_->windows.erase(it);
    // The labels are collected now and destroyed later, because destroy_window takes the mutex
    // itself and would also change the map during the loop.
    for (const auto& [other, w] : s_->windows)
      if (w.spec.owner == label) owned.push_back(other);
    // Takes away the window's own web view and all tabs inside it. erase() returns the next
    // position, which keeps the loop valid.
    for (auto v = s_->webviews.begin(); v != s_->webviews.end();) {
      if (v->second.spec.window_label == label)
        v = s_->webviews.erase(v);
      else
        ++v;
    }
  }
  if (handler) {
    WindowEvent event;
    event.kind = WindowEventKind::Destroyed;
    event.label = std::string(label);
    handler(event);
  }
  std::vector<std::function<void(std::string_view)>> observers;
  {
    std::lock_guard lock(s_->mutex);
    s_->window_menus.erase(std::string(label));
    // Copied after the handler has run, so an observer that the handler adds is told about this
    // window too.
    observers = s_->destroyed_observers;
  }
  for (const auto& o : observers) o(label);
  // Owned windows go with their owner, as the window system destroys them.
  for (const auto& other : owned)
    kes::ignore(destroy_window(other), "a window already gone needs no destroying");
  return {};
}

// Observers add up and cannot be removed, so whatever they capture must live as long as the shell.
// They are called for owned windows as well.
void HeadlessShell::add_window_destroyed_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(s_->mutex);
  s_->destroyed_observers.push_back(std::move(observer));
}

Result<WindowGeometry> HeadlessShell::window_geometry(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  // A query records no call, but an injected fault still answers it.
  if (auto f = s_->faults.find("window_geometry"); f != s_->faults.end() && !f->second.empty()) {
    std::string error = std::move(f->second.front());
    f->second.pop_front();
    return fail(std::move(error));
  }
  auto it = s_->windows.find(label);
  if (it == s_->windows.end()) return fail(not_found("window", label));
  // Size, position and state come from the recorded geometry, while title and the three flags
  // below come from the spec, where set_window_title and its neighbours write them.
  WindowGeometry g = it->second.geometry;
  const WindowSpec& spec = it->second.spec;
  g.title = spec.title;
  g.resizable = spec.resizable;
  g.decorated = spec.decorations;
  g.always_on_top = spec.always_on_top;
  return g;
}

// --- Web views -------------------------------------------------------------------------------

Result<void> HeadlessShell::create_webview(WebViewSpec spec) {
  // Adds a further web view inside an existing window. The steps before the lock take the mutex
  // themselves.
  KES_TRY(fault("create_webview", spec.label, spec.url));
  decide_sandbox();
  std::lock_guard lock(s_->mutex);
  if (!s_->windows.count(spec.window_label)) return fail(not_found("window", spec.window_label));
  // A window's label is refused too, since that name already belongs to the window's own web view.
  if (s_->webviews.count(spec.label) || s_->windows.count(spec.label))
    return fail("a web view with the label `" + spec.label + "` already exists");
  WebView v;
  v.url = spec.url;
  v.zoom = spec.zoom;
  v.visible = spec.visible;
  // The same order as for a window: the built-in scripts first, then those of the spec. The bridge
  // script is given the labels of both the window and this web view.
  v.scripts = {bridge_script(spec.window_label, spec.label), dialog_script(), opener_script()};
  for (const auto& script : spec.init_scripts) v.scripts.push_back(script.source);
  v.spec = std::move(spec);
  // A copy, because the spec that holds the label is moved into the map in the same call.
  std::string label = v.spec.label;
  s_->webviews.emplace(std::move(label), std::move(v));
  return {};
}

bool HeadlessShell::has_webview(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  return s_->webviews.count(label) > 0;
}

std::optional<std::string> HeadlessShell::webview_window(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->webviews.find(label);
  if (it == s_->webviews.end()) return std::nullopt;
  return it->second.spec.window_label;
}

std::vector<std::string> HeadlessShell::webview_labels() const {
  std::lock_guard lock(s_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, _] : s_->webviews) out.push_back(label);
  return out;
}

Result<void> HeadlessShell::destroy_webview(std::string_view label) {
  KES_TRY(fault("destroy_webview", label));
  std::lock_guard lock(s_->mutex);
  auto it = s_->webviews.find(label);
  if (it == s_->webviews.end()) return fail(not_found("web view", label));
  // Refused because a window always keeps the web view it was made with; destroy_window removes
  // both.
  if (s_->windows.count(label)) return fail("a window's own web view goes with the window");
  // The keyboard focus goes with it, as in the toolkit.
  if (auto w = s_->windows.find(it->second.spec.window_label);
      w != s_->windows.end() && w->second.focused_webview == label)
    w->second.focused_webview.clear();
  // Must stay after the focus check, which still reads the window label from this entry.
  s_->webviews.erase(it);
  return {};
}

// The web view form of the window macro, with `v` as the web view and the same rules for `label`,
// for commas and for returning from `body`.
#define KES_HEADLESS_WEBVIEW_OP(op, params, detail_expr, body)               \
  Result<void> HeadlessShell::op params {                                    \
    KES_TRY(fault(#op, label, detail_expr));                                 \
    std::lock_guard lock(s_->mutex);                                         \
    auto it = s_->webviews.find(label);                                      \
    if (it == s_->webviews.end()) return fail(not_found("web view", label)); \
    [[maybe_unused]] WebView& v = it->second;                                \
    body;                                                                    \
    return {};                                                               \
  }

// Navigating sets the recorded address at once and runs no load callback; a test plays the load
// with fire_load. Reload, stop, back, forward and print are only logged. `evaluated` and
// `evaluated_worlds` belong together by index, so every script added needs a world beside it,
// empty for the page itself.
KES_HEADLESS_WEBVIEW_OP(navigate, (std::string_view label, std::string_view url), std::string(url),
                        v.url = std::string(url))
KES_HEADLESS_WEBVIEW_OP(reload, (std::string_view label, ReloadMode mode),
                        mode == ReloadMode::BypassCache ? "bypass-cache" : "normal", (void)mode)
KES_HEADLESS_WEBVIEW_OP(stop_loading, (std::string_view label), "", (void)0)
KES_HEADLESS_WEBVIEW_OP(go_back, (std::string_view label), "", (void)0)
KES_HEADLESS_WEBVIEW_OP(go_forward, (std::string_view label), "", (void)0)
KES_HEADLESS_WEBVIEW_OP(eval, (std::string_view label, std::string_view script),
                        std::string(script), {
                          v.evaluated.emplace_back(script);
                          v.evaluated_worlds.emplace_back();
                        })
KES_HEADLESS_WEBVIEW_OP(eval_in_world,
                        (std::string_view label, std::string_view world, std::string_view script),
                        std::string(script), {
                          v.evaluated.emplace_back(script);
                          v.evaluated_worlds.emplace_back(world);
                        })
KES_HEADLESS_WEBVIEW_OP(add_init_script, (std::string_view label, std::string_view script),
                        std::string(script), v.scripts.emplace_back(script))
KES_HEADLESS_WEBVIEW_OP(set_zoom, (std::string_view label, double factor), std::to_string(factor),
                        v.zoom = factor)
KES_HEADLESS_WEBVIEW_OP(set_muted, (std::string_view label, bool muted), muted ? "true" : "false",
                        v.muted = muted)
KES_HEADLESS_WEBVIEW_OP(show_webview, (std::string_view label), "", v.visible = true)
KES_HEADLESS_WEBVIEW_OP(hide_webview, (std::string_view label), "", v.visible = false)
KES_HEADLESS_WEBVIEW_OP(focus_webview, (std::string_view label), "", {
  if (auto w = s_->windows.find(v.spec.window_label); w != s_->windows.end())
    w->second.focused_webview = std::string(label);
})
KES_HEADLESS_WEBVIEW_OP(set_webview_bounds, (std::string_view label, Rect b),
                        std::to_string(b.x) + "," + std::to_string(b.y) + "," +
                            std::to_string(b.width) + "," + std::to_string(b.height),
                        v.spec.bounds = b)
KES_HEADLESS_WEBVIEW_OP(open_devtools, (std::string_view label), "", v.devtools = true)
KES_HEADLESS_WEBVIEW_OP(close_devtools, (std::string_view label), "", v.devtools = false)
KES_HEADLESS_WEBVIEW_OP(print, (std::string_view label), "", (void)0)

#undef KES_HEADLESS_WEBVIEW_OP

Result<std::string> HeadlessShell::webview_url(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->webviews.find(label);
  if (it == s_->webviews.end()) return fail(not_found("web view", label));
  return it->second.url;
}

void HeadlessShell::set_eval_answer(std::string_view label, std::optional<std::string> json) {
  // Three cases follow from this: a text is the answer, an empty value means the page never
  // answers, and a label that was never set answers "null".
  std::lock_guard lock(s_->mutex);
  s_->eval_answers.insert_or_assign(std::string(label), std::move(json));
}

void HeadlessShell::eval_async(std::string_view label, std::string_view body,
                               std::function<void(Result<std::string>)> done) {
  // A planned fault or an unknown web view becomes the answer and not a return value. `done` is
  // called from the queue and never before this method returns, so a caller need not expect it to
  // run in the middle of its own code.
  Result<void> r = fault("eval_async", label, std::string(body));
  if (r && !has_webview(label)) r = fail(not_found("web view", label));
  std::optional<std::string> value = std::string("null");
  {
    std::lock_guard lock(s_->mutex);
    if (auto it = s_->eval_answers.find(label); it != s_->eval_answers.end()) value = it->second;
  }
  // Plays a page that never answers: the call is logged, but `done` is dropped. Errors still get
  // through, because `r` is checked first.
  if (r && !value) return;
  Result<std::string> answer =
      r ? Result<std::string>(std::move(*value)) : Result<std::string>(fail(r.error()));
  auto posted = post([done = std::move(done), answer = std::move(answer)]() mutable {
    if (done) done(std::move(answer));
  });
  (void)posted;
}

bool HeadlessShell::main_resource(std::string_view label,
                                  std::function<void(Result<MainResource>)> done) {
  std::optional<MainResource> resource;
  {
    std::lock_guard lock(s_->mutex);
    // For an unknown web view the method ends here, without a log entry and without using up a
    // planned fault.
    if (s_->webviews.find(label) == s_->webviews.end()) return false;
    if (auto it = s_->main_resources.find(label); it != s_->main_resources.end())
      resource = it->second;
  }
  Result<void> r = fault("main_resource", label);
  // True promises that an answer will be posted, and false that `done` is dropped. A planned fault
  // counts as an answer, so it gives true even when no resource was set.
  if (r && !resource) return false;
  Result<MainResource> answer =
      r ? Result<MainResource>(std::move(*resource)) : Result<MainResource>(fail(r.error()));
  kes::ignore(post([done = std::move(done), answer = std::move(answer)]() mutable {
                if (done) done(std::move(answer));
              }),
              "posting fails only once the loop has ended, when nothing is left to do");
  return true;
}

void HeadlessShell::snapshot(std::string_view label,
                             std::function<void(Result<std::string>)> done) {
  // The lambda lets each step leave early with its error, which then travels to `done` through the
  // queue like a picture would. It must run unlocked, since fault() and webview_screen_rect() both
  // take the mutex.
  Result<std::string> answer = [&]() -> Result<std::string> {
    KES_TRY(fault("snapshot", label));
    auto area = webview_screen_rect(label);
    if (!area) return fail(area.error());
    const auto& r = area->physical;
    // The picture is the part of the screen pattern under the web view, so it matches what
    // capture_screen returns for the same area. Sizes below zero are raised to 0 before the cast,
    // as converting a negative double to an unsigned type is undefined.
    auto pixels = screen_pattern(std::llround(r.x), std::llround(r.y),
                                 static_cast<std::uint32_t>(std::max(0.0, std::round(r.width))),
                                 static_cast<std::uint32_t>(std::max(0.0, std::round(r.height))));
    return png::encode_rgba(pixels.width, pixels.height,
                            std::vector<std::uint8_t>(pixels.rgba.begin(), pixels.rgba.end()));
  }();
  kes::ignore(post([done = std::move(done), answer = std::move(answer)]() mutable {
                if (done) done(std::move(answer));
              }),
              "posting fails only once the loop has ended, when nothing is left to do");
}

Result<ScreenArea> HeadlessShell::webview_screen_rect(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  auto v = s_->webviews.find(label);
  if (v == s_->webviews.end()) return fail(not_found("web view", label));
  auto w = s_->windows.find(v->second.spec.window_label);
  if (w == s_->windows.end()) return fail(not_found("window", v->second.spec.window_label));
  const auto& g = w->second.geometry;
  // Window position and web view bounds are in logical units and are added before scaling. With
  // the window at 100,50, bounds of 0,30 and 400x300 and a scale of 2, the result is 200,160 and
  // 800x600.
  const double s = g.scale_factor;
  const Rect& b = v->second.spec.bounds;
  return ScreenArea{
      {(g.inner_position.x + b.x) * s, (g.inner_position.y + b.y) * s, b.width * s, b.height * s},
      s};
}

bool HeadlessShell::devtools_open(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->webviews.find(label);
  return it != s_->webviews.end() && it->second.devtools;
}

// --- Bridge, schemes, menus ------------------------------------------------------------------

void HeadlessShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(s_->mutex);
  s_->command_handler = std::move(handler);
}
void HeadlessShell::set_access_check(AccessCheck check) {
  std::lock_guard lock(s_->mutex);
  s_->access_check = std::move(check);
}

void HeadlessShell::emit(std::string_view name, std::string_view target,
                         std::string_view payload_json) {
  // A planned fault drops the event silently, since this method has no result. The attempt is
  // still found in calls().
  if (!fault("emit", target, std::string(name) + " " + std::string(payload_json))) return;
  std::lock_guard lock(s_->mutex);
  // Recorded even if no web view is addressed, so events() shows what was sent and not what was
  // received.
  s_->events.push_back({std::string(name), std::string(target), std::string(payload_json)});
  std::string script = event_script(name, payload_json);
  for (auto& [label, v] : s_->webviews) {
    // Without a target, the event goes to every web view that shows an app address and passes by
    // foreign pages. A named target receives it whatever page it shows.
    bool addressed = target.empty() ? is_app_url(v.url) : label == target;
    if (addressed) {
      v.evaluated.push_back(script);
      v.evaluated_worlds.emplace_back();
    }
  }
}

Result<void> HeadlessShell::register_scheme(std::string_view scheme, SchemeOptions options,
                                            SchemeHandler handler) {
  KES_TRY(fault("register_scheme", scheme));
  std::lock_guard lock(s_->mutex);
  // A scheme can be registered once; a second attempt fails and the first handler stays.
  if (s_->schemes.count(scheme)) return fail("scheme already registered: " + std::string(scheme));
  s_->schemes.emplace(std::string(scheme), std::make_pair(options, std::move(handler)));
  return {};
}

// Plays a page's request for an address: splits it, calls the handler registered for its scheme
// and returns the complete answer. Nothing is logged, and a scheme without a handler is an error.
Result<SchemeResponse> HeadlessShell::fetch(std::string_view url, std::string_view webview_label) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return fail("not an address: " + std::string(url));
  std::string scheme(url.substr(0, colon));
  SchemeHandler handler;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->schemes.find(scheme);
    if (it == s_->schemes.end()) return fail("no handler for scheme " + scheme);
    // Copied so that it can run without the lock; handlers may call the shell while they build
    // their answer.
    handler = it->second.second;
  }
  SchemeRequest req;
  req.url = std::string(url);
  std::string_view rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  req.host = std::string(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  auto q = path.find_first_of("?#");
  req.path = std::string(path.substr(0, q));
  if (req.path.empty() || req.path[0] != '/') req.path = "/" + req.path;
  req.method = "GET";
  req.webview_label = std::string(webview_label);
  SchemeResponse res = handler(req);
  // The stand-in hands the whole answer back: a streamed file is read here.
  if (res.file) {
    std::string body;
    char buffer[64 * 1024];
    // pread takes its offset from `at`, so reading starts at byte 0 wherever the descriptor stands
    // and leaves its position unchanged. A call interrupted by a signal is repeated at the same
    // offset.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(res.file->fd, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    res.body = std::move(body);
    // The content is in `body` now, so the file is let go and the caller has one place to look.
    res.file.reset();
  }
  return res;
}

Result<void> HeadlessShell::set_menu_bar(std::vector<MenuItem> items) {
  KES_TRY(fault("set_menu_bar", "", std::to_string(items.size())));
  std::lock_guard lock(s_->mutex);
  s_->menu_bar = std::move(items);
  return {};
}

Result<void> HeadlessShell::popup_menu(std::string_view window_label, std::vector<MenuItem> items,
                                       Point at) {
  KES_TRY(fault(
      "popup_menu", window_label,
      std::to_string(items.size()) + "@" + std::to_string(at.x) + "," + std::to_string(at.y)));
  std::lock_guard lock(s_->mutex);
  if (!s_->windows.count(window_label)) return fail(not_found("window", window_label));
  // The menu is only recorded. A test makes the user's choice with pick_menu, which goes to the
  // same menu handler as the menu bar.
  s_->popped.push_back({std::string(window_label), at, std::move(items)});
  return {};
}

std::vector<HeadlessShell::PoppedMenu> HeadlessShell::popped_menus() const {
  std::lock_guard lock(s_->mutex);
  return s_->popped;
}

void HeadlessShell::set_menu_handler(MenuHandler handler) {
  std::lock_guard lock(s_->mutex);
  s_->menu_handler = std::move(handler);
}

namespace {
// Searches depth first and returns the first match. Only actions and check items are compared, so
// the id of a submenu is never found. The pointer leads into the given list and holds only until
// that list changes, so the callers keep the mutex while using it.
MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string_view id) {
  for (auto& item : items) {
    if (item.kind == MenuItemKind::Submenu) {
      if (auto* found = find_menu_item(item.children, id)) return found;
    } else if (item.kind == MenuItemKind::Action || item.kind == MenuItemKind::Check) {
      if (item.id == id) return &item;
    }
  }
  return nullptr;
}
}  // namespace

Result<void> HeadlessShell::set_menu_item_enabled(std::string_view id, bool enabled) {
  KES_TRY(fault("set_menu_item_enabled", id, enabled ? "true" : "false"));
  std::lock_guard lock(s_->mutex);
  // Only the application's menu bar is searched; the windows' own menus and the popup menus are
  // not touched.
  MenuItem* item = find_menu_item(s_->menu_bar, id);
  if (!item) return fail(not_found("menu item", id));
  item->enabled = enabled;
  return {};
}

Result<void> HeadlessShell::set_menu_check(std::string_view id, bool checked) {
  KES_TRY(fault("set_menu_check", id, checked ? "true" : "false"));
  std::lock_guard lock(s_->mutex);
  MenuItem* item = find_menu_item(s_->menu_bar, id);
  // An ordinary action with this id is reported like a missing one, since it has no check mark to
  // set.
  if (!item || item->kind != MenuItemKind::Check) return fail(not_found("check item", id));
  item->checked = checked;
  return {};
}

// --- Dialogs, opener, clipboard, screens -----------------------------------------------------

Result<MessageAnswer> HeadlessShell::message_box(MessageBox box) {
  // A planned fault returns here, so such a box appears in calls() but not in message_boxes().
  KES_TRY(fault("message_box", box.parent_label, box.title + "|" + box.text));
  std::lock_guard lock(s_->mutex);
  s_->boxes.push_back(box);
  if (!s_->message_answers.empty()) {
    auto a = s_->message_answers.front();
    s_->message_answers.pop_front();
    return a;
  }
  // With nothing planned, the box answers with the most cautious button: Cancel for OkCancel and
  // No for YesNo. A test that wants consent has to plan it with answer_message.
  switch (box.buttons) {
    case MessageButtons::Ok:
      return MessageAnswer::Ok;
    case MessageButtons::OkCancel:
      return MessageAnswer::Cancel;
    case MessageButtons::YesNo:
      return MessageAnswer::No;
  }
  return MessageAnswer::Ok;
}

void HeadlessShell::show_message(MessageBox box, std::function<void(MessageAnswer)> done) {
  auto answer = message_box(std::move(box));
  // A box that could not be shown counts as cancelled, since `done` takes an answer but no error.
  MessageAnswer a = answer ? *answer : MessageAnswer::Cancel;
  if (done)
    kes::ignore(post([done = std::move(done), a] { done(a); }),
                "posting fails only once the loop has ended, when nothing is left to do");
}

Result<FileDialogResult> HeadlessShell::file_dialog(FileDialog dialog) {
  KES_TRY(fault("file_dialog", dialog.parent_label, dialog.title));
  std::unique_lock lock(s_->mutex);
  s_->dialogs.push_back(dialog);
  Result<FileDialogResult> out{FileDialogResult{}};
  if (!s_->dialog_answers.empty()) {
    // The answer is taken before the observer runs, so one that the observer plans is used for the
    // next dialog and not for this one.
    out = Result<FileDialogResult>(std::move(s_->dialog_answers.front()));
    s_->dialog_answers.pop_front();
  }
  auto observer = s_->dialog_observer;
  // Released by hand so that the observer can call the shell; `dialog` is still intact because
  // only a copy was recorded.
  lock.unlock();
  if (observer) observer(dialog);
  return out;
}

void HeadlessShell::show_file_dialog(FileDialog dialog,
                                     std::function<void(FileDialogResult)> done) {
  // The answer is settled at once, but `done` gets it later from the queue. A failed dialog
  // arrives as an empty result, the same as one with nothing planned.
  auto answer = std::make_shared<Result<FileDialogResult>>(file_dialog(std::move(dialog)));
  if (done)
    kes::ignore(
        post([done = std::move(done), answer] { done(*answer ? **answer : FileDialogResult{}); }),
        "posting fails only once the loop has ended, when nothing is left to do");
}

Result<void> HeadlessShell::open_url(std::string_view url) {
  KES_TRY(fault("open_url", "", std::string(url)));
  std::lock_guard lock(s_->mutex);
  s_->opened.emplace_back(url);
  return {};
}
Result<void> HeadlessShell::open_path(const std::filesystem::path& path) {
  KES_TRY(fault("open_path", "", path.string()));
  std::lock_guard lock(s_->mutex);
  // Paths and addresses share one list, so opened_urls() returns both in the order they were
  // opened.
  s_->opened.push_back(path.string());
  return {};
}
Result<void> HeadlessShell::reveal_path(const std::filesystem::path& path) {
  // Leaves no state beyond the log entry; the path is not checked.
  KES_TRY(fault("reveal_path", "", path.string()));
  return {};
}

Result<std::vector<std::string>> HeadlessShell::clipboard_targets() {
  KES_TRY(fault("clipboard_targets", ""));
  if (s_->real_clipboard) return s_->real_clipboard->targets();
  std::lock_guard lock(s_->mutex);
  std::vector<std::string> out;
  // Lists entries without bytes too, although clipboard_read() skips them. A test can thus play a
  // program that offers a format but does not deliver it.
  for (const auto& d : s_->clipboard) out.push_back(d.target);
  return out;
}
Result<std::optional<ClipboardData>> HeadlessShell::clipboard_read(std::string_view target) {
  KES_TRY(fault("clipboard_read_target", "", std::string(target)));
  if (s_->real_clipboard) return s_->real_clipboard->read(target);
  std::lock_guard lock(s_->mutex);
  for (const auto& d : s_->clipboard)
    if (d.target == target && d.bytes)
      return std::optional<ClipboardData>(ClipboardData{d.target, *d.bytes});
  // A format that is not there is a success without a value; an error comes only from a planned
  // fault or the real clipboard.
  return std::optional<ClipboardData>();
}
Result<void> HeadlessShell::clipboard_write_text(std::string_view text, Sensitive sensitive) {
  // The log carries "sensitive" in the place of the label, so a test can check the marking without
  // looking at the entries.
  KES_TRY(fault("clipboard_write_text", sensitive == Sensitive::Yes ? "sensitive" : "",
                std::string(text)));
  if (s_->real_clipboard) return s_->real_clipboard->write_text(text, sensitive);
  std::lock_guard lock(s_->mutex);
  // Replaces everything that was there, as a new copy does. The same text is offered under both
  // names, and sensitive text gets a third entry that marks it as a password.
  s_->clipboard = {{"UTF8_STRING", std::string(text)},
                   {"text/plain;charset=utf-8", std::string(text)}};
  if (sensitive == Sensitive::Yes)
    s_->clipboard.push_back({std::string(kPasswordHintTarget), std::string("secret")});
  return {};
}
Result<void> HeadlessShell::clipboard_write_image(std::string png, BmpOfPng bmp) {
  KES_TRY(fault("clipboard_write_image", "", std::to_string(png.size())));
  if (s_->real_clipboard) return s_->real_clipboard->write_image(std::move(png), std::move(bmp));
  // The recording keeps both forms as a program reading them would receive them.
  std::string bitmap = bmp ? bmp(png) : std::string();
  std::lock_guard lock(s_->mutex);
  s_->clipboard = {{"image/png", std::move(png)}, {"image/bmp", std::move(bitmap)}};
  return {};
}
Result<void> HeadlessShell::clipboard_clear() {
  KES_TRY(fault("clipboard_clear", ""));
  if (s_->real_clipboard) return s_->real_clipboard->clear();
  std::lock_guard lock(s_->mutex);
  s_->clipboard.clear();
  return {};
}
void HeadlessShell::set_clipboard(std::vector<ClipboardEntry> entries) {
  // Fills the recorded clipboard only; as long as a real one is in use, the clipboard methods do
  // not look at these entries.
  std::lock_guard lock(s_->mutex);
  s_->clipboard = std::move(entries);
}
std::vector<HeadlessShell::ClipboardEntry> HeadlessShell::clipboard() const {
  std::lock_guard lock(s_->mutex);
  return s_->clipboard;
}
// Takes ownership. Passing null goes back to the recorded entries, which are still as they were.
void HeadlessShell::use_clipboard(std::unique_ptr<Clipboard> real) {
  s_->real_clipboard = std::move(real);
}

std::vector<Monitor> HeadlessShell::monitors() const {
  std::lock_guard lock(s_->mutex);
  return s_->monitors;
}
std::optional<Monitor> HeadlessShell::window_monitor(std::string_view label) const {
  std::lock_guard lock(s_->mutex);
  if (!s_->windows.count(label) || s_->monitors.empty()) return std::nullopt;
  return s_->monitors.front();
}
Result<RgbaImage> HeadlessShell::capture_screen(Rect physical) {
  // Returns the screen pattern for an area in physical pixels, without looking at windows. The
  // area must lie wholly inside one monitor; one that spans two neighbours is refused.
  KES_TRY(fault("capture_screen", "",
                std::to_string(physical.width) + "x" + std::to_string(physical.height)));
  bool inside = false;
  {
    std::lock_guard lock(s_->mutex);
    for (const auto& m : s_->monitors) {
      const Rect& p = m.physical;
      // Edges may touch. On a monitor from 0 to 1920, an area at x 1900 may be 20 wide (1920 <=
      // 1920), while 21 is refused.
      if (physical.x >= p.x && physical.y >= p.y && physical.x + physical.width <= p.x + p.width &&
          physical.y + physical.height <= p.y + p.height)
        inside = true;
    }
  }
  if (!inside) return fail("capture outside the monitors");
  return screen_pattern(std::llround(physical.x), std::llround(physical.y),
                        static_cast<std::uint32_t>(std::llround(physical.width)),
                        static_cast<std::uint32_t>(std::llround(physical.height)));
}

// Fails for every picture and logs nothing, so callers exercise their path for an unreadable
// image.
Result<RgbaImage> HeadlessShell::decode_picture(std::string_view) {
  return fail("unsupported image format");
}

// Gives each screen position a colour from which it can be worked out again: red and green are the
// low bytes of x and y, blue numbers the 256-pixel block. For 300,520 that is 44, 8 and 1 + 16 * 2
// = 33. The colours repeat further out: 4096,0 looks like 0,256, as both lie in block 16.
std::array<std::uint8_t, 4> screen_pixel(std::int64_t x, std::int64_t y) {
  auto floor_div = [](std::int64_t a, std::int64_t b) {
    // Rounds down where plain division rounds towards zero. Monitors may lie left of or above the
    // origin, and with plain division -1 and 1 would share block 0; here -1 gives -((1 + 255) /
    // 256) = -1.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
  };
  // The remainder of a negative number is negative in C++, so 256 is added before the second
  // remainder: -1 becomes 255, the value that comes just before 0.
  auto mod256 = [](std::int64_t a) { return static_cast<std::uint8_t>(((a % 256) + 256) % 256); };
  return {mod256(x), mod256(y), mod256(floor_div(x, 256) + 16 * floor_div(y, 256)), 255};
}

// Pixels depend on their position on the screen and not in the picture, so two overlapping
// captures agree wherever they overlap.
RgbaImage screen_pattern(std::int64_t x, std::int64_t y, std::uint32_t width,
                         std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  // Four bytes per pixel, with no padding between rows. Widening the first factor makes the
  // product a size_t, where 32-bit numbers could wrap for a large picture. A width or height of 0
  // gives an empty buffer, and the loops do not run.
  out.rgba.resize(std::size_t(width) * height * 4);
  char* to = out.rgba.data();
  for (std::uint32_t row = 0; row < height; ++row)
    for (std::uint32_t col = 0; col < width; ++col, to += 4) {
      auto px = screen_pixel(x + col, y + row);
      for (int k = 0; k < 4; ++k) to[k] = static_cast<char>(px[k]);
    }
  return out;
}

}  // namespace kes::platform
