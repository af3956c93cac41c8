/*
 * Drives the password vault through its commands, popups, autofill actions and menu, and checks
 * replies, events, windows and injected scripts. The fixtures build on one another: the base one
 * gives a window and a blocking command call, the next binds the commands, and the autofill one
 * adds page reports and readers for the pending capture. Tests act on a shared `state` and
 * `shell`; work queued on the shell runs when it is pumped, so helpers drain it before a test
 * looks. Steps within a test depend on what earlier steps left behind, so their order matters.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/dispatch.h"
#include "mod_passwords/actions.h"
#include "mod_passwords/csv.h"
#include "mod_passwords/menu.h"
#include "mod_passwords/popup.h"
#include "mod_passwords/store.h"
#include "platform/page_scripts.h"
#include "support/vault_fixture.h"
#include "tabs_fixture.h"
#include "util/guarded.h"

namespace kes {
namespace {

namespace store = mod_passwords::store;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using test::counting_salt;
using test::kLockedEvent;
using test::kUnlockedEvent;

// ---- a data folder and a browser window per test --------------------------------------------

class VaultTest : public test::VaultFixture<testing::TabsFixture> {
 protected:
  // The label is asserted because the tests below write "win-1" out by hand. Window numbers are
  // handed out in creation order, so nothing may open a window before this.
  void SetUp() override {
    VaultFixture::SetUp();
    ASSERT_EQ(window(), "win-1");
  }

  // A command call as a page of win-1 makes it; waits for the reply of an asynchronous one.
  std::string call(std::string_view command, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    // The promise sits behind a shared pointer so that the reply callback stays copyable; a
    // captured std::promise would make the lambda move-only.
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    commands::Call c{std::string(command), json::CallArgs::from_json(std::move(*parsed)), "win-1",
                     "win-1", "kes://app/index.html"};
    // A failure is returned as its text with "!" in front, so one string comparison covers both
    // outcomes: "null" is a successful empty reply, "!..." an error.
    EXPECT_TRUE(commands::invoke_handler(std::move(c), [reply](Result<std::string> r) {
      reply->set_value(r ? *r : "!" + r.error());
    }));
    // The shell's queue is pumped between short waits, because a reply that needs queued work
    // would never arrive if this thread simply blocked. There is no time limit: a command that
    // never replies hangs the test here.
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      shell.run_pending();
    }
    return answer.get();
  }
};

namespace csv = mod_passwords::csv;

// ---- the commands ---------------------------------------------------------------------------

class VaultCommandsTest : public VaultTest {
 protected:
  // The command table is reached through free functions and not through the fixture, so it is
  // emptied first to keep bindings of an earlier test out of this one.
  void SetUp() override {
    VaultTest::SetUp();
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_passwords());
  }
  // Unbinding comes before the base teardown, so no command stays bound while the state behind it
  // goes away.
  void TearDown() override {
    commands::unbind_all();
    VaultTest::TearDown();
  }
};

// The reply must equal the serialised result of calling the parser directly. This pins the
// command's wiring and format; how rows are classified is not checked here.
TEST_F(VaultCommandsTest, ImportPreviewReplyIsThePreviewRecord) {
  unlocked_vault();
  ASSERT_TRUE(store::save_entry(state, "https://s.test", "sam", "same", std::nullopt));
  ASSERT_TRUE(store::save_entry(state, "https://t.test", "tom", "old", std::nullopt));
  const fs::path file = user("in.csv");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is parsed. The rows give a new login, one stored with the same password and one
  // stored with another; "p""w" is CSV quoting for p"w, and "x, y" holds a comma inside a field.
  std::ofstream(file) << "name,url,username,password,note,otpauth\n"
                      << "New,https://n.test/a?b=1,ann,\"p\"\"w\",\"x, y\",\n"
                      << "Same,https://s.test/,sam,same,,\n"
                      << ",https://t.test/,tom,fresh,,otpauth://totp/x\n";
  auto preview = csv::parse_import(state, file.string());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(call("password_import_parse", R"({"path":")" + file.string() + R"("})"),
            json::write(*preview));
  // rfind with position 0 is a prefix test: it yields 0 if the text starts with the prefix. What
  // follows the prefix is left open.
  EXPECT_EQ(call("password_import_parse", R"({"path":"/nonexistent/in.csv"})")
                .rfind("!读取导入文件失败: ", 0),
            0u);
}

// Walks one vault from unconfigured through set up to locked, then breaks its lock. Each reply
// depends on the calls before it; the second vault_setup, for example, is refused because the
// first succeeded.
TEST_F(VaultCommandsTest, RepliesAndTaskFailures) {
  write_counting_salt();
  ASSERT_TRUE(store::init_step(state));
  EXPECT_EQ(call("vault_status"), "\"unconfigured\"");
  EXPECT_EQ(call("password_list"), "!密码库尚未创建");
  EXPECT_EQ(call("vault_setup", R"({"password":"password"})"), "null");
  EXPECT_EQ(call("vault_setup", R"({"password":"password"})"), "!密码库已存在，无需创建");
  EXPECT_EQ(call("password_list"), "[]");
  EXPECT_EQ(call("password_get", R"({"id":"none"})"), "null");
  EXPECT_EQ(call("password_delete", R"({"id":"none"})"), "!条目不存在: none");
  EXPECT_EQ(call("password_remove_never", R"({"origin":"https://x"})"), "null");
  EXPECT_EQ(call("password_list_never"), "[]");
  EXPECT_EQ(call("password_update", R"({"id":"none","username":"u","password":""})"),
            "!条目不存在: none");
  EXPECT_EQ(call("vault_lock"), "null");
  // A wrong password shows up as a failure to open the database, with detail after the colon, so
  // the prefix alone is compared. The status check that follows proves the failed attempt left the
  // vault locked.
  EXPECT_EQ(call("vault_unlock", R"({"password":"px"})")
                .rfind("!密码库建表失败（密钥不符或文件损坏）: ", 0),
            0u);
  EXPECT_EQ(call("vault_status"), "\"locked\"");
  // The successful setup accounts for the unlocked event and vault_lock for the locked one. The
  // refused setup and the failed unlock add nothing to the list.
  EXPECT_EQ(take_events(), (Strings{std::string(kUnlockedEvent), std::string(kLockedEvent)}));

  // A poisoned vault lock: a job fails as a task, a direct command answers the text itself.
  try {
    (void)state.vault.with([](app::VaultState&) { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
  }
  // An exception leaving the guarded callback poisons the lock for later users. Nothing in this
  // test restores it, so these checks have to come last. The prefix before the poison text differs
  // by command.
  const std::string poisoned(kPoisonedLockText);
  EXPECT_EQ(call("vault_status"), "!" + poisoned);
  EXPECT_EQ(call("vault_unlock", R"({"password":"password"})"), "!解锁任务执行失败: " + poisoned);
  EXPECT_EQ(call("vault_setup", R"({"password":"password"})"), "!设置任务执行失败: " + poisoned);
  EXPECT_EQ(call("password_delete", R"({"id":"x"})"), "!删除任务执行失败: " + poisoned);
  EXPECT_EQ(call("password_remove_never", R"({"origin":"x"})"), "!任务执行失败: " + poisoned);
  EXPECT_EQ(call("password_update", R"({"id":"x","username":"u","password":"p"})"),
            "!更新任务执行失败: " + poisoned);
}

// An empty password in an update means keep the stored one: the entry was saved with "one", the
// call sends "", and the reply still carries "one". The otpauth value is trimmed, from " k " to
// "k", and a null url comes back as null.
TEST_F(VaultCommandsTest, UpdateReplyCarriesTheStoredPassword) {
  unlocked_vault();
  auto saved = store::save_entry(state, "https://a", "ann", "one", std::nullopt);
  ASSERT_TRUE(saved);
  const std::string reply = call(
      "password_update",
      R"({"id":")" + saved->id + R"(","username":"bob","password":"","url":null,"otpauth":" k "})");
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed) << reply;
  EXPECT_EQ(parsed->as_object().find("password")->as_string(), "one");
  EXPECT_EQ(parsed->as_object().find("username")->as_string(), "bob");
  EXPECT_EQ(parsed->as_object().find("otpauth")->as_string(), "k");
  EXPECT_TRUE(parsed->as_object().find("url")->is_null());
}

// ---- the unlock popup -----------------------------------------------------------------------

class VaultPopupTest : public VaultTest {
 protected:
  std::vector<std::string> popups() {
    std::vector<std::string> out;
    for (auto& l : shell.window_labels())
      if (l.starts_with("popup-vault-unlock-")) out.push_back(l);
    return out;
  }
  // Draining lets the queued window work finish, so callers can inspect the popup straight away.
  void open(const std::string& host) {
    mod_passwords::popup::open_vault_unlock_popup(state, host);
    drain();
  }
};

// Windows and popups draw on one counter: win-1 takes 1, its popup 2, the second window 3 and that
// window's popup 4. The repeated open for win-1 uses up no number, which the later "win-3"
// confirms.
TEST_F(VaultPopupTest, OnePopupPerHostPlacedBeforeItShowsAndFollowingItsHost) {
  // Placers are installed before the popup opens, and the call log is cleared so that it starts
  // with this popup's own calls.
  mod_passwords::popup::install_placers();
  shell.clear_calls();
  open("win-1");
  open("win-1");
  ASSERT_EQ(popups(), (Strings{"popup-vault-unlock-2-win-1"}));
  const std::string label = popups()[0];
  auto w = shell.window(label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "密码库解锁");
  EXPECT_EQ(w->spec.url, "kes://app/index.html");
  EXPECT_EQ(w->spec.inner_size, (platform::Size{320, 240}));
  EXPECT_TRUE(w->spec.decorations);
  EXPECT_FALSE(w->spec.resizable);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_TRUE(w->spec.skip_taskbar);
  EXPECT_FALSE(w->spec.menu_bar);
  EXPECT_FALSE(w->spec.visible);  // built hidden
  EXPECT_EQ(w->spec.init_scripts.size(), 1u);
  // The spec says hidden while the live geometry says visible: the window is built hidden,
  // positioned, and then shown. Showing it first would let it appear in the wrong place for a
  // moment.
  EXPECT_TRUE(w->geometry.visible);
  EXPECT_TRUE(w->geometry.focused);
  // The content area: inner (100, 50) plus the default top 76; 10 inside its corner.
  EXPECT_EQ(w->geometry.outer_position, (platform::Point{110, 136}));

  // Collects just the position and show calls made for this popup, in the order they happened. The
  // first two must be position, then show; later calls are left open.
  Strings order;
  for (const auto& c : shell.calls())
    if (c.label == label && (c.op == "set_window_position" || c.op == "show_window"))
      order.push_back(c.op);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "set_window_position");
  EXPECT_EQ(order[1], "show_window");

  // The host moves: the popup follows, never below 0.
  ASSERT_TRUE(shell.set_window_position("win-1", {-300, 20}));
  // With the host at (-300, 20), x is -300 + 10 = -290 and is held at 0, while y is 20 + 76 + 10 =
  // 106.
  win::place_popups("win-1");
  drain();
  EXPECT_EQ(shell.window(label)->geometry.outer_position, (platform::Point{0, 106}));

  // A second host gets a popup of its own; each goes with its host.
  ASSERT_EQ(window(), "win-3");
  open("win-3");
  EXPECT_EQ(popups(), (Strings{"popup-vault-unlock-2-win-1", "popup-vault-unlock-4-win-3"}));
  // Closing win-1 must take its own popup along and leave the one belonging to win-3 alone.
  shell.fire_window_event({platform::WindowEventKind::CloseRequested, "win-1"});
  drain();
  EXPECT_EQ(popups(), (Strings{"popup-vault-unlock-4-win-3"}));
}

// ---- the save prompt and autofill -----------------------------------------------------------

namespace actions = mod_passwords::actions;

// Builds on the command fixture, so a test can feed in page reports directly and then answer the
// resulting prompt through `call`, as the popup's page would.
class AutofillTest : public VaultCommandsTest {
 protected:
  static constexpr std::string_view kLogin = "https://site.test/login";

  void SetUp() override {
    VaultCommandsTest::SetUp();
    mod_passwords::popup::install_placers();
  }
  // A tab of win-1 showing `url`.
  std::string site_tab(const std::string& url = std::string(kLogin)) {
    // The address is set twice: once in the tab's record and once as the page address the shell
    // reports for that webview.
    auto t = tab("win-1", url);
    shell.set_page_url(t.id, url);
    return t.id;
  }
  // Plays a login report sent by a page. `url` is the address the report claims and `page` the one
  // the page really has; they are equal unless a test passes `page` to make them differ. The
  // report runs on a worker, and the drain then lets the prompt open.
  void report(const std::string& tab_id, std::string_view url, std::string_view user,
              std::string_view pw, std::optional<std::string> page = std::nullopt) {
    const std::string page_url = page.value_or(std::string(url));
    on_worker([&] {
      actions::autofill_report(state, tab_id, page_url, url, user, pw);
      return 0;
    });
    drain();
  }
  // Returns a copy, so looking does not empty the slot. There are two layers to unwrap: access to
  // the guarded state may fail, and the slot may be empty. Both read as nullopt here.
  std::optional<app::PendingCapture> capture() {
    auto c = state.autofill_state.with([](app::AutofillState& s) { return s.capture; });
    return c ? *c : std::nullopt;
  }
  std::string nonce() {
    auto c = capture();
    return c ? c->nonce : "";
  }
  // Finds save prompts by label prefix, since their numbers depend on how many windows were made
  // before.
  Strings save_popups() {
    Strings out;
    for (auto& l : shell.window_labels())
      if (l.starts_with("popup-password-")) out.push_back(l);
    return out;
  }
  // What ran in the tab since the last call: "<world>|<script>".
  Strings evaluated(const std::string& tab_id) {
    auto v = shell.webview(tab_id);
    Strings out;
    if (!v) return out;
    // Starts at the count remembered for this tab, so a script is returned once. Scripts and their
    // worlds are parallel lists; `at` throws if the worlds list is the shorter one.
    for (std::size_t i = seen_[tab_id]; i < v->evaluated.size(); ++i)
      out.push_back(v->evaluated_worlds.at(i) + "|" + v->evaluated[i]);
    seen_[tab_id] = v->evaluated.size();
    return out;
  }
  void set(std::string_view key, std::string_view value) {
    (void)state.settings.with([&](json::Value& map) {
      // The settings value may not be an object yet, and as_object needs one, so an empty object
      // is put in first. Values are stored as strings, "true" and not a JSON boolean.
      if (!map.is_object()) map = json::Value(json::Object{});
      map.as_object().set(std::string(key), json::Value(value));
    });
  }
  // Number of scripts already handed out by `evaluated`, by tab id; a tab not seen before starts
  // at 0.
  std::map<std::string, std::size_t> seen_;
};

// There is a single capture slot for both tabs. The test follows it through a first report, a
// repeat, a replacement from another tab, a take by nonce and a discard by tab.
TEST_F(AutofillTest, CaptureSlotFollowsReportsTakesAndDiscards) {
  unlocked_vault();
  const std::string a = site_tab(), b = site_tab();
  report(a, kLogin, "alice", "pw");
  auto first = capture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tab, a);
  EXPECT_EQ(first->origin, "https://site.test");
  EXPECT_EQ(first->url, std::string(kLogin));
  // The nonce is 32 lowercase hex digits. A prompt's answer has to present it, which ties that
  // answer to one particular capture.
  EXPECT_EQ(first->nonce.size(), 32u);
  EXPECT_EQ(first->nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(save_popups().size(), 1u);
  const std::string popup = save_popups()[0];
  EXPECT_TRUE(popup.ends_with("-win-1"));
  EXPECT_EQ(shell.window(popup)->spec.title, "保存密码");
  EXPECT_EQ(shell.window(popup)->spec.inner_size, (platform::Size{300, 200}));
  EXPECT_TRUE(shell.window(popup)->geometry.visible);
  // The payload is compared as a whole string, so key order counts as well as content. The
  // password is not part of it.
  const std::string payload = R"({"tab_id":")" + a +
                              R"(","win_id":"win-1","origin":"https://site.test",)"
                              R"("username":"alice","exists":false,"nonce":")" +
                              first->nonce + R"("})";
  EXPECT_EQ(call("password_popup_payload"), payload);
  EXPECT_EQ(call("password_popup_payload"), payload);  // a copy: the slot keeps it

  // The same login from the same tab changes nothing and opens nothing.
  report(a, kLogin, "alice", "pw");
  // An unchanged nonce shows that the repeat kept the old capture. A fresh one would invalidate
  // the prompt already on screen.
  EXPECT_EQ(nonce(), first->nonce);
  EXPECT_EQ(save_popups().size(), 1u);
  // The same login from another tab replaces it; the one popup is told.
  take_events();
  // The replacement gets a new nonce, so an answer based on the first payload no longer fits. The
  // existing popup is reused and receives one event telling it to refresh.
  report(b, kLogin, "alice", "pw");
  const std::string second = nonce();
  EXPECT_NE(second, first->nonce);
  EXPECT_EQ(capture()->tab, b);
  EXPECT_EQ(save_popups(), (Strings{popup}));
  Strings told;
  for (const auto& e : take_events())
    if (e.starts_with("tab://password-save-request " + popup)) told.push_back(e);
  EXPECT_EQ(told.size(), 1u);

  // Takes: a wrong nonce leaves it, the right one empties the slot once.
  EXPECT_FALSE(actions::take_pending_capture(state, first->nonce));
  EXPECT_TRUE(capture());
  auto taken = actions::take_pending_capture(state, second);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->password, "pw");
  EXPECT_EQ(taken->url, std::string(kLogin));
  EXPECT_FALSE(actions::take_pending_capture(state, second));

  // Discards go by tab.
  report(a, kLogin, "alice", "pw2");
  // Tab b does not own the current capture, so its discard must change nothing; the same call for
  // tab a then clears the slot.
  actions::discard_pending_capture(state, b);
  EXPECT_TRUE(capture());
  actions::discard_pending_capture(state, a);
  EXPECT_FALSE(capture());
}

// The capture is taken out before origin and username are compared. The answer naming "bob"
// therefore fails and also uses up the nonce, so the correct answer with "alice" right after it
// fails too, and nothing is stored.
TEST_F(AutofillTest, AnswersTakeTheCaptureByNonceAndAMismatchConsumesIt) {
  unlocked_vault();
  const std::string a = site_tab();
  report(a, kLogin, "alice", "pw");
  std::string n = nonce();
  EXPECT_EQ(call("password_save",
                 R"({"nonce":")" + n + R"(","origin":"https://site.test","username":"bob"})"),
            "!保存目标与提示不一致");
  EXPECT_EQ(call("password_save",
                 R"({"nonce":")" + n + R"(","origin":"https://site.test","username":"alice"})"),
            "!保存请求已失效（nonce 不匹配）");
  EXPECT_TRUE(store::list_entries(state)->empty());

  // The slot is empty again, so the same login counts as new and gets a fresh nonce.
  report(a, kLogin, "alice", "pw");
  n = nonce();
  const std::string saved = call("password_save", R"({"nonce":")" + n +
                                                      R"(","origin":"https://site.test",)"
                                                      R"("username":"alice"})");
  auto entry = json::parse(saved);
  ASSERT_TRUE(entry && entry->is_object()) << saved;
  EXPECT_EQ(saved.rfind(R"({"id":")", 0), 0u) << "the record's own key order";
  EXPECT_EQ(entry->find("password")->as_string(), "pw");
  EXPECT_EQ(entry->find("url")->as_string(), std::string(kLogin));
  // The successful save spent this nonce, so a second answer to the same prompt is turned away.
  EXPECT_EQ(call("password_never_save", R"({"nonce":")" + n + R"(","origin":"https://site.test"})"),
            "!保存请求已失效（nonce 不匹配）");

  // An existing login prompts again, now as an update; never-save then silences the origin.
  report(a, kLogin, "alice", "pw");
  EXPECT_NE(call("password_popup_payload").find(R"("exists":true)"), std::string::npos);
  EXPECT_EQ(
      call("password_never_save", R"({"nonce":")" + nonce() + R"(","origin":"https://site.test"})"),
      "null");
  // Another username on the same site is silenced as well, because the never-save choice applies
  // to the origin and not to one login.
  report(a, kLogin, "carol", "x");
  EXPECT_FALSE(capture());
  // Locked, the never-save list cannot be read: the prompt comes, as not stored.
  ASSERT_TRUE(store::lock_vault(state));
  report(a, kLogin, "carol", "x");
  ASSERT_TRUE(capture());
  EXPECT_NE(call("password_popup_payload").find(R"("exists":false)"), std::string::npos);
}

// Each table row breaks one condition of an otherwise good report. The vault is unlocked
// throughout, so a missing capture cannot be put down to a locked vault.
TEST_F(AutofillTest, ReportsFromOtherSendersOrWithNothingStopSilently) {
  unlocked_vault();
  const std::string a = site_tab();
  struct Case {
    const char* what;
    std::string tab, url, user, pw, page;
  };
  const Case cases[] = {
      {"nothing typed", a, std::string(kLogin), "", "", std::string(kLogin)},
      {"another origin than the page's", a, "https://evil.test/", "alice", "pw",
       std::string(kLogin)},
      {"a page without an origin", a, "file:///tmp/login.html", "alice", "pw",
       "file:///tmp/login.html"},
      {"not a tab of a browser window", "tab-99", std::string(kLogin), "alice", "pw",
       std::string(kLogin)},
      {"the window's own page", "win-1", std::string(kLogin), "alice", "pw", std::string(kLogin)},
  };
  for (const auto& c : cases) {
    report(c.tab, c.url, c.user, c.pw, c.page);
    EXPECT_FALSE(capture()) << c.what;
  }
  set("password.save.enabled", "false");
  report(a, kLogin, "alice", "pw");
  EXPECT_FALSE(capture()) << "saving switched off";
  set("password.save.enabled", "true");
  // With saving back on, a report without a username is accepted, which also shows that the
  // refusals above did not block later reports from this tab.
  report(a, kLogin, "", "pw");
  EXPECT_TRUE(capture()) << "a password alone is enough";
  EXPECT_TRUE(save_popups().size() == 1u);
}

TEST_F(AutofillTest, ClosingTheSavePopupDropsItsCaptureAndPayload) {
  unlocked_vault();
  const std::string a = site_tab();
  report(a, kLogin, "alice", "pw");
  const std::string n = nonce();
  ASSERT_EQ(save_popups().size(), 1u);
  // Destroying the window stands for the user dismissing the prompt. The drain lets the close
  // handling run, which empties the slot; the old nonce is then worthless.
  ASSERT_TRUE(shell.destroy_window(save_popups()[0]));
  drain();
  EXPECT_FALSE(capture());
  EXPECT_EQ(call("password_popup_payload"), "null");
  EXPECT_EQ(call("password_save",
                 R"({"nonce":")" + n + R"(","origin":"https://site.test","username":"alice"})"),
            "!保存请求已失效（nonce 不匹配）");
  // The next prompt builds a new popup with a new number.
  report(a, kLogin, "alice", "pw");
  ASSERT_EQ(save_popups().size(), 1u);
}

// Steps through the choice made on page load: nothing without an open vault, the monitor script
// when there is nothing to fill, a direct fill for one account and a chooser for two. The two
// settings switch the monitor and the filling separately.
TEST_F(AutofillTest, PageLoadsChooseTheScriptByVaultAccountsAndSettings) {
  write_counting_salt();
  ASSERT_TRUE(store::init_step(state));
  const std::string t = site_tab();
  const std::string monitor = "kes-autofill|" + std::string(actions::password_monitor_script());
  // `evaluated` returns just what is new since the last call, so every load is judged by its own
  // scripts.
  auto load = [&] {
    actions::on_page_load(state, t, kLogin);
    return evaluated(t);
  };
  EXPECT_EQ(load(), Strings{}) << "no vault";
  ASSERT_TRUE(store::setup_vault(state, "password"));
  EXPECT_EQ(load(), Strings{monitor}) << "no accounts";
  set("password.save.enabled", "false");
  EXPECT_EQ(load(), Strings{}) << "no accounts, saving off";
  set("password.save.enabled", "true");

  auto one = store::save_entry(state, "https://site.test", "alice", "s\"ecret", std::nullopt);
  ASSERT_TRUE(one);
  // The column is cleared so that a value found after the load can only come from the fill itself.
  exec("UPDATE password_entries SET last_used_at = NULL");
  EXPECT_EQ(load(), (Strings{"kes-autofill|" + actions::fill_script("https://site.test", "alice",
                                                                    "s\"ecret", false)}));
  EXPECT_TRUE(store::get_entry(state, one->id)->value().last_used_at) << "touched";
  set("password.autofill.enabled", "false");
  // An account exists but filling is off, so the page falls back to the monitor script, which
  // depends on the saving switch.
  EXPECT_EQ(load(), Strings{monitor}) << "autofill off";
  set("password.autofill.enabled", "true");

  ASSERT_TRUE(store::save_entry(state, "https://site.test", "bob", "b", std::nullopt));
  // Gives alice a very old time, so the two entries cannot tie on updated_at when they were saved
  // within the same instant.
  exec("UPDATE password_entries SET updated_at = 5 WHERE username = 'alice'");
  // The expected list comes from the store's own query, so the check covers the chooser script and
  // not a particular order of accounts.
  const auto accounts = store::list_for_origin(state, "https://site.test");
  EXPECT_EQ(load(),
            (Strings{"kes-autofill|" + actions::chooser_script("https://site.test", accounts)}));
  actions::on_page_load(state, t, "about:blank");
  actions::on_page_load(state, t, "file:///tmp/a.html");
  EXPECT_EQ(evaluated(t), Strings{}) << "pages without an origin";
  ASSERT_TRUE(store::lock_vault(state));
  EXPECT_EQ(load(), Strings{}) << "locked";
}

// Submitting a login usually loads a new page, which must not drop the prompt. The first load
// after a report therefore keeps the capture and the second drops it; both pages share the origin,
// so it is the number of loads that decides.
TEST_F(AutofillTest, ThePageLoadASubmissionStartedKeepsItsCapture) {
  unlocked_vault();
  const std::string a = site_tab();
  report(a, kLogin, "alice", "pw");
  actions::on_page_load(state, a, "https://site.test/welcome");
  EXPECT_TRUE(capture()) << "the submission's own page";
  actions::on_page_load(state, a, "https://site.test/next");
  EXPECT_FALSE(capture()) << "the user went on";
  report(a, kLogin, "alice", "pw");
  set("password.save.enabled", "false");
  set("password.autofill.enabled", "false");
  // Two loads would normally drop the capture, as above. With saving and autofill both off it
  // survives.
  actions::on_page_load(state, a, kLogin);
  actions::on_page_load(state, a, kLogin);
  EXPECT_TRUE(capture()) << "both switched off: loads leave it alone";
}

// Filling on a selection needs a real key or mouse press in that tab, and one press pays for one
// fill. A page script calling on its own gets nothing.
TEST_F(AutofillTest, ASelectionFillsOncePerRealPress) {
  unlocked_vault();
  const std::string t = site_tab();
  ASSERT_TRUE(store::save_entry(state, "https://site.test", "alice", "old", std::nullopt));
  auto newer = store::save_entry(state, "https://site.test", "bob", "pw", std::nullopt);
  ASSERT_TRUE(newer);
  // The page address stays at the login page while `url` is what the selection claims, so a test
  // can make the two disagree.
  auto select = [&](std::string_view user, std::string_view url = kLogin) {
    on_worker([&] {
      actions::autofill_select(state, t, kLogin, url, user);
      return 0;
    });
    return evaluated(t);
  };
  EXPECT_EQ(select("bob"), Strings{}) << "no press";
  shell.fire_user_input(t);
  // The last argument is true here and false on page load: an explicit choice by the user forces
  // the fill.
  const Strings filled{"kes-autofill|" +
                       actions::fill_script("https://site.test", "bob", "pw", true)};
  EXPECT_EQ(select("bob"), filled);
  EXPECT_EQ(select("bob"), Strings{}) << "the press was spent";
  shell.fire_user_input(t);
  EXPECT_EQ(select("bob", "https://evil.test/"), Strings{}) << "another origin";
  // The refused cases get a press of their own, so an empty result must come from the origin, the
  // unknown name or the lock, and not from a missing press.
  shell.fire_user_input(t);
  EXPECT_EQ(select("nobody"), Strings{});
  ASSERT_TRUE(store::lock_vault(state));
  shell.fire_user_input(t);
  EXPECT_EQ(select("bob"), Strings{}) << "locked";
}

TEST(AutofillScripts, StringsAndTemplates) {
  // A value that looks like a placeholder is written as it stands.
  const std::string fill = actions::fill_script("https://a.test", "__PASS__", "__USER__", false);
  EXPECT_NE(fill.find(R"(var username = "__PASS__";)"), std::string::npos);
  EXPECT_NE(fill.find(R"(var password = "__USER__";)"), std::string::npos);
  EXPECT_NE(fill.find("var force = false;"), std::string::npos);
  EXPECT_NE(fill.find(R"(location.origin !== "https://a.test")"), std::string::npos);
  records::PasswordSummary s1, s2;
  // The quote must be escaped inside the script's string, while "</script>" stays as it is. The
  // second account has an empty username and must still keep its place in the list.
  s1.username = "an\"n</script>";
  s2.username = "";
  const std::string chooser = actions::chooser_script("https://a.test", {s1, s2});
  EXPECT_NE(chooser.find(R"(var names = ["an\"n</script>",""];)"), std::string::npos)
      << chooser.substr(0, 400);
}

// ---- the password menu ----------------------------------------------------------------------

TEST_F(AutofillTest, MenuItemsOpenThePopupOrAskThePageForAWizard) {
  namespace menu = mod_passwords::menu;
  // No active window is recorded yet, so there is nowhere to open the wizard, and the request must
  // not be left pending for a later window.
  menu::on_menu_event(state, "password-export");
  EXPECT_EQ(call("password_wizard_pending"), "null") << "no window was active";
  (void)state.last_active_window.with([](std::optional<std::string>& w) { w = "win-1"; });
  menu::on_menu_event(state, "password-import");
  menu::on_menu_event(state, "password-export");
  drain();
  Strings wizard_events;
  for (const auto& e : take_events())
    if (e.starts_with("tab://password-wizard")) wizard_events.push_back(e);
  EXPECT_EQ(wizard_events, (Strings{R"(tab://password-wizard win-1 {"wizard":"import"})",
                                    R"(tab://password-wizard win-1 {"wizard":"export"})"}));
  // Both events were sent, but a single pending wizard is kept: "export" replaced "import".
  // Reading it clears it, so the next call answers null.
  EXPECT_EQ(call("password_wizard_pending"), R"("export")");
  EXPECT_EQ(call("password_wizard_pending"), "null");
  bool passwords_tab = false;
  for (const auto& t : app::window_tabs(state, "win-1"))
    passwords_tab |= t.url == "about:passwords";
  EXPECT_TRUE(passwords_tab);

  // No vault has been created in this test; the setup item opens the same popup that is used for
  // unlocking.
  menu::on_menu_event(state, "password-setup");
  drain();
  bool unlock = false;
  for (auto& l : shell.window_labels()) unlock |= l.starts_with("popup-vault-unlock-");
  EXPECT_TRUE(unlock);
  (void)state.last_active_window.with([](std::optional<std::string>& w) { w = "win-77"; });
  // The recorded window no longer exists. The request is dropped, and the pending slot stays
  // empty.
  menu::on_menu_event(state, "password-import");
  EXPECT_EQ(call("password_wizard_pending"), "null") << "a window that is gone";
}

}  // namespace
}  // namespace kes
