// The password vault under a real X server: its pages, its page scripts in their own world, and
// logins filled and saved in pages.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "mod_passwords/actions.h"
#include "page_load/page_load.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "support/gui_fixture.h"
#include "tab/tabs.h"

using namespace kes::test::gui;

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

// `python3 -m http.server` on a free loopback port over `folder`; its address, or "" when it did
// not say where it serves.
std::string start_http_server(Child& child, const fs::path& folder, const fs::path& log,
                              const std::vector<std::string>& env) {
  child = spawn({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                 folder.string()},
                env, log);
  const std::regex serving(R"(port (\d+))");
  std::string address;
  poll_until(
      [&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        if (std::regex_search(text, m, serving)) address = "http://127.0.0.1:" + m[1].str();
        return !address.empty();
      },
      15s);
  return address;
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
  return poll_until(
      [&] {
        return run_capture("DISPLAY=" + display + " xdotool search --onlyvisible --name '^" + name +
                           "$' 2>/dev/null")
            .empty();
      },
      30s);
}

}  // namespace

// about:passwords sets a vault up from the keyboard alone; the file it writes is a vault that
// kes-invoke then unlocks with the same master password.
TEST_F(GuiTest, AVaultSetUpInThePasswordPageUnlocksInTheTool) {
  const fs::path vault = home_ / ".local/share/com.kesoft.kes/1/user/passwords.sdb";
  std::string form, listed;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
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
  auto read_xbel = [&] {
    std::ifstream in(xbel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::map<std::string, std::string> chosen;
  std::string recent;
  int code = run_shell({}, [&](kes::platform::Shell& s) {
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
    poll_until([&] { return read_xbel().find(plain) != std::string::npos; }, 15s);
    recent = read_xbel();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(chosen["passwords.csv"], (folder / "passwords.csv").string());
  EXPECT_EQ(chosen["plain.csv"], (folder / "plain.csv").string());
  EXPECT_NE(recent.find("plain.csv"), std::string::npos) << recent;
  EXPECT_EQ(recent.find("passwords.csv"), std::string::npos) << recent;
  EXPECT_NE(recent.find("file:///home/u/earlier.txt"), std::string::npos) << recent;
}

TEST_F(AutofillScriptsTest, MonitorFillAndChooserWorkInTheirWorldOnly) {
  PageServer server(std::map<std::string, std::string>{{"/login.html", std::string(kLoginPage)}});
  const std::string origin = server.url("");
  std::map<std::string, std::string> seen;
  int code = run_tab(server.url("/login.html"), {}, [&](kes::platform::Shell& s) {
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
    note("forced", in_world(s, actions::fill_script(origin, "bob", "other", true),
                            "const u = document.getElementById('s').value;"
                            "return u === 'bob' && u + ' ' + document.getElementById('p').value;"));
    // Script strings carry every character through.
    const std::string all = "\"\\\n\r\t\u2028\u2029\x01\x1f\x7f'</script>中";
    note("literal", in_world(s, "document.body.dataset.lit = " + kes::js_string_literal(all) + ";",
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
  });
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
    auto d = key_driver(s);
    if (!d) return;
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
