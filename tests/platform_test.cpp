/*
 * Exercises the platform layer without a display: the functions that build page scripts and
 * sandbox messages, the recording HeadlessShell, and the socket that keeps one instance running. A
 * shell test creates windows first, then calls operations or plays page and user actions, and
 * reads back what the shell recorded. The instance tests claim a socket path, where the first
 * claimer becomes primary and a later one hands over its arguments and folder through the
 * primary's callback. Process-wide state, namely the lock-fault reporter and XDG_RUNTIME_DIR, is
 * put back by the object or fixture that changed it.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/headless/headless_shell.h"
#include "platform/page_scripts.h"
#include "platform/sandbox.h"
#include "platform/single_instance.h"
#include "util/guarded.h"
#include "util/lock_faults.h"

namespace fs = std::filesystem;
using namespace kes::platform;
using namespace std::chrono_literals;

namespace {

fs::path temp_dir() {
  // A writable array, because mkdtemp replaces the X characters in place. The caller removes the
  // folder.
  char tmpl[] = "/tmp/kes-platform-XXXXXX";
  return mkdtemp(tmpl);
}

// The default URL has the front end's origin, so a window made with it receives emitted events; a
// web view on another origin does not.
WindowSpec window_spec(std::string label, std::string url = "kes://app/index.html") {
  WindowSpec w;
  w.label = std::move(label);
  w.url = std::move(url);
  return w;
}

TEST(PageScripts, AppUrlIsTheFrontEndsOriginOnly) {
  struct Case {
    const char* url;
    bool app;
  };
  for (const Case& c : std::initializer_list<Case>{{"kes://app/index.html", true},
                                                   {"kes://app", true},
                                                   {"KES://APP/x", true},
                                                   {"kes://app?x", true},
                                                   {"kes://apple/index.html", false},
                                                   {"kes://app.evil/", false},
                                                   {"https://app/", false},
                                                   {"plugin-cache://app/", false},
                                                   {"", false}})
    EXPECT_EQ(is_app_url(c.url), c.app) << c.url;
}

// The result of js_string includes its surrounding quotes. The less-than sign is escaped so that
// text holding a closing script tag cannot end an inline script element early.
TEST(PageScripts, StringsAreEscapedForScripts) {
  EXPECT_EQ(js_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(js_string("</script>"), R"("\u003c/script>")");
  // A newline gets the short escape, while a control character without one becomes a four-digit
  // escape.
  EXPECT_EQ(js_string("l\n\x01"), R"("l\n\u0001")");
  // These three bytes are U+2028 in UTF-8, a line separator that older JavaScript engines reject
  // unescaped inside a string literal.
  EXPECT_EQ(js_string("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(js_string("中文"), "\"中文\"");
  // A hostile label cannot break out of the bridge script's string.
  std::string s = bridge_script("win-1\"});alert(1);//", "x");
  EXPECT_NE(s.find(R"(label:"win-1\"});alert(1);//")"), std::string::npos) << s;
  // The event name is quoted as a string, but the payload goes in unchanged as an expression, so
  // it must already be valid JSON. The leading test makes the script do nothing on a page that has
  // no receiver.
  EXPECT_EQ(event_script("tab://title", R"({"id":"tab-1"})"),
            R"(window.__KES_EVENT__&&window.__KES_EVENT__("tab://title",{"id":"tab-1"});)");
}

// The reason text is optional. With it the message continues after a colon; without it the message
// stops before the colon.
TEST(Sandbox, TheDecisionSaysWhyPagesRunWithoutIt) {
  struct Case {
    SandboxProbe probe;
    std::string decision;
  };
  const Case cases[] = {
      {{SandboxProbeOutcome::Works, {}}, "on"},
      {{SandboxProbeOutcome::Missing, {}}, "/usr/bin/bwrap is not installed"},
      {{SandboxProbeOutcome::Refused, "No permissions to creating new namespace"},
       "bwrap cannot start a sandbox here: No permissions to creating new namespace"},
      {{SandboxProbeOutcome::Refused, {}}, "bwrap cannot start a sandbox here"},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox_decision(c.probe), c.decision);
}

// The stand-in settles the sandbox with its first tab web view; a failed probe names the reason.
TEST(Sandbox, TheStandInDecidesWithItsFirstWebView) {
  for (bool refused : {false, true}) {
    HeadlessShell shell;
    // The fault has to be set before the tab is created, because that is when the probe runs.
    if (refused) shell.fail_next("sandbox_probe", "user namespaces are off");
    ASSERT_TRUE(shell.create_window(window_spec("win-1")));
    // Creating the window, with its own front-end page, leaves the decision open, shown as an
    // empty string.
    EXPECT_EQ(shell.sandbox_state(), "");
    WebViewSpec tab;
    tab.label = "tab-2";
    tab.window_label = "win-1";
    tab.url = "https://example.com/";
    ASSERT_TRUE(shell.create_webview(tab)) << "a page loads either way";
    EXPECT_EQ(shell.sandbox_state(),
              refused ? "bwrap cannot start a sandbox here: user namespaces are off" : "on");
  }
}

TEST(HeadlessShell, RecordsWindowsAndWebViewsByLabel) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_spec("win-1")));
  EXPECT_FALSE(shell.create_window(window_spec("win-1")));  // labels are unique
  WebViewSpec tab;
  tab.label = "tab-2";
  tab.window_label = "win-1";
  tab.url = "https://example.com/";
  ASSERT_TRUE(shell.create_webview(tab));
  // A tab is addressed by its own label; the window it belongs to is looked up separately.
  EXPECT_EQ(shell.webview_window("tab-2"), "win-1");
  ASSERT_TRUE(shell.set_webview_bounds("tab-2", {10, 20, 300, 200}));
  EXPECT_EQ(shell.webview("tab-2")->spec.bounds, (Rect{10, 20, 300, 200}));
  // Every web view starts with the bridge script naming its window and itself.
  auto v = shell.webview("tab-2");
  // Stops the test here if the list is empty, since front() on an empty vector is undefined.
  ASSERT_FALSE(v->scripts.empty());
  EXPECT_EQ(v->scripts.front(), bridge_script("win-1", "tab-2"));

  ASSERT_TRUE(shell.destroy_window("win-1"));
  EXPECT_FALSE(shell.has_webview("tab-2"));  // tab web views go with their window
  EXPECT_FALSE(shell.show_window("win-1"));
  std::vector<std::string> ops;
  for (const auto& c : shell.calls()) ops.push_back(c.op);
  // The log holds refused calls too: the duplicate create_window and the show_window after the
  // window was destroyed. Lookups such as webview_window and has_webview leave no entry.
  EXPECT_EQ(ops, (std::vector<std::string>{"create_window", "create_window", "create_webview",
                                           "set_webview_bounds", "destroy_window", "show_window"}));
}

// A fault is keyed by operation name and used up by the next call of that operation. The failed
// call leaves nothing behind, which is why the same label can be created straight afterwards.
TEST(HeadlessShell, InjectedFaultsFailTheNextCallOnly) {
  HeadlessShell shell;
  shell.fail_next("create_window", "no display");
  auto r = shell.create_window(window_spec("win-1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no display");
  EXPECT_FALSE(shell.has_window("win-1"));
  EXPECT_TRUE(shell.create_window(window_spec("win-1")));
  shell.fail_next("eval", "script error");
  EXPECT_FALSE(shell.eval("win-1", "1"));
  EXPECT_TRUE(shell.eval("win-1", "2"));
  // Script "1" hit the injected fault and was not recorded, so the list holds just "2".
  EXPECT_EQ(shell.webview("win-1")->evaluated, std::vector<std::string>{"2"});
}

TEST(HeadlessShell, PostedWorkWaitsForTheMainThreadQueue) {
  HeadlessShell shell;
  int ran = 0;
  // The worker is joined before ran is read, so the plain int needs no lock. The closure itself
  // runs later, inside run_pending on the test's thread. A failed ASSERT here leaves the lambda,
  // not the test.
  std::thread worker([&] { ASSERT_TRUE(shell.post([&] { ++ran; })); });
  worker.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(shell.pending_count(), 1u);
  // The return value is the number of closures run, here the one that was counted as pending.
  EXPECT_EQ(shell.run_pending(), 1);
  EXPECT_EQ(ran, 1);
  shell.exit(3);
  EXPECT_FALSE(shell.post([] {}));  // the loop has ended
  EXPECT_EQ(shell.exit_code(), 3);
}

TEST(HeadlessShell, CallsPassTheAccessCheckBeforeTheHandler) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_spec("win-1")));
  std::vector<BridgeCall> handled;
  // An error returned here becomes the caller's error text unchanged, and the call goes no
  // further.
  shell.set_access_check([](const BridgeCall& c) -> kes::Result<void> {
    if (c.command == "secret") return kes::fail("command secret not allowed");
    return {};
  });
  shell.set_command_handler([&](BridgeCall c, ReplyFn reply) {
    // Returning false tells the shell that the command is unknown. "secret" is accepted here on
    // purpose: if the access check were skipped, the call would be added to handled and the count
    // below would show it.
    if (c.command != "ping" && c.command != "secret") return false;
    handled.push_back(c);
    // Asynchronous commands answer from another thread.
    std::thread([reply] { reply(std::string("\"pong\"")); }).detach();
    return true;
  });
  // Blocks until the reply arrives from the detached thread. The handler appends to handled before
  // starting that thread, so the entry is there once the call returns.
  auto ok = shell.call_and_wait("win-1", "ping", R"({"a":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "\"pong\"");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].window_label, "win-1");
  EXPECT_EQ(handled[0].page_url, "kes://app/index.html");
  EXPECT_EQ(handled[0].args_json, R"({"a":1})");

  auto refused = shell.call_and_wait("win-1", "secret", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "command secret not allowed");
  EXPECT_EQ(handled.size(), 1u);  // a refused call never reaches the handler

  // The access check lets this name through, the handler returns false, and the shell turns that
  // into the "not found" error.
  auto unknown = shell.call_and_wait("win-1", "List_tabs", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "command List_tabs not found");
}

TEST(HeadlessShell, EventsReachFrontEndPagesOnly) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_spec("win-1")));
  ASSERT_TRUE(shell.create_window(window_spec("win-2")));
  WebViewSpec tab;
  tab.label = "tab-3";
  tab.window_label = "win-1";
  tab.url = "https://example.com/";
  ASSERT_TRUE(shell.create_webview(tab));
  // An empty target addresses the front-end pages of both windows, while the next event names
  // win-2. That gives win-1 one script and win-2 two. The tab sits in win-1 but shows an https
  // page, so it gets none.
  shell.emit("settings://changed", "", "{}");
  shell.emit("tab://title", "win-2", "1");
  EXPECT_EQ(shell.webview("win-1")->evaluated.size(), 1u);
  EXPECT_EQ(shell.webview("win-2")->evaluated.size(), 2u);
  EXPECT_TRUE(shell.webview("tab-3")->evaluated.empty());
  // The event log keeps one entry per emit, however many pages it reached.
  ASSERT_EQ(shell.events().size(), 2u);
  EXPECT_EQ(shell.events()[1].target, "win-2");
}

// The faults reported while it lives, kept instead of failing the test.
class ReportedLockFaults {
 public:
  // The fault list is static and outlives the object, so it is cleared here to drop what an
  // earlier instance left. Two instances must not overlap, as they would share that list and the
  // reporter slot.
  ReportedLockFaults() : previous_(kes::set_lock_fault_reporter(&keep)) { kept().clear(); }
  ~ReportedLockFaults() { kes::set_lock_fault_reporter(previous_); }
  // Returns a copy made under the lock, so the caller can inspect it while another thread reports.
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex());
    return kept();
  }

 private:
  // Static because the reporter is installed as a plain function with no object attached. It runs
  // on whichever thread caused the fault, hence the lock.
  static void keep(std::string_view fault) {
    std::lock_guard lock(mutex());
    kept().emplace_back(fault);
  }
  // Function-local statics are built on first use, and their initialization is thread-safe.
  static std::vector<std::string>& kept() {
    static std::vector<std::string> faults;
    return faults;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // The reporter that was active before, put back by the destructor so that later tests report
  // faults as they did.
  kes::LockFaultReporter previous_;
};

TEST(HeadlessShell, StrictModeRecordsAndReportsShellCallsUnderAStateLockOffTheMainThread) {
  ReportedLockFaults reported;
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_spec("win-1")));
  // Stands for application state. The function given to with() runs while the field's lock is
  // held.
  kes::Guarded<int> field(0);
  std::thread worker([&] {
    (void)shell.show_window("win-1");  // no lock held: fine
    (void)field.with([&](int&) { (void)shell.hide_window("win-1"); });
  });
  // Joining first means the worker's fault is already recorded when the lists are read, and the
  // two threads do not call the shell at once.
  worker.join();
  // The main thread may; its own calls never wait for itself.
  (void)field.with([&](int&) { (void)shell.focus_window("win-1"); });
  // Three calls were made after the window was created, and one is a fault: show_window held no
  // lock, and focus_window ran on the main thread.
  EXPECT_EQ(shell.strict_faults(), (std::vector<std::string>{"hide_window win-1"}));
  // The reporter receives the same entry with a prefix that names the rule.
  EXPECT_EQ(reported.faults(),
            (std::vector<std::string>{"shell called under a state lock: hide_window win-1"}));

  // A shell told why its callers may do so records and reports nothing.
  HeadlessShell allowing;
  allowing.allow_calls_under_lock("the test holds the lock on purpose");
  ASSERT_TRUE(allowing.create_window(window_spec("win-1")));
  std::thread([&] { (void)field.with([&](int&) { (void)allowing.hide_window("win-1"); }); }).join();
  EXPECT_TRUE(allowing.strict_faults().empty());
  // The list still holds the first shell's fault, so a size of 1 means the second shell added
  // none.
  EXPECT_EQ(reported.faults().size(), 1u);
}

TEST(HeadlessShell, UserActivationCountsOncePerPressWithinFiveSeconds) {
  HeadlessShell shell;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock reads now by reference, so advancing the variable moves the shell's time without
  // sleeping.
  shell.set_clock([&] { return now; });
  EXPECT_FALSE(shell.take_user_activation("tab-2"));
  shell.fire_user_input("tab-2");
  // The limit is inclusive: a press exactly 5 s old still counts, and one of 5001 ms does not.
  now += std::chrono::seconds(5);
  EXPECT_TRUE(shell.take_user_activation("tab-2"));
  EXPECT_FALSE(shell.take_user_activation("tab-2"));  // consumed
  shell.fire_user_input("tab-2");
  now += std::chrono::milliseconds(5001);
  EXPECT_FALSE(shell.take_user_activation("tab-2"));
}

// The callbacks travel inside the WindowSpec, so they have to be set before create_window receives
// it.
TEST(HeadlessShell, DriversFireCallbacksAndAnswerDialogs) {
  HeadlessShell shell;
  std::vector<std::string> seen;
  WindowSpec w = window_spec("win-1");
  w.callbacks.on_load = [&](const LoadEvent& e) { seen.push_back("load " + e.url); };
  w.callbacks.on_new_window = [&](std::string_view url, bool gesture) {
    seen.push_back("new " + std::string(url) + (gesture ? " gesture" : ""));
    return NewWindowDecision::Deny;
  };
  ASSERT_TRUE(shell.create_window(w));
  shell.fire_load("win-1", {LoadStage::Finished, "kes://app/x"});
  // The answer of the page's callback comes back to the driver, so a test sees the same decision
  // the shell got.
  EXPECT_EQ(shell.fire_new_window("win-1", "https://a/", true), NewWindowDecision::Deny);
  EXPECT_EQ(seen, (std::vector<std::string>{"load kes://app/x", "new https://a/ gesture"}));
  EXPECT_EQ(*shell.webview_url("win-1"), "kes://app/x");

  MessageBox ask;
  ask.buttons = MessageButtons::OkCancel;
  EXPECT_EQ(*shell.message_box(ask), MessageAnswer::Cancel);  // unanswered: the safe choice
  // Answers are supplied before the dialog is opened, because the call returns at once instead of
  // waiting for a user.
  shell.answer_message(MessageAnswer::Ok);
  EXPECT_EQ(*shell.message_box(ask), MessageAnswer::Ok);
  shell.answer_file_dialog(std::vector<fs::path>{"/tmp/a.html"});
  auto picked = shell.file_dialog({});
  // There are two layers: the outer result says whether the dialog call worked, the inner optional
  // whether something was picked. A cancelled dialog is a success with an empty optional.
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((**picked)[0], "/tmp/a.html");
  EXPECT_FALSE(*shell.file_dialog({}));  // cancelled

  int keep_calls = 0;
  ASSERT_TRUE(shell.set_window_event_handler("win-1", [&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) ++keep_calls;
    return CloseResponse::Keep;
  }));
  // Success means the request was delivered, not that the window is gone. The handler's Keep
  // answer decides that.
  ASSERT_TRUE(shell.close_window("win-1"));
  EXPECT_EQ(keep_calls, 1);
  EXPECT_TRUE(shell.has_window("win-1"));  // the handler kept it
}

TEST(HeadlessShell, SchemesAnswerThroughTheirHandler) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.register_scheme("kes", {.secure = true, .cors_enabled = true},
                                    [](const SchemeRequest& r) {
                                      // Echoes the parsed request, so the body shows how the URL
                                      // was split: host "app" and path "/assets/a.js", without the
                                      // query "?v=1".
                                      return SchemeResponse{200, "text/plain", {}, r.host + r.path};
                                    }));
  // A scheme takes one registration; a second for the same name is refused.
  EXPECT_FALSE(shell.register_scheme("kes", {}, nullptr));
  auto res = shell.fetch("kes://app/assets/a.js?v=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "app/assets/a.js");
  EXPECT_FALSE(shell.fetch("plugin-cache://x/"));
}

// Gives every test its own folder, so the same socket name in different tests refers to different
// files.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SingleInstance, SecondStartHandsOverArgumentsAndFolder) {
  fs::path sock = dir_ / "kes.sock";
  // Declared before the guard, and so destroyed after it, because the guard's callback holds
  // references to the mutex, the condition variable and the list.
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> got;
  auto first = InstanceGuard::claim(sock, {{"kestrova"}, "/"}, [&](SecondStart s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s));
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ((*first)->role(), InstanceGuard::Role::Primary);

  auto second =
      InstanceGuard::claim(sock, {{"kestrova", "https://a/", "b c.txt", ""}, "/home/u"}, nullptr);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ((*second)->role(), InstanceGuard::Role::Secondary);
  std::unique_lock lock(m);
  // The predicate is tested before waiting, so a hand-over that arrived before this point is not
  // missed. The 5 s limit turns a lost one into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"kestrova", "https://a/", "b c.txt", ""}));
  EXPECT_EQ(got[0].cwd, "/home/u");
  // The socket is private to the user.
  EXPECT_EQ(fs::status(sock).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
}

TEST_F(SingleInstance, StaleSocketIsReplaced) {
  fs::path sock = dir_ / "kes.sock";
  {
    // A socket file nobody listens on, as a crashed instance leaves it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is 33 characters long, well within the 108 bytes that sun_path has on Linux.
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the file that bind created, which leaves a socket
    // path that refuses connections.
    close(fd);
  }
  auto guard = InstanceGuard::claim(sock, {{"kestrova"}, "/"}, nullptr);
  ASSERT_TRUE(guard) << guard.error().text;
  EXPECT_EQ((*guard)->role(), InstanceGuard::Role::Primary);
  // Destroys the guard itself while the result that held it stays in scope, so the clean-up can be
  // checked.
  guard->reset();
  EXPECT_FALSE(fs::exists(sock));  // the first instance removes its socket when it ends
}

TEST_F(SingleInstance, AFileInTheWayIsNotRemoved) {
  fs::path sock = dir_ / "kes.sock";
  { std::ofstream(sock) << "x"; }
  auto claimed = InstanceGuard::claim(sock, {{"kestrova"}, "/"}, nullptr);
  ASSERT_FALSE(claimed);
  // The kind of file decides: a socket without a listener is replaced, while a plain file makes
  // the claim fail and stays where it is.
  EXPECT_EQ(claimed.error().kind, ClaimError::Kind::Unusable);
  EXPECT_TRUE(fs::exists(sock));
}

// A client of the primary that connects and then says nothing.
int connect_silently(const fs::path& sock) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  // On failure the descriptor is closed here and -1 returned; otherwise the caller owns it and
  // must close it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(SingleInstance, SilentClientsHoldUpNoHandOverAndAreDroppedAtTheirDeadline) {
  fs::path sock = dir_ / "kes.sock";
  std::mutex m;
  std::condition_variable cv;
  int handed = 0;
  auto first = InstanceGuard::claim(sock, {{"kestrova"}, "/"}, [&](SecondStart) {
    std::lock_guard lock(m);
    ++handed;
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error().text;
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_silently(sock));
  for (int fd : silent) ASSERT_GE(fd, 0);

  // One try, shorter than a silent client's deadline: only a primary that serves connections
  // side by side can confirm in time.
  const HandoverTimings once{.per_attempt = 1000ms, .attempts = 1, .pause = 0ms};
  auto second = InstanceGuard::claim(sock, {{"kestrova", "a.txt"}, "/"}, nullptr, once);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ((*second)->role(), InstanceGuard::Role::Secondary);
  {
    // Kept in its own block so that the mutex is released before the long waits on the silent
    // connections below.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return handed == 1; }));
  }
  // The primary closes a silent connection once its deadline has passed.
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    // A closed connection also counts as readable, so poll wakes for it. The 10 s limit keeps a
    // primary that does not drop its clients from hanging the test.
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
    char c;
    // A result of 0 means the peer closed the connection; data or an error would give another
    // value.
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
}

TEST_F(SingleInstance, AnUnconfirmedHandOverFailsInsteadOfMakingASecondPrimary) {
  fs::path sock = dir_ / "kes.sock";
  // Listens but never answers, as a hung instance.
  int hung = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept, so claim connects
  // normally and then gets no answer.
  ASSERT_EQ(listen(hung, 16), 0);

  // Three tries of 100 ms with 10 ms pauses bound the claim to roughly a third of a second.
  const HandoverTimings quick{.per_attempt = 100ms, .attempts = 3, .pause = 10ms};
  auto claimed = InstanceGuard::claim(sock, {{"kestrova"}, "/"}, nullptr, quick);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().kind, ClaimError::Kind::NotConfirmed);
  // The running instance's socket is left alone.
  struct stat st {};
  // Uses lstat so that a link put in place of the socket would be seen as a link.
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  close(hung);
}

// Saves the environment variable, which is shared by the whole process, and works with an
// identifier that contains the process id, so parallel runs use different folders. For identifier
// kes-test-42 and user id 1000 the fallback folder is /tmp/kes-test-42-1000.
class SingleInstancePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, because a later setenv may invalidate the pointer from getenv. If the
    // variable was not set, the optional stays empty and TearDown unsets it again.
    if (const char* runtime = getenv("XDG_RUNTIME_DIR")) saved_runtime_ = runtime;
    identifier_ = "kes-test-" + std::to_string(getpid());
    fallback_ = fs::path("/tmp") / (identifier_ + "-" + std::to_string(getuid()));
    // Process ids are reused, so a folder left by an earlier run could otherwise be found.
    fs::remove_all(fallback_);
  }
  void TearDown() override {
    if (saved_runtime_)
      setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(fallback_);
  }
  std::optional<std::string> saved_runtime_;
  std::string identifier_;
  fs::path fallback_;
};

// With the variable set, the socket goes directly into that folder and the fallback is not used.
TEST_F(SingleInstancePath, FollowsTheRuntimeFolder) {
  fs::path dir = temp_dir();
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto path = default_instance_socket(identifier_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / (identifier_ + ".sock"));
  fs::remove_all(dir);
}

TEST_F(SingleInstancePath, WithoutARuntimeFolderUsesAPrivateFolderOfOurOwn) {
  unsetenv("XDG_RUNTIME_DIR");
  auto path = default_instance_socket(identifier_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, fallback_ / (identifier_ + ".sock"));
  struct stat st {};
  ASSERT_EQ(lstat(fallback_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask strips the file type bits from st_mode and leaves the permissions: full access for
  // the owner, none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_TRUE(default_instance_socket(identifier_));  // found again as it is

  // What someone may have put there before us is refused, never used.
  const struct {
    const char* what;
    // Puts one obstacle at the fallback path. It captures the fixture by reference, so it must run
    // while the test is alive.
    std::function<void()> plant;
  } planted[] = {
      {"a folder others may enter",
       [&] {
         fs::create_directory(fallback_);
         // Set explicitly because the mode of a new folder depends on the umask, which might
         // already have made it private.
         chmod(fallback_.c_str(), 0755);
       }},
      {"a plain file", [&] { std::ofstream(fallback_) << "x"; }},
      {"a link to a folder", [&] { fs::create_directory_symlink("/tmp", fallback_); }},
  };
  for (const auto& p : planted) {
    // Clears the valid folder made above and then what the previous case planted. For the link
    // case the link alone is removed; remove_all does not follow it into /tmp.
    fs::remove_all(fallback_);
    p.plant();
    EXPECT_FALSE(default_instance_socket(identifier_)) << p.what;
  }
}

}  // namespace
