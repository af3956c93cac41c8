/*
 * Runs the program's start-up, menus, access checks, page bridge and window keys against a
 * headless shell that records calls. Most tests stand on StartupTest, which puts the data root
 * into a fresh temporary folder and installs the application state, the start-up record and the
 * shell as process-wide pointers; fixtures derived from it run its SetUp first and, where they
 * have their own TearDown, its TearDown last. Work posted to the main thread waits in the shell
 * until run_pending, so tests can look at the state on both sides of it. The assertions then read
 * the recorded calls, windows, message boxes and events.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "events/events.h"
#include "runtime/runtime.h"

#include "app/app_state.h"
#include "app/open_args.h"
#include "commands/bind.h"
#include "commands/bind_all.h"
#include "commands/catalogue.h"
#include "context/context.h"
#include "context_menus/context_menus.h"
#include "data/data.h"
#include "invoke/tool_init.h"
#include "lib/bridge.h"
#include "lib/entry.h"
#include "lib/menu_events.h"
#include "lib/registration.h"
#include "lib/setup.h"
#include "lib/shell_commands.h"
#include "lib/startup.h"
#include "lib/tab_seams.h"
#include "lib/windows.h"
#include "lib/wizard.h"
#include "main_menus/main_menus.h"
#include "mod_bookmarks/dialogs.h"
#include "platform/headless/headless_shell.h"
#include "platform/page_scripts.h"
#include "settings/builtin_texts.h"
#include "settings/settings.h"
#include "support/wait.h"
#include "tab/tabs.h"
#include "win/keys.h"
#include "win/win.h"

namespace fs = std::filesystem;
using namespace kes;
using platform::HeadlessShell;

namespace {

// The switch must be a whole argument, in exact case, at some position after argv[0]. The second
// row has it at index 2, behind a file name, so a check of argv[1] alone would fail.
TEST(ModeSwitch, OnlyTheExactSwitchAfterTheProgramPathMakesAParserChild) {
  struct Case {
    std::vector<std::string> argv;
    bool parser;
  };
  const std::vector<Case> cases = {
      {{"kestrova", "--plugin-parser"}, true},
      {{"kestrova", "/tmp/a.txt", "--plugin-parser"}, true},
      {{"kestrova", "--plugin-parser=1"}, false},
      {{"kestrova", "--PLUGIN-PARSER"}, false},
      {{"kestrova", "-plugin-parser"}, false},
      {{"--plugin-parser"}, false},  // the program path is never the switch
      {{"kestrova"}, false},
  };
  // Each row has at least one argument, so back() is valid for the failure text.
  for (const auto& c : cases) EXPECT_EQ(lib::is_parser_child(c.argv), c.parser) << c.argv.back();
}

// A start that finds a running instance which never confirms the hand-over ends with a failure
// status; it builds no shell, so no second primary runs on the same data root.
TEST(Entry, AnUnconfirmedHandOverEndsTheStartWithoutAShell) {
  char tmpl[] = "/tmp/kes-entry-XXXXXX";
  // mkdtemp replaces the X's in place, so its argument has to be a writable array, not a string
  // literal.
  const fs::path runtime = mkdtemp(tmpl);
  std::optional<std::string> saved;
  // The value is copied before setenv runs, because the pointer from getenv may not survive a
  // change of the variable. An empty optional means the variable was unset, which is put back
  // differently from an empty value.
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The start has to look for a running instance under this same name; at any other path it would
  // find none and go on to build a shell.
  const fs::path sock = runtime / "com.kesoft.kes.sock";
  // This socket plays the hung instance. It listens but nothing accepts, so the kernel still
  // completes a client's connection from the backlog, and the client then waits for an answer that
  // does not come.
  const int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size (108 bytes on Linux) and strcpy does not check it. The path here
  // takes 42 bytes with its terminator; a longer folder template would have to stay within that
  // limit.
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(hung, 16), 0);

  // The char* entries point into these strings, so args must outlive the call and must not change
  // once the pointers are taken.
  std::vector<std::string> args{"kestrova", "a.txt"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  bool built = false;
  // The factory builds nothing: it notes that it was reached and fails. A start that wrongly goes
  // on is therefore seen in the flag and opens no window.
  const int code = lib::run(static_cast<int>(argv.size()), argv.data(),
                            [&]() -> Result<std::unique_ptr<platform::Shell>> {
                              built = true;
                              return fail("no shell wanted");
                            });
  EXPECT_EQ(code, lib::kUnconfirmedHandoverExitStatus);
  // Checked apart from the constant, since the comparison above would still pass if the constant
  // itself became 0.
  EXPECT_NE(code, 0);
  EXPECT_FALSE(built);

  ::close(hung);
  // Later tests in this process read the same environment, so the variable goes back to its old
  // value or to being unset.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::remove_all(runtime);
}

// A hermetic start-up: temp default root, headless shell, fresh state and start-up record.
class StartupTest : public ::testing::Test {
 protected:
  // Prepares everything start-up reads but does not run it. A test first writes its indicator
  // file, replaces the probe or adds seams, and then calls lib::setup itself.
  void SetUp() override {
    char tmpl[] = "/tmp/kes-lib-XXXXXX";
    // Each test gets a folder of its own, so nothing is left over from an earlier test and
    // parallel runs do not meet.
    dir_ = mkdtemp(tmpl);
    root_ = dir_ / "share" / "com.kesoft.kes";
    // Both variables lead into the temporary folder, which keeps code that reads them out of the
    // user's own folders.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
    install_env();
    state_ = app::AppState::create();
    // install_app_state hands back the state that was installed before; TearDown puts it back.
    previous_state_ = app::install_app_state(state_.get());
    start_ = std::make_unique<lib::Startup>();
    // Browser registration writes a desktop entry. This keeps it under dir_, where TearDown
    // removes it, instead of in the user's applications folder.
    start_->applications_dir = [this]() -> Result<fs::path> { return dir_ / "applications"; };
    // Picks the first window whose label begins with "win-", so the bootstrap and wizard windows
    // are not offered as targets. Before init has made a browser window the answer is nullopt.
    start_->url_opener.target_window = [this]() -> std::optional<std::string> {
      for (const auto& l : shell_.window_labels())
        if (l.rfind("win-", 0) == 0) return l;
      return std::nullopt;
    };
    // Records "window url" instead of opening a tab. The lock lets the opener run on another
    // thread than the test that reads the list.
    start_->url_opener.open_tab = [this](const std::string& win, const std::string& url) {
      std::lock_guard lock(opened_mutex_);
      opened_.push_back(win + " " + url);
      return Result<void>{};
    };
    lib::install_startup(start_.get());
    platform::install_shell(&shell_);
  }
  // The order matters. Background work stops first because it may still use the state, the shell
  // and the folder; then the process-wide pointers are taken out while the objects behind them
  // still live; the folder goes last.
  void TearDown() override {
    runtime::stop();                   // joins the registration task before its folder goes
    settings::set_menu_rebuilder({});  // the seams installed one that rebuilds state_'s bar
    platform::install_shell(nullptr);
    lib::install_startup(nullptr);
    app::install_app_state(previous_state_);
    data::set_environment(data::Environment::system());
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Starts from the system's environment and overrides what a test must control. A second call
  // replaces the whole environment, probe included. The default_root callback captures this, so
  // TearDown installs the system environment again before the fixture is destroyed.
  void install_env(std::function<bool(const fs::path&)> probe = nullptr) {
    auto env = data::Environment::system();
    env.default_root = [this]() -> Result<fs::path> { return root_; };
    // Without an argument the system's own write probe stays in force; a test passes one to make a
    // root look unwritable.
    if (probe) env.write_probe = std::move(probe);
    env.installed_resource_folder = [] { return std::optional<fs::path>(); };
    env.show_version_notice = [](std::string_view, std::string_view) {};
    data::set_environment(std::move(env));
  }
  // Must run before lib::setup, which reads the file. The text is written without a newline and
  // replaces earlier content, so an empty text gives an existing but empty file, which is a
  // different case from no file at all.
  void write_indicator(const std::string& text) {
    fs::create_directories(root_);
    std::ofstream(root_ / "APP_DATA_ROOT.txt") << text;
  }
  // Lists the labels in order of creation, including windows closed since; shell_.window_labels()
  // lists the windows that are open now.
  std::vector<std::string> window_creations() const {
    std::vector<std::string> out;
    for (const auto& c : shell_.calls_of("create_window")) out.push_back(c.label);
    return out;
  }
  // The flag sits behind a guard: with() runs the callback on it and returns the result wrapped,
  // which is why the value is dereferenced.
  bool init_done() {
    return *state_->init_done.with([](bool& b) { return b; });
  }
  // Returns a copy made under the lock, so the caller can compare it while the opener may still
  // add entries.
  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }

  // root_ is the default data root inside dir_. SetUp only computes the path; the folder appears
  // when setup or write_indicator makes it.
  fs::path dir_, root_;
  HeadlessShell shell_;
  std::unique_ptr<app::AppState> state_;
  // Not owned. It is null when no state was installed before this test.
  app::AppState* previous_state_ = nullptr;
  std::unique_ptr<lib::Startup> start_;
  // Guards opened_.
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
};

// No indicator file exists here, so setup accepts the default root and runs init within the same
// call, without a wizard.
TEST_F(StartupTest, SoundRootRunsInitInItsOrder) {
  std::vector<std::string> names;
  for (const auto& step : lib::init_steps()) names.emplace_back(step.name);
  // The whole list is compared, so a step that is added, removed or moved has to be changed here
  // too.
  EXPECT_EQ(names,
            (std::vector<std::string>{"data_dir", "settings", "shortcuts", "logger", "bookmarks",
                                      "history", "todos", "clipboard", "notes", "downloads",
                                      "vault", "file_rules", "plugins", "first_window", "menu_bar",
                                      "pending_urls", "command_line", "browser_registration"}));

  ASSERT_TRUE(lib::setup(*state_));
  EXPECT_EQ(window_creations(), (std::vector<std::string>{"bootstrap-0", "win-1"}));
  // The first window is a hidden blank one; the browser window the user sees is win-1, made by
  // init.
  auto boot = shell_.window("bootstrap-0");
  EXPECT_FALSE(boot->spec.visible);
  EXPECT_EQ(boot->spec.url, "about:blank");
  EXPECT_EQ(boot->spec.title, "Kestrova");
  EXPECT_EQ(shell_.window("win-1")->spec.url, "kes://app/index.html");
  EXPECT_FALSE(shell_.menu_bar().empty());
  // The window comes before the menu bar.
  auto calls = shell_.calls();
  // Both indexes start at 0 and the comparison is strict, so a menu bar that was never set leaves
  // menu at 0 and fails. That win-1 was created is already checked above.
  std::size_t win = 0, menu = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == "create_window" && calls[i].label == "win-1") win = i;
    if (calls[i].op == "set_menu_bar") menu = i;
  }
  EXPECT_LT(win, menu);
  EXPECT_TRUE(init_done());
  // The folders belong under the root's subfolder "1", not directly in the root.
  for (const char* sub : {"user", "logs", "res", "temp"})
    EXPECT_TRUE(fs::is_directory(root_ / "1" / sub));
  // The root was empty before this run, so a filled settings object shows that the defaults were
  // loaded.
  EXPECT_TRUE(*state_->settings.with(
      [](json::Value& v) { return v.is_object() && !v.as_object().empty(); }));

  // Init runs once per process.
  ASSERT_TRUE(lib::init(*state_));
  // A second run of the steps would have made another window; the count stays at bootstrap-0 and
  // win-1.
  EXPECT_EQ(window_creations().size(), 2u);
}

// The accelerator of menu item `id` in the shell's current menu bar.
std::optional<platform::KeyChord> menu_chord(const std::vector<platform::MenuItem>& items,
                                             std::string_view id) {
  // Searches depth first. nullopt stands for an item without an accelerator as well as for no such
  // item, so a test that expects nullopt should also see the chord before or after, to know that
  // the item is there.
  for (const auto& item : items) {
    if (item.id == id) return item.accelerator;
    if (auto inner = menu_chord(item.children, id)) return inner;
  }
  return std::nullopt;
}

// Init leaves the menu bar to follow the shortcut commands while the program runs.
TEST_F(StartupTest, TheRunningMenuBarFollowsShortcutChangesAndCapture) {
  lib::install_process_seams();  // the menu bar's rebuilder among them, as the program's entry
  ASSERT_TRUE(lib::setup(*state_));
  const platform::KeyChord ctrl_q{platform::kControl, "q"};
  const platform::KeyChord shift_ctrl_y{platform::kControl | platform::kShift, "y"};
  // Ctrl+Q is the starting point for the capture check below, where quit has to keep this chord.
  ASSERT_EQ(menu_chord(shell_.menu_bar(), "quit"), ctrl_q);

  // The text has its modifiers in another order and a capital letter. "Shift+Ctrl+Y" is still read
  // as Control|Shift with the keysym "y", which is what shift_ctrl_y holds.
  auto map = json::parse(R"({"new_window": "Shift+Ctrl+Y"})");
  ASSERT_TRUE(map);
  ASSERT_TRUE(settings::set_shortcuts(*state_, *map));
  EXPECT_EQ(menu_chord(shell_.menu_bar(), "new_window"), shift_ctrl_y);

  // While a chord is recorded, only quit keeps its key.
  ASSERT_TRUE(settings::begin_shortcut_capture(*state_));
  EXPECT_EQ(menu_chord(shell_.menu_bar(), "new_window"), std::nullopt);
  EXPECT_EQ(menu_chord(shell_.menu_bar(), "quit"), ctrl_q);
  ASSERT_TRUE(settings::end_shortcut_capture(*state_));
  // The end of the capture brings back the changed chord, not the default one.
  EXPECT_EQ(menu_chord(shell_.menu_bar(), "new_window"), shift_ctrl_y);
}

// A short list of steps stands in for the real ones, so the stopping rule is tested without
// touching any data.
TEST_F(StartupTest, AFailingStepEndsInitThere) {
  std::vector<std::string> ran;
  std::vector<lib::InitStep> steps = {
      {"a", [](app::AppState&) { return Result<void>{}; }},
      {"b",
       [](app::AppState&) -> Result<void> {
         return fail(lib::setup_error("file_handler_rules.json 格式错误: x"));
       }},
      {"c", [](app::AppState&) { return Result<void>{}; }},
  };
  // The callback also gets the name of a step that fails, so the last name in ran is the step that
  // ended the run: "b" is there, and "c" was not started.
  auto r = lib::run_init_steps(*state_, steps, [&](std::string_view n) { ran.emplace_back(n); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file_handler_rules.json 格式错误: x");
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

// The root is checked before any window is made. A refusal gives one message box and no window,
// the bootstrap window included.
TEST_F(StartupTest, UnwritableDefaultRootShowsOneErrorBoxAndFails) {
  // This probe refuses every folder, which works even for a user such as root whom file
  // permissions would not stop.
  install_env([](const fs::path&) { return false; });
  auto r = lib::setup(*state_);
  ASSERT_FALSE(r);
  auto boxes = shell_.message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, platform::MessageKind::Error);
  EXPECT_EQ(boxes[0].title, "Kestrova");
  // The box shows a fixed sentence, an empty line and then the same error that setup returns.
  EXPECT_EQ(boxes[0].text, std::string(lib::kSetupRootFailure) + "\n\n" + r.error());
  EXPECT_TRUE(window_creations().empty());
}

TEST_F(StartupTest, BootstrapWindowFailureFailsSetupWithoutABox) {
  // The first create_window call of a start is the one for bootstrap-0, so the prepared failure
  // hits that window. Its text comes back unchanged from setup, and the error box stays reserved
  // for root problems.
  shell_.fail_next("create_window", "cannot open window");
  auto r = lib::setup(*state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open window");
  EXPECT_TRUE(shell_.message_boxes().empty());
}

// One indicator text with the mode and reason that the wizard's payload must then carry.
struct IndicatorCase {
  std::string indicator;  // "@gone" stands for a folder that does not exist
  std::string mode, reason;
};

// TEST_P needs both a test fixture and the parameter interface; deriving from the two gives each
// case the temporary root of StartupTest.
class IndicatorTest : public StartupTest, public ::testing::WithParamInterface<IndicatorCase> {};

TEST_P(IndicatorTest, ProblemIndicatorsOpenTheWizardInsteadOfInit) {
  const auto& c = GetParam();
  // The parameters are made before any fixture exists and cannot know dir_, so the marker is
  // turned into a real path here.
  write_indicator(c.indicator == "@gone" ? (dir_ / "gone").string() : c.indicator);
  ASSERT_TRUE(lib::setup(*state_));
  // The wizard takes the place of init, so no win-1 is created.
  EXPECT_EQ(window_creations(), (std::vector<std::string>{"bootstrap-0", "wizard-data-root"}));
  auto wizard = shell_.window("wizard-data-root");
  EXPECT_EQ(wizard->spec.title, "数据存储位置");
  // The position checked below follows from this size: (1920 - 520) / 2 = 700 and (1080 - 300) / 2
  // = 390.
  EXPECT_EQ(wizard->spec.inner_size, (platform::Size{520, 300}));
  EXPECT_TRUE(wizard->geometry.visible);
  // Centred on the 1920 x 1080 stand-in monitor.
  EXPECT_EQ(wizard->geometry.inner_position, (platform::Point{700, 390}));
  EXPECT_FALSE(init_done());
  auto payload = *lib::get_data_root_wizard_payload(*state_);
  EXPECT_EQ(payload["mode"], json::Value(c.mode));
  EXPECT_EQ(payload["reason"], json::Value(c.reason));
  EXPECT_EQ(*lib::get_data_root_wizard_payload(*state_), payload);  // read twice, kept
}

// An empty or relative text is no usable indicator and gives no reason. An absolute path to a
// folder that is gone is well formed, so the root is called invalid and the reason says why.
INSTANTIATE_TEST_SUITE_P(Indicators, IndicatorTest,
                         ::testing::Values(IndicatorCase{"", "indicator-corrupt", ""},
                                           IndicatorCase{"relative/path", "indicator-corrupt", ""},
                                           IndicatorCase{"@gone", "invalid-root", "missing"}));

// Follows one start from the wizard to a running program: refused paths, the accepted path, init
// posted to the main thread, and delivery of the address that waited.
TEST_F(StartupTest, WizardConfirmationValidatesThenRunsInitOnce) {
  write_indicator((dir_ / "gone").string());
  ASSERT_TRUE(lib::setup(*state_));

  // A second start while the wizard shows: its addresses wait for init.
  std::vector<std::string> argv = {"kestrova", "https://a.example/", "nodot"};
  // The callback that would post to the main thread runs its work at once, so the result can be
  // checked right after the call. Of the arguments after the program path, only the web address is
  // kept; "nodot" is dropped.
  lib::second_instance(
      *state_, start_->url_opener, [](std::function<void()> f) { f(); }, argv, "/");
  EXPECT_EQ(*state_->pending_urls.with([](auto& v) { return v; }),
            std::vector<std::string>{"https://a.example/"});

  // An existing path that is a file and not a folder, for the third row below.
  fs::path file = dir_ / "file.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::string error;
  };
  // The first path is made of blanks, among them the ideographic space U+3000, so trimming must go
  // beyond ASCII. The path "." names an existing folder and is refused all the same, because being
  // absolute is a condition of its own.
  for (const Case& c :
       std::vector<Case>{{" \t\u3000", std::string(lib::kRootEmpty)},
                         {(dir_ / "missing").string(), std::string(lib::kRootUnusable)},
                         {file.string(), std::string(lib::kRootUnusable)},
                         {".", std::string(lib::kRootNotAbsolute)},
                         {"relative/dir", std::string(lib::kRootNotAbsolute)}}) {
    auto r = lib::confirm_data_root(*state_, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  // A folder whose name the indicator's UTF-8 cannot hold.
  const fs::path odd = dir_ / "r\xffoot";
  // The byte 0xFF cannot occur in UTF-8, yet Linux allows it in a file name. The folder therefore
  // exists and is absolute, and only its name stands in the way.
  fs::create_directories(odd);
  auto refused = lib::confirm_data_root(*state_, odd.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(data::kRootNameNotUtf8)) << refused.error();
  // A refused path posts no work and leaves the wizard open, so the user can enter another one.
  EXPECT_EQ(shell_.pending_count(), 0u);
  EXPECT_TRUE(shell_.has_window("wizard-data-root"));

  fs::path chosen = dir_ / "chosen";
  fs::create_directories(chosen);
  // Blanks around the path and a slash at its end are accepted.
  auto ok = lib::confirm_data_root(*state_, "  " + chosen.string() + "/ ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null());
  EXPECT_FALSE(shell_.has_window("wizard-data-root"));
  EXPECT_FALSE(init_done());  // init is posted to the main thread
  // This confirmation arrives while the first init is still waiting in the queue. It also
  // succeeds, and the single browser window found below shows that init still ran once.
  ASSERT_TRUE(lib::confirm_data_root(*state_, chosen.string()));  // a second confirmation
  // Runs the posted work on this thread; until here the program has a chosen root but no browser
  // window.
  shell_.run_pending();
  EXPECT_TRUE(init_done());
  // The data folders are made under the chosen root, not under the default one.
  EXPECT_TRUE(fs::is_directory(chosen / "1" / "user"));
  std::vector<std::string> browsers;
  for (const auto& l : shell_.window_labels())
    if (l.rfind("win-", 0) == 0) browsers.push_back(l);
  EXPECT_EQ(browsers.size(), 1u);
  // The address that came in while the wizard was showing goes to the new window once init has
  // made it, and the waiting list is emptied so that it is not opened again.
  EXPECT_EQ(opened(), std::vector<std::string>{browsers[0] + " https://a.example/"});
  EXPECT_TRUE(state_->pending_urls.with([](auto& v) { return v.empty(); }).value());

  // After init a second start opens directly.
  lib::second_instance(
      *state_, start_->url_opener, [](std::function<void()> f) { f(); },
      std::vector<std::string>{"kestrova", "b.html"}, "/");
  // With init done nothing is queued. The newest entry is the file name, passed to the opener just
  // as it was given.
  EXPECT_EQ(opened().back(), browsers[0] + " b.html");
}

TEST_F(StartupTest, ClosingTheStartupWizardQuits) {
  write_indicator("");
  ASSERT_TRUE(lib::setup(*state_));
  // The user closes the wizard without choosing a root. Init has nothing to run on, so the program
  // ends with status 0.
  shell_.fire_window_event({platform::WindowEventKind::CloseRequested, "wizard-data-root", {}, {}});
  EXPECT_EQ(shell_.exit_code(), 0);
  EXPECT_FALSE(init_done());
}

TEST_F(StartupTest, RootChangeFromTheMenuOnlyTakesEffectAfterRestart) {
  ASSERT_TRUE(lib::setup(*state_));
  // Kept for the comparison after the change: the running program must stay on the root it started
  // with.
  auto before = *state_->data_root.with([](auto& r) { return r; });
  // This is the payload that the menu item sends. The mode "menu-change" sets the other title and
  // makes a confirmation save the choice without running init.
  json::Object payload;
  payload.set("mode", json::Value("menu-change"));
  payload.set("defaultRoot", json::Value(root_.string()));
  payload.set("hint", json::Value(""));
  payload.set("reason", json::Value(""));
  ASSERT_TRUE(lib::open_data_root_wizard(*state_, json::Value(payload)));
  ASSERT_TRUE(lib::open_data_root_wizard(*state_, json::Value(payload)));  // replaces the first
  EXPECT_EQ(shell_.window("wizard-data-root")->spec.title, "更改数据根文件夹");
  // The label can belong to one window at a time, so the second call takes the first wizard down
  // before it makes its own.
  EXPECT_EQ(shell_.calls_of("destroy_window").size(), 1u);
  // The wizard's page takes the text-field switches like every page with fields.
  const auto scripts = shell_.window("wizard-data-root")->spec.init_scripts;
  EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(), [](const std::string& script) {
    return script.find("__kesTextAutoCfg") != std::string::npos;
  }));

  fs::path chosen = dir_ / "elsewhere";
  fs::create_directories(chosen);
  ASSERT_TRUE(lib::confirm_data_root(*state_, chosen.string()));
  // Posted work runs before the boxes are read, so anything the confirmation left in the queue
  // would show its effect here.
  shell_.run_pending();
  auto boxes = shell_.message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "App数据根文件夹已更改，重启应用后生效。");
  EXPECT_EQ(boxes[0].title, "Kestrova");
  // The root in use is unchanged, while the indicator file in the default root holds the choice
  // for the next start.
  EXPECT_EQ(*state_->data_root.with([](auto& r) { return r; }), before);
  EXPECT_TRUE(fs::exists(root_ / "APP_DATA_ROOT.txt"));

  // Closing a menu-opened wizard leaves the program running.
  ASSERT_TRUE(lib::open_data_root_wizard(*state_, json::Value(payload)));
  shell_.fire_window_event({platform::WindowEventKind::CloseRequested, "wizard-data-root", {}, {}});
  // exit_code is empty as long as nothing has asked the program to quit. The same close request
  // ends the program when the wizard belongs to start-up.
  EXPECT_FALSE(shell_.exit_code());
  EXPECT_FALSE(shell_.has_window("wizard-data-root"));
}

TEST_F(StartupTest, QuitFromWizardClosesEverythingAndExits) {
  write_indicator("");
  ASSERT_TRUE(lib::setup(*state_));
  auto r = lib::quit_from_wizard(*state_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // Every window has to go, the hidden bootstrap window as well as the wizard.
  EXPECT_TRUE(shell_.window_labels().empty());
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(StartupTest, PayloadWithoutModeCountsAsStartup) {
  // The number 5 is not even an object, so no mode can be read from it. The wizard opens with the
  // start-up title instead of failing.
  ASSERT_TRUE(lib::open_data_root_wizard(*state_, json::Value(5)));
  EXPECT_EQ(shell_.window("wizard-data-root")->spec.title, "数据存储位置");
}

TEST(Registration, DesktopEntryNamesTheProgramForWebAddresses) {
  // In a desktop entry %u is where the desktop puts the address to open. The program path stands
  // in quotes, and %u has to stay outside them.
  EXPECT_EQ(lib::desktop_entry("/opt/kestrova/bin/kestrova"),
            "[Desktop Entry]\nType=Application\nName=Kestrova\n"
            "Exec=\"/opt/kestrova/bin/kestrova\" %u\n"
            "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
            "Categories=Network;WebBrowser;\nTerminal=false\n");
  // Blanks stay inside the quotes; quote, dollar, backquote, backslash and percent are escaped.
  std::string entry = lib::desktop_entry("/home/a b/k\"$`\\%/kestrova");
  // Two layers of escaping apply, one inside the quotes and one for string values of the file. A
  // quote, dollar or backquote is therefore preceded by two backslashes in the file, and one
  // backslash becomes four. A percent sign is doubled, or it would begin a field code.
  EXPECT_NE(entry.find("Exec=\"/home/a b/k\\\\\"\\\\$\\\\`\\\\\\\\%%/kestrova\" %u\n"),
            std::string::npos)
      << entry;
}

TEST(Registration, WritesTheFileIntoTheApplicationsFolder) {
  char tmpl[] = "/tmp/kes-reg-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // The applications folder does not exist yet, so the call has to create it.
  ASSERT_TRUE(lib::write_desktop_entry(dir / "applications", "/usr/bin/kestrova"));
  std::ifstream in(dir / "applications" / "kestrova.desktop");
  // Stream-buffer iterators read the raw characters, so blanks and line ends take part in the
  // comparison.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, lib::desktop_entry("/usr/bin/kestrova"));
  // A file where the folder should be: the write fails (and is only logged by the task).
  std::ofstream(dir / "blocked") << "x";
  EXPECT_FALSE(lib::write_desktop_entry(dir / "blocked", "/usr/bin/kestrova"));
  fs::remove_all(dir);
}

// Puts recorders in place of six menu routines, so a test can see where a menu id leads and with
// which argument. Routines not named in the list stay unbound.
class MenuTest : public StartupTest {
 protected:
  // The base SetUp comes first because it creates start_ and state_, which are used here.
  void SetUp() override {
    StartupTest::SetUp();
    for (std::string_view name :
         {"app::open_url_from_menu", "win::open_url_in_active_window",
          "tab::handle_tab_context_menu", "win_dialog::open_filepath_dialog",
          "tab::zoom_active_tab", "win::open_data_root_wizard"}) {
      // Binding fails for a name the menu table does not know, so a renamed routine shows up here.
      // The recorder keeps its own copy of the name.
      ASSERT_TRUE(
          start_->bind_menu_routine(name, [this, n = std::string(name)](std::string_view a) {
            ran_.push_back(n + " " + std::string(a));
          }));
    }
    // With three closed tabs the indexes 0 to 2 are valid and 3 is the first one out of range.
    state_->menu_closed_tabs
        .with([](std::vector<app::ClosedTab>& tabs) {
          tabs = {{"https://0/", "", 0}, {"https://1/", "", 0}, {"https://2/", "", 0}};
        })
        .value();
  }
  // One entry for each routine run: its name, a space and the argument it got.
  std::vector<std::string> ran_;
};

TEST_F(MenuTest, FixedIdsAreOneTable) {
  auto rows = lib::fixed_menu_rows();
  // The number of rows is pinned and has to change together with the table. The set below drops
  // duplicates, so equal sizes mean that no id appears twice.
  EXPECT_EQ(rows.size(), 53u);
  std::set<std::string_view> ids;
  for (const auto& r : rows) ids.insert(r.id);
  EXPECT_EQ(ids.size(), rows.size());
  // A name outside the table is refused, so a mistyped binding is reported and not silently
  // ignored.
  EXPECT_FALSE(start_->bind_menu_routine("no::such_routine", [](std::string_view) {}));
}

// Collects the routine names from the menu table itself, so a new tab item without a binding fails
// here.
TEST(TabSeams, EveryTabAndTabModelRoutineOfTheMenuIsBound) {
  lib::Startup start;
  lib::install_tab_seams(start);
  // These two serve ids with a variable part, such as closed-tab-2 or tab-ctx-pin-tab-7, so they
  // are named by hand next to the fixed rows.
  std::vector<std::string_view> names = {"app::open_url_from_menu", "tab::handle_tab_context_menu"};
  for (const auto& row : lib::fixed_menu_rows())
    if (row.routine.rfind("app::", 0) == 0 || row.routine.rfind("tab::", 0) == 0)
      names.push_back(row.routine);
  // Guards the loop below: if the prefixes stopped matching, it would check almost nothing and
  // still pass.
  EXPECT_GE(names.size(), 12u);
  for (auto name : names) EXPECT_TRUE(start.menu_routine(name)) << name;
  // The window creator is process-wide and outlives the local start record, so it is reset by
  // hand.
  win::set_browser_window_creator(nullptr);
}

// The bookmark dialogs, once the seams are in, centre their window before showing it.
TEST(TabSeams, TheBookmarkEditDialogIsCentredBeforeItShows) {
  // There is no fixture here, so the test installs its own shell and state and takes them out at
  // the end.
  HeadlessShell shell;
  platform::install_shell(&shell);
  auto state = app::AppState::create();
  auto* previous = app::install_app_state(state.get());
  lib::Startup start;
  lib::install_tab_seams(start);
  auto payload = json::parse(R"({"mode":"new","kind":"folder","parentId":0})");
  ASSERT_TRUE(mod_bookmarks::dialogs::open_edit_dialog(*state, *payload));
  auto window = shell.window("dialog-1");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "新建文件夹");
  // Filtering by label keeps the order of the calls. The position has to be set between creation
  // and showing, or the dialog would appear in one place and then jump to another.
  std::vector<std::string> ops;
  for (const auto& c : shell.calls())
    if (c.label == "dialog-1") ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create_window", "set_window_position", "show_window",
                                           "focus_window"}));
  // The seams, state and shell are reset while the local objects still exist, so no process-wide
  // pointer outlives what it points to.
  mod_bookmarks::dialogs::set_seams({});
  win::set_browser_window_creator(nullptr);
  app::install_app_state(previous);
  platform::install_shell(nullptr);
}

// Sends menu ids through the same entry as a real click and looks at what the recorders saw.
TEST_F(MenuTest, IdsRunTheirRoutineOrNothing) {
  struct Case {
    std::string id;
    std::vector<std::string> ran;
  };
  // Indexes are strict decimals with at most one leading plus: "closed-tab-+2" runs with the third
  // address, while "-1", "1a" and a number too large for 64 bits run nothing. A number that
  // wrapped round on overflow could open the wrong tab.
  const std::vector<Case> cases = {
      {"closed-tab-+2", {"app::open_url_from_menu https://2/"}},
      {"closed-tab-0", {"app::open_url_from_menu https://0/"}},
      {"closed-tab--1", {}},
      {"closed-tab-", {}},
      {"closed-tab-1a", {}},
      {"closed-tab-3", {}},
      {"closed-tab-99999999999999999999999", {}},
      {"recent-history-0", {}},  // the list is empty
      {"save-page", {}},
      {"Find", {}},
      {"closed-empty", {}},
      {"new_tab", {}},  // unbound: nothing
      {"open-file-folder", {R"(win_dialog::open_filepath_dialog {"mode":"browse"})"}},
      {"open-folder", {R"(win_dialog::open_filepath_dialog {"mode":"open-folder"})"}},
      {"zoom_out", {"tab::zoom_active_tab out"}},
      {"downloads", {"win::open_url_in_active_window about:downloads"}},
      {"tab-ctx-unknown-thing", {"tab::handle_tab_context_menu tab-ctx-unknown-thing"}},
  };
  for (const auto& c : cases) {
    ran_.clear();
    lib::handle_menu_event(*state_, c.id);
    EXPECT_EQ(ran_, c.ran) << c.id;
  }
  // The same id ran nothing above because the list was empty; with one entry, index 0 now finds
  // its address.
  state_->recent_menu_items.with([](app::RecentMenuItems& r) { r.history = {"https://h/"}; })
      .value();
  ran_.clear();
  lib::handle_menu_event(*state_, "recent-history-0");
  EXPECT_EQ(ran_, std::vector<std::string>{"win::open_url_in_active_window https://h/"});
}

TEST_F(MenuTest, ChangeDataRootCarriesTheMenuPayload) {
  lib::handle_menu_event(*state_, "change-data-root");
  ASSERT_EQ(ran_.size(), 1u);
  // The recorder stored the routine name, a space and the argument; cutting off the first two
  // leaves the JSON text.
  auto payload = json::parse(ran_[0].substr(std::string("win::open_data_root_wizard ").size()));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["mode"], json::Value("menu-change"));
  // The default root comes from the installed environment, so it is the temporary one.
  EXPECT_EQ((*payload)["defaultRoot"], json::Value(root_.string()));
  EXPECT_EQ((*payload)["hint"], json::Value(""));
  EXPECT_EQ((*payload)["reason"], json::Value(""));
}

// Every item of every menu (its id walked through the children), as the builders make them.
void collect_items(const std::vector<platform::MenuItem>& items, const std::string& menu,
                   std::vector<std::pair<std::string, platform::MenuItem>>& out) {
  // Children are added before their parent. A submenu that has an id of its own is added too,
  // while items without an id are left out. The menu name is passed down unchanged and serves the
  // failure messages.
  for (const auto& item : items) {
    if (!item.children.empty()) collect_items(item.children, menu, out);
    if (!item.id.empty()) out.emplace_back(menu, item);
  }
}

// Items that the menus show and that do nothing by design.
const std::set<std::string> kItemsWithoutAction = {"save-page"};

// Each item of the menu bar and of the tab, application and screenshot menus runs a routine that
// is bound in the program and in kes-invoke; each command the pages may call is bound in both.
TEST_F(StartupTest, EveryMenuItemAndCommandIsBoundInTheProgramAndInKesInvoke) {
  // Setup must come first: it creates win-1, which the tabs and the three popup menus below are
  // opened in.
  ASSERT_TRUE(lib::setup(*state_));
  // Makes a source that returns one entry, so the recent lists have an item to check. Setting a
  // source returns the previous one, which is put back once the menus are built.
  auto one = [](std::string title) {
    return [title](app::AppState&) -> Result<std::vector<context_menus::RecentEntry>> {
      return std::vector<context_menus::RecentEntry>{{title, "https://r.test/"}};
    };
  };
  auto history = context_menus::set_recent_history_source(one("h"));
  auto bookmarks = context_menus::set_recent_bookmark_source(one("b"));
  auto closed = app::create_tab(*state_, "win-1", "https://a.test/", true);
  ASSERT_TRUE(closed);
  // With a second tab open, closing the first leaves the window with a tab and still gives one
  // closed tab to list.
  ASSERT_TRUE(app::create_tab(*state_, "win-1", "https://b.test/", true));
  ASSERT_TRUE(app::close_tab_in_window(*state_, "win-1", closed->id));  // one closed tab to list
  (void)state_->last_active_window.with([](std::optional<std::string>& l) { l = "win-1"; });
  // The bar has to be built again here: the one from setup knows neither the closed tab nor the
  // two test sources.
  ASSERT_TRUE(main_menus::build_app_menu(*state_, true));
  // The tab's id becomes the end of the menu ids, as in tab-ctx-copy-url-tab-7 further down.
  const std::optional<json::Value> tab_payload = *json::parse(R"({"tabId":"tab-7"})");
  const records::AnchorRect at{10, 10, 20, 20};
  ASSERT_TRUE(context_menus::open_tab_menu(*state_, "win-1", at, 0, 0, tab_payload));
  ASSERT_TRUE(context_menus::open_app_menu(*state_, "win-1", at, 0, 0, std::nullopt));
  ASSERT_TRUE(context_menus::open_screenshot_menu(*state_, "win-1", at, 0, 0, std::nullopt));
  context_menus::set_recent_history_source(std::move(history));
  context_menus::set_recent_bookmark_source(std::move(bookmarks));

  std::vector<std::pair<std::string, platform::MenuItem>> items;
  collect_items(shell_.menu_bar(), "menu bar", items);
  const auto popped = shell_.popped_menus();
  // The three names in the loop below are matched to the menus by position, so there must be
  // exactly three, in the order they were opened.
  ASSERT_EQ(popped.size(), 3u);
  for (std::size_t i = 0; i < popped.size(); ++i)
    collect_items(popped[i].items, std::array{"tab menu", "application menu", "screenshot menu"}[i],
                  items);
  std::set<std::string> seen;
  for (const auto& [menu, item] : items) seen.insert(item.id);
  // Ids from the different menus are looked up first. If a builder returned an empty menu, the
  // loop over all items would otherwise pass without having tested it.
  for (const char* id :
       {"quit", "report-bugs", "fix-default-data-env", "closed-tab-0", "tab-ctx-copy-url-tab-7",
        "recent-history-0", "recent-bookmark-0", "screenshot-region"})
    EXPECT_TRUE(seen.count(id)) << id << " is in no menu";

  // The program's routines, as its entry installs them.
  lib::Startup program;
  // The program's bindings go into a record of their own, so it and kes-invoke's can be asked
  // separately about the same routine.
  lib::install_program_seams(program);
  // kes-invoke's, after its own init on a root of its own.
  commands::unbind_all();
  // The tool runs on its own state and root, apart from those of the fixture.
  auto tool_state = app::AppState::create();
  app::install_app_state(tool_state.get());
  auto tool = invoke::init_for_tool(*tool_state, {dir_ / "tool-root"});
  ASSERT_TRUE(tool) << tool.error();
  // Read after init_for_tool, so this is the record the tool works with.
  const lib::Startup& invoke_start = lib::startup();

  for (const auto& [menu, item] : items) {
    // Separators and disabled items cannot be chosen, so they need no routine.
    const bool acts = item.enabled && item.kind != platform::MenuItemKind::Separator;
    auto routine = lib::menu_routine_of(item.id);
    if (!acts || kItemsWithoutAction.count(item.id)) {
      // A disabled item may well have a routine. What fails here is an enabled item that is listed
      // as doing nothing and yet leads to one.
      EXPECT_FALSE(acts && routine) << menu << ": " << item.id << " should do nothing";
      continue;
    }
    // This has to stop the test, because the next lines dereference the routine.
    ASSERT_TRUE(routine) << menu << ": " << item.id << " runs no routine";
    EXPECT_TRUE(program.menu_routine(*routine))
        << menu << ": " << item.id << " runs " << *routine << ", unbound in the program";
    EXPECT_TRUE(invoke_start.menu_routine(*routine))
        << menu << ": " << item.id << " runs " << *routine << ", unbound in kes-invoke";
  }
  // The function bar's buttons call commands: the program binds them as kes-invoke did here.
  for (const auto& entry : commands::catalogue())
    EXPECT_TRUE(commands::is_bound(entry.name)) << entry.name << " is not bound";

  // The tool is shut down while its state still exists. After that the fixture's own shell, record
  // and state are installed again, since the tool's start put others in their place and TearDown
  // expects its own.
  invoke::shutdown();
  commands::unbind_all();
  win::set_browser_window_creator(nullptr);
  platform::install_shell(&shell_);
  lib::install_startup(start_.get());
  app::install_app_state(state_.get());
}

// Quitting takes every window off the screen in one step, then takes them down and ends.
TEST_F(StartupTest, QuitHidesEveryWindowBeforeTakingAnyDown) {
  ASSERT_TRUE(lib::setup(*state_));
  lib::install_program_seams(*start_);
  ASSERT_TRUE(app::create_tab(*state_, "win-1", "https://a.test/", true));
  // Drops the calls made by start-up and by opening the tab, so the list below holds the quit
  // alone.
  shell_.clear_calls();
  std::atomic<bool> done{false};
  // The routine runs on a runtime thread while this thread plays the main one and serves the work
  // it posts. The flag is atomic because both threads use it.
  runtime::spawn([&] {
    start_->menu_routine("win::quit_app")("");
    done = true;
  });
  // Both conditions are needed: the routine may return while work it posted is still waiting, and
  // an empty queue alone may just mean that it has not posted yet.
  kes::test::poll_until(
      [&] {
        shell_.run_pending();
        return done && shell_.pending_count() == 0;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(done);
  std::vector<std::string> ops;
  for (const auto& c : shell_.calls())
    if (c.op == "hide_window" || c.op == "destroy_window" || c.op == "destroy_webview")
      ops.push_back(c.op + " " + c.label);
  // Checked with ASSERT because the next lines take the first two entries.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 2),
            (std::vector<std::string>{"hide_window bootstrap-0", "hide_window win-1"}));
  // After the two hides there must be no other one. A hide between two destroys would mean that
  // windows leave the screen one by one.
  for (std::size_t i = 2; i < ops.size(); ++i) EXPECT_FALSE(ops[i].starts_with("hide_window"));
  EXPECT_NE(std::find(ops.begin(), ops.end(), "destroy_window win-1"), ops.end());
  EXPECT_EQ(shell_.exit_code(), 0);
  win::set_browser_window_creator(nullptr);
}

TEST(Sandbox, StartUpSaysWhyPagesRunOutsideItOrThatRootStaysRoot) {
  // Each row has the sandbox decision, whether the process runs as root, and the expected lines.
  // "on" needs a word only for root. A reason why pages run outside the sandbox is reported alone,
  // even for root, because the note about root inside the sandbox would then not apply.
  const struct {
    const char* decision;
    bool as_root;
    std::vector<std::string> said;
  } cases[] = {
      {"on", false, {}},
      {"", true, {}},
      {"on",
       true,
       {"[sandbox] 以 root 身份运行: 沙箱中的网页进程在主机的用户命名空间里保留 root 的权限"
        "（挂载命名空间仍隐藏数据根目录）"}},
      {"/usr/bin/bwrap is not installed",
       true,
       {"[sandbox] 网页未在沙箱中运行: /usr/bin/bwrap is not installed"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib::sandbox_report(c.decision, c.as_root), c.said) << c.decision << c.as_root;
}

TEST(MenuIndex, ParsesOnlyPlainDecimalIndexes) {
  // One leading plus is accepted; "++1" in the list below is not.
  EXPECT_EQ(lib::parse_menu_index("+2"), 2u);
  // This is 2^64 - 1, the largest value that fits. One more, the last text in the list below, is
  // refused and does not wrap round to 0.
  EXPECT_EQ(lib::parse_menu_index("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "++1", "-1", "1 ", " 1", "0x1", "18446744073709551616"})
    EXPECT_FALSE(lib::parse_menu_index(bad)) << bad;
}

// Built on first use and kept for the rest of the process, so references into it stay valid across
// tests. Dereferencing the result relies on the embedded assets giving a valid context.
const context::AppContext& app_context() {
  static const context::AppContext ctx =
      *context::build_app_context(context::AssetTable::embedded());
  return ctx;
}

TEST(Access, TheContextTableDecidesEveryCall) {
  struct Case {
    const char* command;
    const char* window;
    const char* webview;
    const char* url;
    bool allowed;
  };
  const auto& table = app_context().access.command_access;
  // Command, webview label and page address have to fit together. get_settings passes for win-1 on
  // the program's own page; changing only the address to an outside site, or only the label to
  // tab-2, turns it into a refusal.
  for (const Case& c : std::initializer_list<Case>{
           {"get_settings", "win-1", "win-1", "kes://app/index.html", true},
           {"get_settings", "win-1", "win-1", "https://evil.example/", false},
           // A tab is checked under its own label, never with its window's rights.
           {"page_report_nav", "win-1", "tab-2", "https://a.example:8443/x", true},
           {"page_report_nav", "win-1", "tab-2", "data:text/html,x", false},
           // The vault's page commands come from the tab's autofill world only (below).
           {"autofill_report", "win-1", "tab-2", "https://a.example/", false},
           {"get_settings", "win-1", "tab-2", "https://a.example/", false},
           {"get_settings", "win-1", "tab-2", "kes://app/index.html", false},
           {"plugin:window|close", "win-1", "tab-2", "kes://app/index.html", false},
           {"get_app_data_version", "bootstrap-0", "bootstrap-0", "about:blank", false},
           {"get_app_data_version", "bootstrap-0", "bootstrap-0", "kes://app/index.html", false},
           {"confirm_data_root", "wizard-data-root", "wizard-data-root", "kes://app/index.html",
            true},
           {"confirm_data_root", "win-1", "win-1", "kes://app/index.html", false},
           {"plugin:window|set_size", "wizard-data-root", "wizard-data-root",
            "kes://app/index.html", true},
           {"plugin:window|set_size", "win-1", "win-1", "kes://app/index.html", false},
           {"plugin:dialog|message", "win-1", "win-1", "kes://app/index.html", true},
           // confirm() is the message command with buttons: no row of its own.
           {"plugin:dialog|confirm", "win-1", "win-1", "kes://app/index.html", false},
           {"get_settings", "win-1", "win-1", "plugin-cache://x/index.html", false},
           {"no_such_command", "win-1", "win-1", "kes://app/index.html", false},
       }) {
    // The fields are the command, its arguments, the window, the webview and the page address. The
    // world is left at its default here and has a test of its own below.
    platform::BridgeCall call{c.command, "{}", c.window, c.webview, c.url};
    auto r = lib::check_call(table, call);
    EXPECT_EQ(bool(r), c.allowed) << c.command << " " << c.webview << " " << c.url;
  }
  auto refused =
      lib::check_call(table, {"get_settings", "{}", "win-1", "tab-2", "https://a.example/"});
  ASSERT_FALSE(refused);
  // The message names the webview's label in both places, although the call came from inside
  // win-1. The text therefore shows the label that was checked.
  EXPECT_EQ(refused.error(), "get_settings not allowed on window \"tab-2\", webview \"tab-2\"");
}

// The autofill world of a tab calls its two commands and nothing else; no other world calls them.
TEST(Access, TheAutofillWorldCallsItsTwoCommandsOnly) {
  struct Case {
    const char* command;
    const char* webview;
    const char* world;
    bool allowed;
  };
  const auto& table = app_context().access.command_access;
  // The world is checked as well as the table's grant, and either can refuse. tab-2 may call
  // autofill_report from the world kes-autofill but not from "other", and win-1 may not call it
  // even from the right world.
  for (const Case& c : std::initializer_list<Case>{
           {"autofill_report", "tab-2", "kes-autofill", true},
           {"autofill_select", "tab-2", "kes-autofill", true},
           {"autofill_report", "tab-2", "", false},
           {"autofill_select", "tab-2", "", false},
           {"page_report_meta", "tab-2", "kes-autofill", false},
           {"page_report_meta", "tab-2", "", true},
           {"autofill_report", "tab-2", "other", false},
           // The world's commands still need the table's grant: a window's own page has none.
           {"autofill_report", "win-1", "kes-autofill", false},
       }) {
    // The page address is the same in each row, so it cannot be what decides between them.
    platform::BridgeCall call{c.command, "{}", "win-1", c.webview, "https://a.example/x", c.world};
    auto r = lib::check_call(table, call);
    EXPECT_EQ(bool(r), c.allowed) << c.command << " " << c.webview << " [" << c.world << "]";
    if (!r)
      EXPECT_EQ(r.error(), std::string(c.command) + " not allowed on window \"" + c.webview +
                               "\", webview \"" + c.webview + "\"");
  }
}

// Headless start-up with the real context behind the bridge.
class BridgeTest : public StartupTest {
 protected:
  // The bridge goes in first and the windows are then made directly in the shell. lib::setup does
  // not run, so a test here starts without init and without the root folder.
  void SetUp() override {
    StartupTest::SetUp();
    ASSERT_TRUE(lib::install_bridge(shell_, app_context()));
    lib::install_shell_seams(shell_);
    // The labels stand for kinds of window with different rights: the wizard may resize itself,
    // for example, and a toast may open addresses that win-1 may not.
    for (const char* label : {"win-1", "wizard-data-root", "popup-toast-3", "dialog-x"})
      ASSERT_TRUE(shell_.create_window({.label = label, .url = "kes://app/index.html"}));
  }
  // The sink goes first. It may hold references to a test's local variables, which are already
  // gone, or lead to the shell that the base class takes out next.
  void TearDown() override {
    events::set_sink(nullptr);
    StartupTest::TearDown();
  }
};

TEST_F(BridgeTest, AppSchemeServesThePackedFrontEnd) {
  auto page = shell_.fetch("kes://app/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_NE(page->body.find("<title>Kestrova</title>"), std::string::npos);
  // The module script the index page names is served as JavaScript.
  auto at = page->body.find("src=\"/assets/");
  ASSERT_NE(at, std::string::npos);
  // at points to the s of src, and the five characters of src=" are skipped. The cut runs up to
  // the next quote, hence the length end - at - 5, and gives a path such as /assets/name.js.
  std::string script = page->body.substr(at + 5, page->body.find('"', at + 5) - at - 5);
  auto module = shell_.fetch("kes://app" + script);
  ASSERT_TRUE(module);
  EXPECT_EQ(module->mime, "text/javascript");
  // An unknown path is answered with the index page, so a script that was not found would also
  // come back with status 200. Different content shows that the real script was served.
  EXPECT_NE(module->body, page->body);
  // Routes of the front end, an empty path and encoded paths all reach the index page.
  for (const char* url : {"kes://app/", "kes://app", "kes://app/some/unknown", "kes://app/index",
                          "kes://app/%69ndex.html", "kes://app/index.html?x=1#y"}) {
    // %69 is the letter i, so that address decodes to index.html; the query and the fragment play
    // no part in finding the page.
    auto r = shell_.fetch(url);
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->body, page->body) << url;
  }
  // The fallback to the index page applies to the program's own host. Another host, or a plugin
  // address with nothing behind it, gets a 404.
  EXPECT_EQ(shell_.fetch("kes://other/index.html")->status, 404);
  EXPECT_EQ(shell_.fetch("plugin-cache://s/x")->status, 404);
}

TEST_F(BridgeTest, RefusedAndUnknownCallsNeverReachABody) {
  // A command missing from the access table is turned away with the same words as a forbidden one,
  // before any dispatch.
  auto unknown = shell_.call_and_wait("win-1", "no_such_command", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("not allowed"), std::string::npos) << unknown.error();
  ASSERT_TRUE(shell_.create_webview(
      {.label = "tab-1", .window_label = "win-1", .url = "https://a.example/"}));
  shell_.set_page_url("tab-1", "https://a.example/");
  // The arguments name win-1, but the right belongs to the caller. A web page in a tab has none,
  // so the window must still be there afterwards.
  EXPECT_FALSE(shell_.call_and_wait("tab-1", "plugin:window|close", R"({"label":"win-1"})"));
  EXPECT_TRUE(shell_.has_window("win-1"));
  // Permitted but without a body: the dispatcher's own answer.
  auto unbound = shell_.call_and_wait("win-1", "get_app_data_version", "{}");
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().find("get_app_data_version"), std::string::npos);
}

TEST_F(BridgeTest, WindowCommandsActOnTheCallersOwnWindowOnly) {
  auto size = shell_.window("win-1")->geometry.inner_size;
  // The label in the arguments names another window and is ignored: the wizard changes its own
  // size and win-1 keeps the size noted above.
  ASSERT_TRUE(shell_.call_and_wait("wizard-data-root", "plugin:window|set_size",
                                   R"({"label":"win-1","width":520,"height":300})"));
  EXPECT_EQ(shell_.window("wizard-data-root")->geometry.inner_size, (platform::Size{520, 300}));
  EXPECT_EQ(shell_.window("win-1")->geometry.inner_size, size);
  ASSERT_TRUE(shell_.call_and_wait("wizard-data-root", "plugin:window|set_resizable",
                                   R"({"label":"win-1","value":false})"));
  EXPECT_FALSE(shell_.window("wizard-data-root")->spec.resizable);
  EXPECT_TRUE(shell_.window("win-1")->spec.resizable);

  struct Bad {
    const char* command;
    const char* args;
    const char* error;
  };
  // Arguments are checked before the window is touched. A number given as text is not converted,
  // and zero counts as an error, not as a very small window.
  for (const Bad& b : std::initializer_list<Bad>{
           {"plugin:window|set_size", R"({"width":1})", "missing required key height"},
           {"plugin:window|set_size", R"({"width":"1","height":2})", "expected a number"},
           {"plugin:window|set_size", R"({"width":0,"height":2})", "must be positive"},
           {"plugin:window|set_resizable", R"({"value":"no"})", "expected a boolean"},
       }) {
    // These calls come from the wizard because it may use both commands; from win-1, set_size
    // would be refused before its arguments were read.
    auto r = shell_.call_and_wait("wizard-data-root", b.command, b.args);
    ASSERT_FALSE(r) << b.args;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
  }

  ASSERT_TRUE(shell_.call_and_wait("win-1", "plugin:window|set_title", R"({"value":"T"})"));
  EXPECT_EQ(shell_.window("win-1")->spec.title, "T");
  // The caller is closed, not the window it names.
  ASSERT_TRUE(
      shell_.call_and_wait("wizard-data-root", "plugin:window|close", R"({"label":"win-1"})"));
  EXPECT_FALSE(shell_.has_window("wizard-data-root"));
  EXPECT_TRUE(shell_.has_window("win-1"));
}

TEST_F(BridgeTest, OpenerOpensOnlyAddressesInItsScopes) {
  struct Case {
    const char* window;
    const char* url;
    bool opened;
  };
  // What may be opened depends on the scheme and on the calling window: the x-apple address is
  // refused for win-1 and opened for popup-toast-3.
  for (const Case& c : std::initializer_list<Case>{
           {"win-1", "https://a.example/", true},
           {"win-1", "mailto:a@b.example", true},
           {"dialog-x", "tel:+123", true},
           {"win-1", "javascript:alert(1)", false},
           {"win-1", "file:///etc/passwd", false},
           {"win-1", "x-apple.systempreferences:privacy", false},
           {"popup-toast-3", "x-apple.systempreferences:privacy", true},
           {"win-1", "not a url", false},
       }) {
    // Cleared for each row, so the count below belongs to this address alone.
    shell_.clear_calls();
    // js_string quotes and escapes the address, which keeps the arguments valid JSON for any text.
    std::string args = "{\"url\":" + platform::js_string(c.url) + "}";
    auto r = shell_.call_and_wait(c.window, "plugin:opener|open_url", args);
    EXPECT_EQ(bool(r), c.opened) << c.window << " " << c.url;
    // A refusal is not proved by the reply alone; the shell must not have been asked to open
    // anything.
    EXPECT_EQ(shell_.calls_of("open_url").size(), c.opened ? 1u : 0u) << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  auto missing = shell_.call_and_wait("win-1", "plugin:opener|open_url", "{}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing required key url"), std::string::npos);
  // open_path takes existing absolute paths only.
  EXPECT_FALSE(shell_.call_and_wait("win-1", "plugin:opener|open_path", R"({"path":"rel/x"})"));
  // dir_ is absolute and exists, so it meets both conditions.
  EXPECT_TRUE(shell_.call_and_wait("win-1", "plugin:opener|open_path",
                                   "{\"path\":" + platform::js_string(dir_.string()) + "}"));
}

TEST_F(BridgeTest, DialogsAnswerWithTheUsersChoice) {
  // Without buttons the page only tells; with buttons it learns the answer (confirm()).
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:dialog|message", R"({"message":"hi"})"), "null");
  // The answer is prepared before the call, because the headless box has no user to wait for.
  shell_.answer_message(platform::MessageAnswer::Ok);
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:dialog|message",
                                  R"({"message":"ok?","buttons":"OkCancel","kind":"warning"})"),
            "true");
  shell_.answer_message(platform::MessageAnswer::Cancel);
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:dialog|message",
                                  R"({"message":"ok?","buttons":"OkCancel"})"),
            "false");
  auto boxes = shell_.message_boxes();
  // The three boxes so far are copied here. The call with an unknown button set comes later and
  // has to fail instead of falling back to a plain message.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].title, "Kestrova");
  EXPECT_EQ(boxes[1].kind, platform::MessageKind::Warning);
  EXPECT_EQ(boxes[1].buttons, platform::MessageButtons::OkCancel);
  // The box belongs to the window that asked for it.
  EXPECT_EQ(boxes[1].parent_label, "win-1");
  EXPECT_FALSE(shell_.call_and_wait("win-1", "plugin:dialog|message",
                                    R"({"message":"x","buttons":"Maybe"})"));

  fs::path a = dir_ / "a.txt", b = dir_ / "b.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // The shape of the reply follows the request: one path as a plain string, "multiple" as an
  // array, and null when nothing was chosen.
  shell_.answer_file_dialog(std::vector<fs::path>{a});
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:dialog|open", R"({"options":{}})"),
            platform::js_string(a.string()));
  shell_.answer_file_dialog(std::vector<fs::path>{a, b});
  EXPECT_EQ(
      *shell_.call_and_wait("win-1", "plugin:dialog|open",
                            R"({"options":{"multiple":true,"title":"选择","addToRecent":false}})"),
      "[" + platform::js_string(a.string()) + "," + platform::js_string(b.string()) + "]");
  // No answer is prepared for this dialog, and the headless shell treats that as a cancel.
  EXPECT_EQ(
      *shell_.call_and_wait("win-1", "plugin:dialog|open", R"({"options":{"directory":true}})"),
      "null");  // cancelled
  auto dialogs = shell_.file_dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[1].kind, platform::FileDialogKind::OpenFiles);
  EXPECT_EQ(dialogs[1].title, "选择");
  // The option was left out of the first request, so this is its default; the second request
  // turned it off.
  EXPECT_TRUE(dialogs[0].add_to_recent);
  EXPECT_FALSE(dialogs[1].add_to_recent)
      << "the page asked to keep its files out of the recent files";
  EXPECT_EQ(dialogs[2].kind, platform::FileDialogKind::PickFolder);
  // The picked file may now be shown by front-end pages.
  EXPECT_TRUE(context::local_path_allowed({"win-1", "win-1", "kes://app/index.html"}, a));
}

TEST_F(BridgeTest, WindowSizeIsAnsweredInPhysicalPixels) {
  // Window sizes are set in logical pixels. 800 x 500 at a scale of 2 is 1600 x 1000 physical
  // pixels, which is what the page gets.
  ASSERT_TRUE(shell_.set_window_size("win-1", {800, 500}));
  shell_.set_scale_factor("win-1", 2);
  auto size = shell_.call_and_wait("win-1", "plugin:window|inner_size", "{}");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, R"({"height":1000,"width":1600})");
  // The scale is written as a decimal number even when it is whole.
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:window|scale_factor", "{}"), "2.0");
  // A page asks about its own window, whatever label it names.
  shell_.set_scale_factor("wizard-data-root", 1.5);
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:window|scale_factor",
                                  R"({"label":"wizard-data-root"})"),
            "2.0");
}

TEST_F(BridgeTest, AQuestionCarriesItsOwnButtonTexts) {
  shell_.answer_message(platform::MessageAnswer::Ok);
  // The page supplies both button texts, and the reply still says only whether the first one was
  // chosen, whatever it is called.
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:dialog|message",
                                  R"({"title":"下载文件？","message":"a.zip","buttons":"OkCancel",)"
                                  R"("okLabel":"保存","cancelLabel":"取消"})"),
            "true");
  // Labels only name the two buttons of a question.
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:dialog|message",
                                  R"({"message":"m","okLabel":"保存"})"),
            "null");
  auto boxes = shell_.message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].title, "下载文件？");
  EXPECT_EQ(boxes[0].ok_label, "保存");
  EXPECT_EQ(boxes[0].cancel_label, "取消");
  // okLabel was given without buttons, so it is dropped and the box keeps its usual button.
  EXPECT_EQ(boxes[1].ok_label, "");
}

TEST_F(BridgeTest, PagesEmitEventsToAllOrOneWindowButNeverNativeNames) {
  std::vector<std::string> seen;
  // Takes the place of the fixture's sink, so events end up in this list as "name target payload"
  // and not in the shell. A target of "*" means all windows.
  events::set_sink([&](std::string_view name, const events::Target& target, std::string_view p) {
    seen.push_back(std::string(name) + " " + target.text() + " " + std::string(p));
  });
  EXPECT_EQ(*shell_.call_and_wait("popup-toast-3", "plugin:event|emit_to",
                                  R"({"target":"win-1","event":"notification-click",)"
                                  R"("payload":{"id":4}})"),
            "null");
  EXPECT_EQ(*shell_.call_and_wait("win-1", "plugin:event|emit",
                                  R"({"event":"notification-close-request","payload":null})"),
            "null");
  struct Refused {
    const char* command;
    const char* args;
    const char* error;
  };
  for (const Refused& r : std::initializer_list<Refused>{
           {"plugin:event|emit", R"({"event":"tab://closed","payload":{"id":"tab-1"}})",
            "reserved event name: tab://closed"},
           {"plugin:event|emit_to", R"({"target":"win-1","event":"a://b"})",
            "reserved event name: a://b"},
           {"plugin:event|emit_to", R"({"event":"x"})", "missing required key target"},
           {"plugin:event|emit", R"({"payload":1})", "missing required key event"},
       }) {
    auto reply = shell_.call_and_wait("win-1", r.command, r.args);
    ASSERT_FALSE(reply) << r.args;
    EXPECT_NE(reply.error().find(r.error), std::string::npos) << reply.error();
  }
  // Compared after the refused calls, so it also shows that none of them reached the sink.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(notification-click win-1 {"id":4})",
                                            "notification-close-request * null"}));
}

TEST_F(BridgeTest, AppModuleAnswersTheProgramsIdentity) {
  // Replies are JSON, hence the quotes inside the expected texts. The version is pinned here and
  // has to change along with the program's.
  const struct {
    std::string_view command;
    std::string_view reply;
  } cases[] = {
      {"plugin:app|version", R"("0.1.3")"},
      {"plugin:app|name", R"("Kestrova")"},
      {"plugin:app|identifier", R"("com.kesoft.kes")"},
  };
  for (const auto& c : cases) {
    auto r = shell_.call_and_wait("win-1", std::string(c.command), "{}");
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    EXPECT_EQ(*r, c.reply) << c.command;
  }
}

TEST_F(BridgeTest, WizardCommandsAreBoundToTheirBodies) {
  // Bindings are process-wide and a body can be bound once, so one left from an earlier test would
  // make the first bind below fail.
  commands::unbind_all();
  ASSERT_TRUE(lib::bind_shell_commands());
  EXPECT_FALSE(lib::bind_shell_commands());  // a body is bound once
  json::Object payload;
  payload.set("mode", json::Value("invalid-root"));
  // The payload is stored directly, without opening the wizard through lib, since only the command
  // that reads it is tested here.
  ASSERT_TRUE(state_->data_root_wizard_payload.put(json::Value(payload)));
  EXPECT_EQ(*shell_.call_and_wait("wizard-data-root", "get_data_root_wizard_payload", "{}"),
            R"({"mode":"invalid-root"})");
  // The command passes on the same error that confirm_data_root returns for a blank path.
  auto empty = shell_.call_and_wait("wizard-data-root", "confirm_data_root", R"({"path":" "})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), lib::kRootEmpty);
  fs::path chosen = dir_ / "chosen";
  fs::create_directories(chosen);
  fs::create_directories(root_);  // setup has made the default root before any wizard opens
  auto ok = shell_.call_and_wait("wizard-data-root", "confirm_data_root",
                                 "{\"path\":" + platform::js_string(chosen.string()) + "}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "null");
  EXPECT_FALSE(shell_.has_window("wizard-data-root"));
  // The confirmation closed the wizard. A new window with this label is needed to call
  // quit_from_wizard, because commands are granted by label.
  ASSERT_TRUE(shell_.create_window({.label = "wizard-data-root", .url = "kes://app/index.html"}));
  EXPECT_EQ(*shell_.call_and_wait("wizard-data-root", "quit_from_wizard", "{}"), "null");
  EXPECT_EQ(shell_.exit_code(), 0);
  // Leaves no bodies behind for tests that rely on a command being unbound.
  commands::unbind_all();
}

}  // namespace

namespace {

platform::KeyChord chord(unsigned modifiers, std::string keysym) {
  return {modifiers, std::move(keysym)};
}

constexpr unsigned kCtrl = platform::kControl;
constexpr unsigned kShift = platform::kShift;
constexpr unsigned kAlt = platform::kAlt;

// Parsed once and shared. It is const, so a test that wants another map changes a copy.
const json::Value& default_shortcuts() {
  static const json::Value map = *json::parse(settings::builtin::shortcuts_default());
  return map;
}

}  // namespace

TEST(KeyTable, MapEntriesThenAliasesButNeverSettingsOrTheAddressBarsOwn) {
  struct Case {
    platform::KeyChord press;
    const char* user_map;  // laid over the defaults; empty: the defaults
    std::optional<std::string> action;
  };
  // The map is searched first and the built-in aliases after it. Ctrl+T is an alias of new_tab
  // until the user gives that chord to find. F5 given to settings yields no action at all, because
  // a match in the map ends the search even when the action belongs to the menu. In "Ctrl++" the
  // last plus is the key, and the keypad's plus matches it too.
  const std::vector<Case> cases = {
      {chord(kCtrl, "n"), "", "new_tab"},
      {chord(kCtrl, "t"), "", "new_tab"},
      {chord(kCtrl | kShift, "Tab"), "", "prev_tab"},
      {chord(kCtrl, "Page_Down"), "", "next_tab"},
      {chord(kCtrl, "equal"), "", "zoom_in"},
      {chord(kCtrl | kShift, "equal"), "", "zoom_in"},
      {chord(kCtrl, "KP_Add"), "", "zoom_in"},
      {chord(kCtrl, "KP_0"), "", "zoom_reset"},
      {chord(kShift, "F5"), "", "reload_hard"},
      {chord(0, "F6"), "", "focus_url"},
      {chord(kAlt, "Left"), "", "back"},
      {chord(kCtrl, "8"), "", "tab_8"},
      {chord(kCtrl, "9"), "", "tab_last"},
      {chord(kCtrl, "comma"), "", std::nullopt},   // settings belongs to the menu
      {chord(kCtrl, "Return"), "", std::nullopt},  // only inside the address bar
      {chord(0, "t"), "", std::nullopt},
      {chord(kCtrl | kAlt, "t"), "", std::nullopt},
      // The user's map wins on an alias's chord, for another action or for settings.
      {chord(kCtrl, "t"), R"({"find":"Ctrl+T"})", "find"},
      {chord(0, "F5"), R"({"settings":"F5"})", std::nullopt},
      {chord(kCtrl | kShift, "equal"), R"({"zoom_in":"Ctrl++"})", "zoom_in"},
      {chord(kCtrl, "KP_Add"), R"({"zoom_out":"Ctrl++","zoom_in":""})", "zoom_out"},
      // Case and modifier order of the texts do not matter.
      {chord(kCtrl | kShift, "w"), R"({"close_win":"shift+CTRL+w"})", "close_win"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no user map leaks into the next one.
    json::Value map = default_shortcuts();
    if (*c.user_map) {
      const json::Value user = *json::parse(c.user_map);
      // Entries are laid over the defaults one by one, so actions the user did not name keep their
      // chords. An empty text takes an action's chord away, as with zoom_in in one of the cases
      // above.
      for (const auto& [key, text] : user.as_object()) map[key] = text;
    }
    EXPECT_EQ(win::key_action(c.press, map), c.action)
        << c.press.keysym << " " << c.press.modifiers << " " << c.user_map;
  }
}

// A started program with one tab in its first window; the bridge delivers events to the shell.
class WindowKeysTest : public StartupTest {
 protected:
  // The seams and the bridge are in place before setup, so the first window and its tab are made
  // with them. Posted work is then run and the record cleared, which lets each test see just its
  // own key presses.
  void SetUp() override {
    StartupTest::SetUp();
    lib::install_tab_seams(*start_);
    ASSERT_TRUE(lib::install_bridge(shell_, app_context()));
    lib::install_shell_seams(shell_);
    ASSERT_TRUE(lib::setup(*state_));
    auto tab = app::create_tab(*state_, "win-1", "https://a.example/", true);
    ASSERT_TRUE(tab);
    tab_ = tab->id;
    // The tests focus this webview, so it is added by hand when creating the tab has not already
    // made one.
    if (!shell_.has_webview(tab_))
      ASSERT_TRUE(shell_.create_webview({.label = tab_, .window_label = "win-1"}));
    shell_.run_pending();
    shell_.clear_calls();
  }
  void TearDown() override {
    events::set_sink(nullptr);
    mod_bookmarks::dialogs::set_seams({});
    win::set_browser_window_creator(nullptr);
    StartupTest::TearDown();
  }
  // Entries read "window payload". clear_calls empties the shell's events as well as its calls,
  // and the tests count on that between steps.
  std::vector<std::string> shortcut_events() const {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name == "win://shortcut") out.push_back(e.target + " " + e.payload_json);
    return out;
  }
  // The detail of a menu_event call is the id of the item that ran.
  std::vector<std::string> menu_events() const {
    std::vector<std::string> out;
    for (const auto& c : shell_.calls_of("menu_event")) out.push_back(c.detail);
    return out;
  }
  // The tab's id, which is also the label of its webview.
  std::string tab_;
};

TEST_F(WindowKeysTest, AKeyOfTheTableInATabGoesToTheChrome) {
  ASSERT_TRUE(shell_.focus_webview(tab_));
  // press_key returns true when the program took the key and false when it is left to the page. A
  // taken key becomes an event for the chrome and is not seen by the tab.
  EXPECT_TRUE(shell_.press_key("win-1", chord(kCtrl, "t")));
  EXPECT_EQ(shortcut_events(), std::vector<std::string>{R"(win-1 {"action":"new_tab"})"});
  // The chrome's webview has the same label as its window. It gets the focus so that the action,
  // such as typing into the address bar, can go on there.
  EXPECT_EQ(shell_.window("win-1")->focused_webview, "win-1");
  EXPECT_TRUE(menu_events().empty());

  // In the chrome page the page's own key handling sees it.
  shell_.clear_calls();
  EXPECT_FALSE(shell_.press_key("win-1", chord(kCtrl, "t")));
  EXPECT_TRUE(shortcut_events().empty());

  // Keys outside the table stay with the tab.
  ASSERT_TRUE(shell_.focus_webview(tab_));
  EXPECT_FALSE(shell_.press_key("win-1", chord(kCtrl, "a")));
  EXPECT_FALSE(shell_.press_key("win-1", chord(0, "t")));
  EXPECT_TRUE(shortcut_events().empty());
  EXPECT_EQ(shell_.window("win-1")->focused_webview, tab_);
}

TEST_F(WindowKeysTest, ChordsOfTheMenuBarStayWithTheirMenuItems) {
  ASSERT_TRUE(shell_.focus_webview(tab_));
  // Ctrl+comma is the chord of a menu item, so the item runs and the chrome gets no shortcut
  // event.
  EXPECT_TRUE(shell_.press_key("win-1", chord(kCtrl, "comma")));
  EXPECT_EQ(menu_events(), std::vector<std::string>{"settings"});

  // While a shortcut is recorded the bar carries no chord but quit's; settings' chord is still
  // no key of the chrome.
  ASSERT_TRUE(settings::begin_shortcut_capture(*state_));
  ASSERT_TRUE(shell_.focus_webview(tab_));
  shell_.clear_calls();
  EXPECT_FALSE(shell_.press_key("win-1", chord(kCtrl, "comma")));
  // Ctrl+W normally belongs to the menu bar. During a capture the bar has dropped it, so the key
  // table takes it and the chrome gets close_tab as an event.
  EXPECT_TRUE(shell_.press_key("win-1", chord(kCtrl, "w")));
  EXPECT_EQ(shortcut_events(), std::vector<std::string>{R"(win-1 {"action":"close_tab"})"});
  EXPECT_TRUE(menu_events().empty());

  ASSERT_TRUE(settings::end_shortcut_capture(*state_));
  ASSERT_TRUE(shell_.focus_webview(tab_));
  shell_.clear_calls();
  // After the capture the same key runs the menu item again, and no event goes to the chrome as
  // well; otherwise one press would close two tabs.
  EXPECT_TRUE(shell_.press_key("win-1", chord(kCtrl, "w")));
  EXPECT_EQ(menu_events(), std::vector<std::string>{"close_tab"});
  EXPECT_TRUE(shortcut_events().empty());
}

TEST_F(WindowKeysTest, TheUsersMapOverridesAnAlias) {
  json::Value map = default_shortcuts();
  // Ctrl+T is an alias of new_tab by default. Once the user gives it to find, the alias must not
  // answer as well.
  map["find"] = json::Value("Ctrl+T");
  ASSERT_TRUE(settings::set_shortcuts(*state_, map));
  ASSERT_TRUE(shell_.focus_webview(tab_));
  shell_.clear_calls();
  EXPECT_TRUE(shell_.press_key("win-1", chord(kCtrl, "t")));
  EXPECT_EQ(shortcut_events(), std::vector<std::string>{R"(win-1 {"action":"find"})"});
}

TEST_F(WindowKeysTest, TheSettingsWindowTakesTheKeysOfItsTabsToo) {
  ASSERT_TRUE(win::open_settings_window(*state_));
  auto tab = app::create_tab(*state_, win::kSettingsWindowLabel, "about:config", true);
  ASSERT_TRUE(tab);
  // As in SetUp, the webview is added only when the tab does not have one yet.
  if (!shell_.has_webview(tab->id))
    ASSERT_TRUE(shell_.create_webview({.label = tab->id, .window_label = "app-settings"}));
  shell_.run_pending();
  ASSERT_TRUE(shell_.focus_webview(tab->id));
  shell_.clear_calls();
  EXPECT_TRUE(shell_.press_key(win::kSettingsWindowLabel, chord(kAlt, "d")));
  EXPECT_EQ(shortcut_events(), std::vector<std::string>{R"(app-settings {"action":"focus_url"})"});
  // A tab of another window is no tab of this one.
  ASSERT_TRUE(shell_.focus_webview(tab_));
  EXPECT_TRUE(shell_.press_key("win-1", chord(kAlt, "d")));
  // Nothing was cleared between the two presses, so the count covers both windows: one event for
  // the settings window and one for win-1.
  EXPECT_EQ(shortcut_events().size(), 2u);
}

TEST_F(WindowKeysTest, FocusingAWindowWithTabsGivesTheKeysToItsChrome) {
  ASSERT_TRUE(shell_.focus_webview(tab_));
  // The window is focused while the tab holds its keys, and the focus still moves to the chrome's
  // webview.
  ASSERT_TRUE(shell_.focus_window("win-1"));
  EXPECT_EQ(shell_.window("win-1")->focused_webview, "win-1");
}

// The chrome hears of every mute, pin and zoom change, wherever it came from.
TEST_F(WindowKeysTest, MutePinAndZoomChangesReportTheTabsState) {
  // zoom_in names no tab, unlike the tab-ctx ids, so the program must first know win-1 as the
  // active window.
  shell_.fire_window_event({platform::WindowEventKind::Focused, "win-1", {}, {}});
  shell_.clear_calls();
  lib::handle_menu_event(*state_, "tab-ctx-pin-" + tab_);
  lib::handle_menu_event(*state_, "tab-ctx-mute-" + tab_);
  lib::handle_menu_event(*state_, "zoom_in");
  // The same id toggles: the first use pinned the tab and this one releases it.
  lib::handle_menu_event(*state_, "tab-ctx-pin-" + tab_);
  shell_.run_pending();
  std::vector<std::string> states;
  for (const auto& e : shell_.events())
    if (e.name == "tab://state") states.push_back(e.target + " " + e.payload_json);
  const std::string id = R"({"id":")" + tab_ + R"(",)";
  // Each report carries the tab's whole state, not just the part that changed, so the chrome needs
  // no earlier event to understand it. One zoom step goes from 1.0 to 1.1, and the later unpin
  // still reports 1.1.
  EXPECT_EQ(states, (std::vector<std::string>{
                        "win-1 " + id + R"("muted":false,"pinned":true,"zoom":1.0})",
                        "win-1 " + id + R"("muted":true,"pinned":true,"zoom":1.0})",
                        "win-1 " + id + R"("muted":true,"pinned":true,"zoom":1.1})",
                        "win-1 " + id + R"("muted":true,"pinned":false,"zoom":1.1})",
                    }));
}
