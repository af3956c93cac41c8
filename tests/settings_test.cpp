/*
 * Checks the settings, shortcuts and themes of the application, from the built-in texts through
 * the files on disk to the events and menu rebuilds that a change causes. The fixture gives each
 * test its own data root and home folder and replaces the process-wide hooks with recorders, which
 * TearDown has to put back. Loading lays the user's file over the defaults, which resource files
 * may themselves override; saving goes to disk, to the state in memory and to the pages. The
 * remaining tests check the value readers, the JSON record forms and the accelerator parser
 * without a data folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/data.h"
#include "events/events.h"
#include "json/json.h"
#include "settings/accelerator.h"
#include "settings/builtin_texts.h"
#include "settings/settings.h"

namespace kes {
namespace {

namespace fs = std::filesystem;
using settings::SettingDef;

// Reads the file as raw bytes, so comparisons are exact. A file that cannot be opened gives an
// empty string, not a failure, so a test that cares about existence checks it separately.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the missing parent folders and overwrites an existing file in place. Tests therefore
// take the inode after calling this, not before.
void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Tells a file that was replaced by a new one from a file left alone: the tests compare the number
// before and after a call. A missing file gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string fixture(std::string_view name) {
  return slurp(fs::path(KES_SOURCE_DIR) / "tests/fixtures/settings" / std::string(name));
}

// Records a test failure on bad JSON but returns a default value instead of stopping, because a
// function that returns a value cannot use ASSERT.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
  return value ? *value : json::Value();
}

// One event as the sink received it. The strings are copies, since the sink is handed views; the
// event's target is not kept.
struct Emitted {
  std::string name;
  std::string payload;  // compact JSON
};

// A data root of its own per test, a hermetic HOME and XDG folders, recorded events and no
// hooks installed beyond what the test adds.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running side by side, the counter separates tests
    // within one process.
    tmp_ = fs::temp_directory_path() /
           ("kes-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A folder of the same name may remain from an earlier process that had this id and did not
    // clean up.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, distinct from an empty one, so that TearDown can
      // unset it again.
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", (tmp_ / "home/.local/share").c_str(), 1);
    set_root(tmp_ / "root");
    // The sink is process-wide; the one it replaces is kept so that TearDown can put it back.
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target&, std::string_view payload_json) {
          emitted_.push_back({std::string(name), std::string(payload_json)});
        });
    settings::set_menu_rebuilder([this](settings::Accelerators a) -> Result<void> {
      // Recorded before the error is considered, so a rebuild that is made to fail still counts in
      // rebuilds_.
      rebuilds_.push_back(a);
      if (menu_error_) return fail(*menu_error_);
      return {};
    });
  }

  // The sink and the menu rebuilder capture this fixture, and the apply hooks may capture a test's
  // locals. They have to go before those objects do, or a later call would reach destroyed memory.
  void TearDown() override {
    events::set_sink(previous_sink_);
    settings::set_menu_rebuilder({});
    settings::set_apply_hooks({});
    settings::set_settings_window_opener({});
    // Only set when the test called lose_data_folder; otherwise the environment was never
    // replaced.
    if (previous_env_) data::set_environment(*previous_env_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(tmp_);
  }

  void set_root(const fs::path& root) { **state_.data_root.lock() = root; }

  // Makes the data folder unresolvable: no data root, and no default root either.
  void lose_data_folder() {
    **state_.data_root.lock() = std::nullopt;
    // Meant to run once per test: a second call would store the failing environment as the one to
    // restore.
    previous_env_ = *data::environment();
    data::Environment env;
    env.default_root = []() -> Result<fs::path> { return fail("no root"); };
    data::set_environment(std::move(env));
  }

  fs::path data_dir() const { return tmp_ / "root/1"; }
  fs::path user(std::string_view name) const { return data_dir() / "user" / std::string(name); }
  fs::path res(std::string_view name) const { return data_dir() / "res" / std::string(name); }

  // Returns a copy made while the lock is held, so a test can compare it later without holding
  // anything.
  json::Value stored_settings() { return **state_.settings.lock(); }
  json::Value stored_shortcuts() { return **state_.shortcuts.lock(); }

  // Loads both maps as init does.
  void init_maps() {
    **state_.settings.lock() = settings::load_settings(state_);
    **state_.shortcuts.lock() = shortcuts::load_shortcuts(state_);
  }

  fs::path tmp_;
  app::AppState state_;
  std::vector<Emitted> emitted_;
  std::vector<settings::Accelerators> rebuilds_;
  // While set, each menu rebuild fails with this text; tests use it to see whether the error
  // reaches the caller unchanged.
  std::optional<std::string> menu_error_;

 private:
  events::Sink previous_sink_;
  std::optional<data::Environment> previous_env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// ---- Built-in texts -----------------------------------------------------------------------------

TEST(BuiltinTexts, EmbeddedByteForByte) {
  // The expected texts are read from the source tree at run time, so editing a default file
  // without rebuilding the program makes this fail.
  const fs::path dir = fs::path(KES_SOURCE_DIR) / "src/settings/defaults";
  EXPECT_EQ(settings::builtin::settings_default(), slurp(dir / "settings-default.json"));
  EXPECT_EQ(settings::builtin::settings_schema(), slurp(dir / "settings-schema.json"));
  EXPECT_EQ(settings::builtin::shortcuts_default(), slurp(dir / "shortcuts-default.win.json"));
  EXPECT_EQ(settings::builtin::shortcuts_schema(), slurp(dir / "shortcuts-schema.json"));
  EXPECT_EQ(settings::builtin::themes_seed(), slurp(dir / "themes.json"));
}

TEST(BuiltinTexts, ReadAsTheirRecords) {
  auto defaults = json::parse(settings::builtin::settings_default());
  ASSERT_TRUE(defaults && defaults->is_object());
  // There are 27 defaults but 26 schema entries below, so at least one default has no entry in the
  // schema. Adding a setting means updating these counts and those in the loading tests.
  EXPECT_EQ(defaults->as_object().size(), 27u);
  auto schema = settings::read_setting_defs(settings::builtin::settings_schema());
  ASSERT_TRUE(schema) << schema.error();
  ASSERT_EQ(schema->size(), 26u);
  EXPECT_EQ(schema->front().key, "browser.startup.mode");
  EXPECT_EQ((*schema)[2].category, "general");
  EXPECT_EQ((*schema)[11].type, "checkbox");
  auto shortcut_schema = settings::read_setting_defs(settings::builtin::shortcuts_schema());
  ASSERT_TRUE(shortcut_schema) << shortcut_schema.error();
  EXPECT_EQ(shortcut_schema->size(), 19u);
  auto seed = json::read_text<settings::Seed>(settings::builtin::themes_seed());
  ASSERT_TRUE(seed) << seed.error();
  ASSERT_EQ(seed->builtin.size(), 2u);
  EXPECT_EQ(seed->builtin.at("light").colors.size(), 28u);
  EXPECT_EQ(seed->builtin.at("dark").colors.at("accent-soft"), "rgba(59, 130, 246, 0.18)");
}

// ---- First start
// ----------------------------------------------------------------------------------

TEST_F(SettingsTest, FirstStartWritesEachFileAsItsFixture) {
  init_maps();
  EXPECT_EQ(slurp(user("settings.json")), fixture("settings.json"));
  EXPECT_EQ(slurp(user("shortcuts.win.json")), fixture("shortcuts.win.json"));
  // Loading the two maps does not touch the themes; their file is first written by get_themes
  // below.
  EXPECT_FALSE(fs::exists(user("themes.json")));

  auto payload = settings::get_themes(state_);
  ASSERT_TRUE(payload);
  EXPECT_EQ(slurp(user("themes.json")), fixture("themes.json"));
  // get_themes also writes the seed to the resource folder, byte for byte. This differs from
  // resource_text, which never creates its file.
  EXPECT_EQ(slurp(res("themes.json")), settings::builtin::themes_seed());
  EXPECT_EQ(payload->mode, "user");
  EXPECT_EQ(payload->current, "light");
  EXPECT_TRUE(payload->themes.empty());
  ASSERT_EQ(payload->builtin.size(), 2u);
  // The built-in themes are held in key order, so "dark" comes before "light" whatever the order
  // in the seed.
  EXPECT_EQ(payload->builtin.begin()->first, "dark");

  // The file keeps the placeholder; the answer carries this machine's platform token.
  EXPECT_NE(slurp(user("settings.json")).find("{{user_agent_os_platform}}"), std::string::npos);
  // get_settings fills in the placeholder in its answer only. Were the filled text saved, the file
  // would carry one machine's platform to another.
  auto answer = settings::get_settings(state_);
  ASSERT_TRUE(answer);
  const std::string agent = settings::get_string(*answer, "browser.user_agent", "");
  EXPECT_NE(agent.find("(X11; Linux "), std::string::npos) << agent;
  EXPECT_EQ(agent.find("{{"), std::string::npos) << agent;
  EXPECT_TRUE(agent.starts_with("Mozilla/5.0 (X11; Linux ")) << agent;
}

TEST_F(SettingsTest, WithoutDataFolderTheBuiltInDefaultsStandAndNothingIsWritten) {
  lose_data_folder();
  const json::Value map = settings::load_settings(state_);
  // The defaults are compared as parsed values, so layout does not matter, only members and their
  // values.
  EXPECT_EQ(map, parse(settings::builtin::settings_default()));
  EXPECT_EQ(shortcuts::load_shortcuts(state_), parse(settings::builtin::shortcuts_default()));
  auto payload = settings::get_themes(state_);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->mode, "user");
  EXPECT_EQ(payload->builtin.size(), 2u);
  EXPECT_FALSE(fs::exists(tmp_ / "root"));
  // The user agent is worked out from the loaded map alone, so it needs no data folder.
  EXPECT_NE(settings::user_agent(map).find("(X11; Linux "), std::string::npos);
}

// ---- The user's settings file
// ---------------------------------------------------------------------

TEST_F(SettingsTest, UserFileIsLaidOverTheDefaults) {
  struct Case {
    std::string name;
    std::string file;
    bool read;  // whether the file's members count
  };
  // Only a readable JSON object counts. An array, a cut-off text, or a file with a UTF-8 byte
  // order mark before otherwise good JSON is ignored as a whole, and the plain defaults stand.
  const std::vector<Case> cases = {
      {"object", R"({"log.enabled": true, "zz.unknown": 1})", true},
      {"array", R"([1, 2])", false},
      {"broken", R"({"log.enabled": )", false},
      {"bom", "\xEF\xBB\xBF{\"log.enabled\": true}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(user("settings.json"), c.file);
    const json::Value map = settings::load_settings(state_);
    EXPECT_EQ(slurp(user("settings.json")), c.file) << "the user's file is never rewritten";
    // The readable file gives 27 defaults plus zz.unknown, making 28: log.enabled replaces an
    // existing member, while an unknown key is kept rather than dropped.
    EXPECT_EQ(map.as_object().size(), c.read ? 28u : 27u);
    EXPECT_EQ(settings::get_bool(map, "log.enabled", false), c.read);
    if (c.read) {
      // The value stays a JSON boolean as the user wrote it; it is not turned into the text form
      // "true".
      EXPECT_EQ(*map.find("log.enabled"), json::Value(true));
      EXPECT_EQ(*map.find("zz.unknown"), json::Value(1));
    }
  }
}

// ---- Resource texts
// -------------------------------------------------------------------------------

TEST_F(SettingsTest, ResourceOverridesMergeAndRewriteOnlyWhenChanged) {
  const std::string builtin_object = R"({"a": "1", "b": "2"})";
  const std::string builtin_array = R"([{"key": "x", "label": "X"}, {"key": "y", "label": "Y"}])";
  struct Case {
    std::string name;
    std::string builtin;
    std::optional<std::string> file;  // none: no res file
    std::string result;               // compact form of the merged text
    bool rewritten;
  };
  // Objects merge member by member, with the file's values winning. Arrays merge by "key": the
  // file's entries come first, then the built-in ones it does not name. With x and y built in and
  // y in the file, the result is the file's y, then x. A file of the wrong kind or one that cannot
  // be read changes nothing and is left as it is.
  const std::vector<Case> cases = {
      {"no file", builtin_object, std::nullopt, R"({"a":"1","b":"2"})", false},
      {"member overrides", builtin_object, R"({"b": "9", "c": "3"})",
       R"({"a":"1","b":"9","c":"3"})", true},
      {"already merged", builtin_object, "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}",
       R"({"a":"1","b":"2"})", false},
      {"wrong kind", builtin_object, R"(["a"])", R"({"a":"1","b":"2"})", false},
      {"not json", builtin_object, "{oops", R"({"a":"1","b":"2"})", false},
      {"not utf-8", builtin_object, "{\"a\": \"\xFF\"}", R"({"a":"1","b":"2"})", false},
      {"entry added first", builtin_array, R"([{"key": "new", "label": "N"}])",
       R"([{"key":"new","label":"N"},{"key":"x","label":"X"},{"key":"y","label":"Y"}])", true},
      {"entry replaced", builtin_array, R"([{"key": "y", "label": "mine"}])",
       R"([{"key":"y","label":"mine"},{"key":"x","label":"X"}])", true},
      {"entries wrong kind", builtin_array, R"({"key": "x"})",
       R"([{"key":"x","label":"X"},{"key":"y","label":"Y"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = res("merge-test.json");
    // All cases share one file name, so the previous case's file has to go first, above all for
    // the case without a file.
    fs::remove(file);
    if (c.file) spit(file, *c.file);
    // Taken after spit, so that any later difference comes from resource_text.
    const ino_t before = inode_of(file);
    const std::string text = settings::resource_text(state_, "merge-test.json", c.builtin);
    // Compared in compact form, because a merged text may be laid out over several lines.
    EXPECT_EQ(json::to_string(parse(text)), c.result);
    if (!c.file) {
      // With no file to merge, the built-in text comes back exactly as passed, spacing included.
      EXPECT_EQ(text, c.builtin);
      EXPECT_FALSE(fs::exists(file)) << "resource_text never creates the file";
      continue;
    }
    // A rewrite shows as a new inode. The "already merged" case keeps its own: its text already
    // has the members, order and layout that the merge would produce.
    EXPECT_EQ(inode_of(file) != before, c.rewritten);
    // After a rewrite the file holds exactly the returned text; otherwise it still holds what the
    // case put there.
    EXPECT_EQ(slurp(file), c.rewritten ? text : *c.file);
  }
}

TEST_F(SettingsTest, ResourceDefaultsTurnLoggingOnAndAreCompleted) {
  spit(res("settings-default.json"), R"({"log.enabled": "true"})");
  const json::Value map = settings::load_settings(state_);
  // The override is the text "true" rather than a JSON boolean, and get_bool accepts both.
  EXPECT_TRUE(settings::get_bool(map, "log.enabled", false));
  const json::Value rewritten = parse(slurp(res("settings-default.json")));
  // The file named one key; loading filled it up to all 27 defaults while keeping the overridden
  // value.
  EXPECT_EQ(rewritten.as_object().size(), 27u);
  EXPECT_EQ(*rewritten.find("log.enabled"), json::Value("true"));
}

TEST_F(SettingsTest, SchemaResourceEntriesComeFirstAndBadEntriesFallBack) {
  spit(res("settings-schema.json"), R"([{"key": "mine.new", "label": "新"}])");
  auto schema = settings::load_schema(state_);
  // The 26 built-in entries plus the one from the resource file, which goes to the front.
  ASSERT_EQ(schema.size(), 27u);
  EXPECT_EQ(schema[0].key, "mine.new");
  // Fields left out of the entry get their defaults: type "input", category "general" and a blank
  // platform, which means it applies here.
  EXPECT_EQ(schema[0].type, "input");
  EXPECT_EQ(schema[0].category, "general");
  EXPECT_EQ(schema[0].platform, "");
  EXPECT_EQ(schema[1].key, "browser.startup.mode");
  // Parsing the rewritten file and printing it again gives the same bytes, so the rewrite used the
  // pretty layout.
  EXPECT_EQ(slurp(res("settings-schema.json")),
            json::to_string(parse(slurp(res("settings-schema.json"))), json::Layout::Pretty));

  // An entry without a label makes the merged text unreadable: the built-in schema stands.
  spit(res("settings-schema.json"), R"([{"key": "mine.new"}])");
  // One bad entry costs the whole merged list, not just itself: the count drops back to 26 and no
  // resource entry remains.
  schema = settings::load_schema(state_);
  ASSERT_EQ(schema.size(), 26u);
  EXPECT_EQ(schema[0].key, "browser.startup.mode");
}

// ---- The platform rule
// ---------------------------------------------------------------------------

TEST(PlatformRule, AnEntryAppliesWhenBlankOrNamingLinux) {
  // The text is a list of names separated by white space, compared whole and with case. So "mac
  // linux" applies, while "Linux", "linuxx" and "linux,win" do not, as a comma is no separator. A
  // blank list applies.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},          {"   ", true},        {"linux", true},   {"  linux\t", true},
      {"win linux", true}, {"mac  linux", true}, {"win", false},    {"win mac", false},
      {"Linux", false},    {"linux,win", false}, {"linuxx", false},
  };
  for (const auto& [platform, applies] : cases) {
    EXPECT_EQ(settings::applies_here(platform), applies) << '"' << platform << '"';
  }
}

TEST_F(SettingsTest, KeysOfOtherPlatformsAreDroppedEverywhere) {
  spit(res("settings-schema.json"),
       R"([{"key": "only.win", "label": "W", "platform": "win mac"},
           {"key": "also.linux", "label": "L", "platform": " win linux "}])");
  spit(user("settings.json"), R"({"only.win": "1", "also.linux": "2"})");
  const json::Value map = settings::load_settings(state_);
  // The key is in the user's file, but its schema entry names only other platforms, so loading
  // leaves it out.
  EXPECT_EQ(map.find("only.win"), nullptr);
  ASSERT_NE(map.find("also.linux"), nullptr);

  auto schema = settings::get_settings_schema(state_);
  ASSERT_TRUE(schema);
  // 26 built-in entries plus two from the resource file, less the one for other platforms, makes
  // 27.
  EXPECT_EQ(schema->size(), 27u);
  EXPECT_EQ(schema->front().key, "also.linux");

  // Plays a page that sends back a key of another platform: the call succeeds, but the key reaches
  // neither memory nor the file.
  json::Value sent = map;
  sent.as_object().set("only.win", "3");
  ASSERT_TRUE(settings::set_settings(state_, sent));
  EXPECT_EQ(stored_settings().find("only.win"), nullptr);
  EXPECT_EQ(parse(slurp(user("settings.json"))).find("only.win"), nullptr);
}

// ---- Readers
// -------------------------------------------------------------------------------------

TEST(Readers, BooleansStringsAndNumbers) {
  const json::Value map = parse(R"({
    "t": "true", "f": "false", "T": "True", "blank": " true", "one": "1", "jt": true,
    "jf": false, "n": 5, "s": "", "num": "700", "neg": "-2.5", "plus": "+3", "exp": "1e3",
    "inf": "inf", "junk": "70px", "spaced": " 70", "arr": []})");
  struct BoolCase {
    std::string key;
    bool fallback;
    bool expected;
  };
  // The exact texts "true" and "false" and the JSON booleans are read as such, each tried against
  // the opposite fallback. "True", " true" and "1" do not read as true. A number or a missing key
  // gives the fallback, which is why those rows use true.
  for (const BoolCase& c : std::vector<BoolCase>{{"t", false, true},
                                                 {"f", true, false},
                                                 {"T", false, false},
                                                 {"blank", false, false},
                                                 {"one", false, false},
                                                 {"jt", false, true},
                                                 {"jf", true, false},
                                                 {"n", true, true},
                                                 {"missing", true, true}}) {
    EXPECT_EQ(settings::get_bool(map, c.key, c.fallback), c.expected) << c.key;
  }
  // An empty text is a value in its own right and does not bring in the fallback; only a missing
  // key or a value that is not text does.
  EXPECT_EQ(settings::get_string(map, "s", "d"), "");
  EXPECT_EQ(settings::get_string(map, "n", "d"), "d");
  EXPECT_EQ(settings::get_string(map, "jt", "d"), "d");
  EXPECT_EQ(settings::get_string(json::Value(), "t", "d"), "d");
  struct NumberCase {
    std::string key;
    double expected;
  };
  // The whole text has to be a finite number. A sign and an exponent are fine, so "1e3" gives
  // 1000, but "70px", " 70", "inf" and the empty text all give the fallback of 42. A JSON number
  // is taken directly.
  for (const NumberCase& c : std::vector<NumberCase>{{"num", 700},
                                                     {"neg", -2.5},
                                                     {"plus", 3},
                                                     {"exp", 1000},
                                                     {"n", 5},
                                                     {"inf", 42},
                                                     {"junk", 42},
                                                     {"spaced", 42},
                                                     {"s", 42},
                                                     {"arr", 42},
                                                     {"missing", 42}}) {
    EXPECT_EQ(settings::get_number(map, c.key, 42), c.expected) << c.key;
  }
}

TEST(Readers, WindowModes) {
  // "last" is accepted for new windows but not at startup, where it reads as "normal". The words
  // are matched with case, and a value that is not text counts as missing.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({})", "normal", "normal"},
      {R"({"win.new.mode": "last", "win.startup.mode": "last"})", "last", "normal"},
      {R"({"win.new.mode": "maximized", "win.startup.mode": "maximized"})", "maximized",
       "maximized"},
      {R"({"win.new.mode": "Maximized", "win.startup.mode": "Maximized"})", "normal", "normal"},
      {R"({"win.new.mode": true})", "normal", "normal"},
  };
  for (const auto& [text, new_mode, startup_mode] : cases) {
    const json::Value map = parse(text);
    EXPECT_EQ(settings::win_new_mode(map), new_mode) << text;
    EXPECT_EQ(settings::win_startup_mode(map), startup_mode) << text;
  }
}

TEST(Readers, UserAgent) {
  const std::string token = settings::os_platform_token();
  EXPECT_TRUE(token.starts_with("(X11; Linux ")) << token;
  const std::string builtin =
      "Mozilla/5.0 " + token +
      " AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";
  // A missing, blank or non-text value gives the built-in agent. A custom one loses its outer
  // blanks and has each placeholder replaced, so two placeholders give the token twice; a text
  // without any is used as it stands.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", builtin},
      {R"({"browser.user_agent": "   "})", builtin},
      {R"({"browser.user_agent": 7})", builtin},
      {R"({"browser.user_agent": " A {{user_agent_os_platform}} B {{user_agent_os_platform}} "})",
       "A " + token + " B " + token},
      {R"({"browser.user_agent": "Custom/1.0"})", "Custom/1.0"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(settings::user_agent(parse(text)), expected) << text;
  }
}

TEST_F(SettingsTest, DownloadFolders) {
  const fs::path home = tmp_ / "home";
  const json::Value set = parse(R"({"download.dir": "  /srv/my files  ",
                                    "screenshot.save_dir": "\t/srv/shots"})");
  // Blanks around the path are trimmed, but those inside it belong to the name and stay.
  EXPECT_EQ(settings::download_dir(set), fs::path("/srv/my files"));
  EXPECT_EQ(settings::screenshot_save_dir(set), fs::path("/srv/shots"));

  const json::Value blank = parse(R"({"download.dir": " ", "screenshot.save_dir": ""})");
  // No user-dirs.dirs exists under the test's home yet, so the plain Downloads folder is the
  // answer.
  EXPECT_EQ(settings::download_dir(blank), home / "Downloads");

  struct Case {
    std::string name;
    std::string dirs_file;
    fs::path expected;
  };
  // $HOME at the start of an entry is replaced by the home folder and an absolute path is taken as
  // it is. A relative path is ignored, with the same result as no download entry at all. Comments
  // and other entries are passed over.
  const std::vector<Case> cases = {
      {"home relative", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载"},
      {"absolute", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n",
       fs::path("/data/dl")},
      {"relative ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", home / "Downloads"},
      {"no entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", home / "Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(home / ".config/user-dirs.dirs", c.dirs_file);
    EXPECT_EQ(settings::system_download_dir(), c.expected);
    // A blank screenshot folder leads to the system's download folder, so it follows each version
    // of the file too.
    EXPECT_EQ(settings::screenshot_save_dir(blank), c.expected);
  }

  // XDG_CONFIG_HOME names the folder of user-dirs.dirs when set.
  spit(tmp_ / "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/elsewhere\"\n");
  ::setenv("XDG_CONFIG_HOME", (tmp_ / "cfg").c_str(), 1);
  // Only the place of the file moves with XDG_CONFIG_HOME; $HOME inside it still means the home
  // folder.
  EXPECT_EQ(settings::system_download_dir(), home / "elsewhere");

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither a setting nor a home folder to go by, the current folder is the last resort.
  EXPECT_EQ(settings::download_dir(blank), fs::path("."));
}

// ---- Changing the settings ----------------------------------------------------------------------

TEST_F(SettingsTest, SetSettingsSavesEmitsAppliesAndRebuilds) {
  init_maps();
  std::vector<std::string> applied;
  settings::set_apply_hooks({
      .emit_func_bar = [&](bool show) { applied.push_back(show ? "bar on" : "bar off"); },
      .reapply_text_auto = [&] { applied.push_back("text auto"); },
  });
  json::Value next = stored_settings();
  next.as_object().set("funcbar.show", "false");
  // Removing a default key shows that the sent map replaces the stored one whole: the missing key
  // is not filled in again from the defaults, neither in memory nor in the file.
  next.as_object().erase("desk.width");

  ASSERT_TRUE(settings::set_settings(state_, next));
  EXPECT_EQ(stored_settings(), next);
  EXPECT_EQ(slurp(user("settings.json")), settings::settings_to_pretty_json(next));
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].name, "settings://changed");
  // The event carries the complete new map in compact form, while the file above uses the pretty
  // layout.
  EXPECT_EQ(emitted_[0].payload, json::to_string(next));
  // Both hooks run once per change, the function bar first and then the automatic text.
  EXPECT_EQ(applied, (std::vector<std::string>{"bar off", "text auto"}));
  EXPECT_EQ(rebuilds_, std::vector<settings::Accelerators>{settings::Accelerators::On});

  // From here only the menu rebuild fails, and its text has to come back to the caller unchanged.
  menu_error_ = "菜单重建失败";
  auto failed = settings::set_settings(state_, next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "菜单重建失败");
}

TEST_F(SettingsTest, AFailedSaveKeepsMemoryFileAndPagesAsTheyWere) {
  init_maps();
  const json::Value before = stored_settings();
  const std::string file_before = slurp(user("settings.json"));
  json::Value next = before;
  next.as_object().set("log.enabled", "true");

  // The settings file's place is taken by a folder: the write fails.
  fs::remove(user("settings.json"));
  // The entry inside keeps the folder from being empty, so it cannot simply be removed to make
  // room for the file.
  fs::create_directories(user("settings.json") / "blocker");
  auto failed = settings::set_settings(state_, next);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // Memory still holds the old map, so the state may be changed only after the write has
  // succeeded; otherwise a page would read settings that are gone at the next start.
  EXPECT_EQ(stored_settings(), before);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(rebuilds_.empty());
  fs::remove_all(user("settings.json"));
  // Puts the original file back so that the second failure, a missing data folder, starts from the
  // same state and can be checked against the same bytes.
  spit(user("settings.json"), file_before);

  lose_data_folder();
  failed = settings::set_settings(state_, next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "无法获取 app 数据目录");
  EXPECT_EQ(stored_settings(), before);
  EXPECT_EQ(slurp(user("settings.json")), file_before);
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(SettingsTest, SingleKeyWritersSaveThenTellThePages) {
  init_maps();
  ASSERT_TRUE(settings::set_value(state_, "funcbar.show", "false"));
  ASSERT_TRUE(settings::set_value(state_, "bookmarks.last_parent", "12"));
  EXPECT_EQ(settings::get_string(stored_settings(), "bookmarks.last_parent", ""), "12");
  // Read back from disk, to show that the second write kept the first key's new value.
  const json::Value on_disk = parse(slurp(user("settings.json")));
  EXPECT_EQ(*on_disk.find("funcbar.show"), json::Value("false"));
  EXPECT_EQ(*on_disk.find("bookmarks.last_parent"), json::Value("12"));
  ASSERT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(emitted_[1].name, "settings://changed");
  // Even a change to a single key sends the whole map, so a page can replace its copy without
  // merging.
  EXPECT_EQ(emitted_[1].payload, json::to_string(stored_settings()));

  const json::Value before = stored_settings();
  lose_data_folder();
  auto failed = settings::set_value(state_, "funcbar.show", "true");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "无法获取 app 数据目录");
  EXPECT_EQ(stored_settings(), before);
  // Still the two events from the successful calls: a failed save tells the pages nothing.
  EXPECT_EQ(emitted_.size(), 2u);
}

TEST_F(SettingsTest, OpenSettingsGoesThroughTheWindowOpener) {
  // No opener has been installed at this point, and that is reported as a failure, not silently
  // ignored.
  EXPECT_FALSE(settings::open_settings(state_));
  settings::set_settings_window_opener([]() -> Result<void> { return fail("窗口打不开"); });
  auto opened = settings::open_settings(state_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "窗口打不开");
  settings::set_settings_window_opener([]() -> Result<void> { return {}; });
  EXPECT_TRUE(settings::open_settings(state_));
}

// ---- Shortcuts ---------------------------------------------------------------------------------

TEST_F(SettingsTest, ShortcutFileIsLaidOverTheDefaultsOnlyWhenAllStrings) {
  const json::Value defaults = parse(settings::builtin::shortcuts_default());
  // A single value that is not text discards the whole file. In the third row close_tab is fine,
  // but the null for "find" takes it down as well and the default Ctrl+W stands. Settings are laid
  // over their defaults without this condition.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"close_tab": "Ctrl+F4"})", "Ctrl+F4"},
      {R"({"close_tab": 4})", "Ctrl+W"},
      {R"({"close_tab": "Ctrl+F4", "find": null})", "Ctrl+W"},
      {R"(["Ctrl+F4"])", "Ctrl+W"},
  };
  for (const auto& [file, close_tab] : cases) {
    SCOPED_TRACE(file);
    spit(user("shortcuts.win.json"), file);
    const json::Value map = shortcuts::load_shortcuts(state_);
    EXPECT_EQ(map.as_object().size(), 19u);
    EXPECT_EQ(*map.find("close_tab"), json::Value(close_tab));
    EXPECT_EQ(*map.find("find"), *defaults.find("find"));
    // Loading leaves the user's file alone even when it ignores it, so a mistake can still be
    // corrected by hand.
    EXPECT_EQ(slurp(user("shortcuts.win.json")), file);
  }
}

TEST_F(SettingsTest, SetShortcutsRefusesWhatTheMenuCannotRead) {
  init_maps();
  const json::Value before = stored_shortcuts();
  const std::string file_before = slurp(user("shortcuts.win.json"));
  // Three kinds of bad value: a key name the parser does not know, a modifier with no key after
  // it, and a value that is not text. Each is refused before memory, file or menu changes.
  for (const char* bad :
       {R"({"zoom_in": "Ctrl+Wheel"})", R"({"zoom_in": "Ctrl+"})", R"({"zoom_in": 5})"}) {
    SCOPED_TRACE(bad);
    auto refused = settings::set_shortcuts(state_, parse(bad));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(stored_shortcuts(), before);
    EXPECT_EQ(slurp(user("shortcuts.win.json")), file_before);
    EXPECT_TRUE(rebuilds_.empty());
  }
  auto refused = settings::set_shortcuts(state_, parse(R"({"zoom_in": "Ctrl+Wheel"})"));
  // The message names both the action and the text it could not read, so the user can find the
  // entry.
  EXPECT_NE(refused.error().find("zoom_in"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("Ctrl+Wheel"), std::string::npos) << refused.error();

  json::Value next = before;
  // An empty text is allowed and means no shortcut. It is stored and saved like any other value,
  // but the action is then absent from the menu's accelerators.
  next.as_object().set("zoom_in", "");
  // An action unknown to the defaults is accepted too, and reaches the menu's accelerators below.
  next.as_object().set("my_action", "Alt+Shift+F9");
  ASSERT_TRUE(settings::set_shortcuts(state_, next));
  EXPECT_EQ(stored_shortcuts(), next);
  EXPECT_EQ(slurp(user("shortcuts.win.json")), settings::shortcuts_to_pretty_json(next));
  EXPECT_EQ(rebuilds_, std::vector<settings::Accelerators>{settings::Accelerators::On});

  const auto accelerators = shortcuts::menu_accelerators(stored_shortcuts());
  EXPECT_FALSE(accelerators.contains("zoom_in"));
  // The modifiers come out in a fixed order, here Shift before Alt, not in the order they were
  // typed.
  EXPECT_EQ(accelerators.at("my_action").toolkit_text(), "<Shift><Alt>F9");
}

TEST_F(SettingsTest, AFailedShortcutSaveKeepsTheOldMap) {
  init_maps();
  const json::Value before = stored_shortcuts();
  lose_data_folder();
  json::Value next = before;
  next.as_object().set("close_tab", "Ctrl+F4");
  auto failed = settings::set_shortcuts(state_, next);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "无法获取 app 数据目录");
  EXPECT_EQ(stored_shortcuts(), before);
  // The menu is not rebuilt after a failed save, so it keeps matching the old map still in memory.
  EXPECT_TRUE(rebuilds_.empty());
}

TEST_F(SettingsTest, StoredUnreadableAcceleratorsAreSkippedForTheMenu) {
  spit(user("shortcuts.win.json"), R"({"close_tab": "Ctrl+Nope", "reload": "F5"})");
  const json::Value map = shortcuts::load_shortcuts(state_);
  // Loading is more lenient than set_shortcuts: the unreadable text stays in the map, and only the
  // menu's list leaves it out.
  EXPECT_EQ(*map.find("close_tab"), json::Value("Ctrl+Nope"));
  const auto accelerators = shortcuts::menu_accelerators(map);
  EXPECT_FALSE(accelerators.contains("close_tab"));
  EXPECT_EQ(accelerators.at("reload").toolkit_text(), "F5");
  EXPECT_EQ(accelerators.at("close_win").toolkit_text(), "<Control><Shift>w");
  // Of the 19 shortcuts only close_tab is missing. It does not fall back on its default Ctrl+W, so
  // the action has no accelerator until the text is corrected.
  EXPECT_EQ(accelerators.size(), 18u);
}

TEST_F(SettingsTest, CaptureRebuildsTheMenuWithoutThenWithAccelerators) {
  ASSERT_TRUE(settings::begin_shortcut_capture(state_));
  ASSERT_TRUE(settings::end_shortcut_capture(state_));
  // begin rebuilds the menu with accelerators off and end with them on again, so a begin without
  // its end leaves the menu without shortcuts.
  EXPECT_EQ(rebuilds_, (std::vector<settings::Accelerators>{settings::Accelerators::Off,
                                                            settings::Accelerators::On}));
  menu_error_ = "坏了";
  auto failed = settings::begin_shortcut_capture(state_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "坏了");
}

TEST_F(SettingsTest, ShortcutSchema) {
  auto schema = settings::get_shortcuts_schema(state_);
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->size(), 19u);
  EXPECT_EQ(schema->front().key, "new_window");
  // Fields are written in the order of the record, not sorted. An entry without options leaves
  // that member out, whereas a blank platform is written.
  EXPECT_EQ(json::write(schema->front()),
            R"({"key":"new_window","label":"新建窗口","type":"input","category":"general",)"
            R"("desc":"打开一个新的浏览器窗口","platform":""})");

  spit(res("shortcuts-schema.json"), R"([{"key": "x", "desc": "no label"}])");
  schema = settings::get_shortcuts_schema(state_);
  ASSERT_TRUE(schema);
  // An unreadable shortcut schema gives an empty list and still succeeds; the settings schema goes
  // back to its built-in entries in the same situation.
  EXPECT_TRUE(schema->empty());
}

// ---- Themes
// ----------------------------------------------------------------------------------------

const char* kAllChoices = R"({
  "mode": "auto",
  "current": "mine",
  "light": "light",
  "dark": "dark",
  "themes": [
    {
      "id": "mine",
      "name": "自定义主题",
      "kind": "dark",
      "builtin": false,
      "colors": {
        "bg": "#000000"
      }
    }
  ]
})";

TEST_F(SettingsTest, ThemeFilesAreCompletedFromTheSeed) {
  struct Case {
    std::string name;
    std::string file;
    std::string mode, current;
    std::size_t themes;
    bool rewritten;
  };
  // A readable file has its empty choices filled from the seed: "current" becomes "light", while
  // "l" and "d" stay as the user's own values. A file that does not read, through a theme without
  // colors, a repeated member or invalid UTF-8, counts as a whole as absent, so even its "auto" is
  // dropped for "user".
  const std::vector<Case> cases = {
      {"all set", kAllChoices, "auto", "mine", 1, false},
      {"current empty", R"({"mode": "auto", "current": "", "light": "l", "dark": "d"})", "auto",
       "light", 0, true},
      {"theme without colors",
       R"({"mode": "auto", "themes": [{"id": "a", "name": "b", "kind": "c", "builtin": false}]})",
       "user", "light", 0, false},
      {"mode twice", R"({"mode": "auto", "mode": "user"})", "user", "light", 0, false},
      {"not UTF-8", "{\"mode\": \"auto\", \"current\": \"\xC0\xAF\"}", "user", "light", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(user("themes.json"), c.file);
    // Taken after the case's file is in place, so a change means that get_themes replaced it.
    const ino_t before = inode_of(user("themes.json"));
    auto payload = settings::get_themes(state_);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->mode, c.mode);
    EXPECT_EQ(payload->current, c.current);
    EXPECT_EQ(payload->themes.size(), c.themes);
    EXPECT_EQ(payload->builtin.size(), 2u);
    EXPECT_EQ(inode_of(user("themes.json")) != before, c.rewritten);
    if (c.rewritten) {
      auto stored = json::read_text<settings::ThemesFile>(slurp(user("themes.json")));
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->current, "light");
      // The choice already made is saved back as it was; completing fills only what is empty.
      EXPECT_EQ(stored->light, "l");
    } else {
      // An unreadable file is answered with defaults but not overwritten, so the user's text is
      // not lost.
      EXPECT_EQ(slurp(user("themes.json")), c.file);
    }
  }
}

TEST_F(SettingsTest, MalformedSeedFallsBackOnTheBuiltInOne) {
  // The light theme has no colors and the dark one is missing. Neither is patched: the whole seed
  // is passed over for the built-in one, and the file stays as it is.
  spit(res("themes.json"), R"({"builtin": {"light": {"name": "x"}}})");
  auto payload = settings::get_themes(state_);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->builtin.size(), 2u);
  EXPECT_EQ(payload->builtin.at("light").name, "浅色");
  EXPECT_EQ(slurp(res("themes.json")), R"({"builtin": {"light": {"name": "x"}}})");
}

TEST_F(SettingsTest, SetThemesStoresAsSentThenCompletesAndTellsThePages) {
  settings::ThemesFile data;
  // current, light and dark are left empty on purpose, so that the completion afterwards has
  // something to fill.
  data.mode = "user";
  data.themes.push_back({"t1", "自定义主题", "dark", false, {{"bg", "#111111"}}});
  ASSERT_TRUE(settings::set_themes(state_, data));

  auto stored = json::read_text<settings::ThemesFile>(slurp(user("themes.json")));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->current, "light") << "completed by the get_themes that builds the event";
  EXPECT_EQ(stored->themes, data.themes);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].name, "themes://changed");
  // The payload is the get_themes record written directly: declared order, not sorted keys.
  const std::string& text = emitted_[0].payload;
  EXPECT_TRUE(text.starts_with(
      R"({"mode":"user","current":"light","light":"light","dark":"dark","themes":[{"id":"t1",)"))
      << text;
  // The built-in themes travel with the event although they are not part of the stored file, and
  // dark comes first because they are kept in key order.
  EXPECT_NE(text.find(R"("builtin":{"dark":{"name":"深色","colors":{)"), std::string::npos) << text;
  const json::Value event = parse(emitted_[0].payload);
  EXPECT_EQ(*event.find("current"), json::Value("light"));
  EXPECT_EQ(event.find("themes")->as_array().size(), 1u);
  EXPECT_EQ(event.find("builtin")->as_object().size(), 2u);

  lose_data_folder();
  auto failed = settings::set_themes(state_, data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "无法获取 app 数据目录");
  // The failed call adds no event, so the count stays at the one from the successful call.
  EXPECT_EQ(emitted_.size(), 1u);
}

// ---- Records ------------------------------------------------------------------------------------

TEST(Records, SettingDefReadingAndWriting) {
  struct Case {
    std::string text;
    std::string written;  // compact form, or the error text (its start) when reading fails
    bool reads;
  };
  // For desc and options, null means the same as leaving them out, but an empty options list is
  // kept and written. A null type is refused although a missing one gets the default. Unknown
  // members are skipped, names are matched with case, and a repeated field is an error rather than
  // the last one winning.
  const std::vector<Case> cases = {
      {R"({"key": "a", "label": "A"})",
       R"({"key":"a","label":"A","type":"input","category":"general","platform":""})", true},
      {R"({"key": "a", "label": "A", "desc": null, "options": null, "extra": [1]})",
       R"({"key":"a","label":"A","type":"input","category":"general","platform":""})", true},
      {R"({"key": "a", "label": "A", "options": [], "platform": "linux", "category": "x"})",
       R"({"key":"a","label":"A","type":"input","category":"x","options":[],"platform":"linux"})",
       true},
      {R"({"label": "A", "options": [{"label": "L", "value": "v"}], "key": "a"})",
       R"({"key":"a","label":"A","type":"input","category":"general","options":[{"value":"v","label":"L"}],"platform":""})",
       true},
      {R"({"key": "a", "label": "A", "type": null})", "invalid type: null, expected a string",
       false},
      {R"({"key": "a", "key": "b", "label": "A"})", "duplicate field `key`", false},
      {R"({"Key": "a", "label": "A"})", "missing field `key`", false},
      {R"({})", "missing field `key`", false},
      {R"({"key": "a", "label": "A", "options": [{"value": "v"}]})", "missing field `label`",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto def = json::read_text<SettingDef>(c.text);
    ASSERT_EQ(def.has_value(), c.reads) << (def ? "" : def.error());
    if (c.reads) {
      EXPECT_EQ(json::write(*def), c.written);
    } else {
      // Only the start is compared, since an error text may go on with more detail after it.
      EXPECT_TRUE(def.error().starts_with(c.written)) << def.error();
    }
  }
}

TEST(Records, ThemesFileForms) {
  // Empty fields are written too, so a stored file always shows all five members.
  EXPECT_EQ(json::write(settings::ThemesFile{}, json::Layout::Pretty),
            "{\n  \"mode\": \"\",\n  \"current\": \"\",\n  \"light\": \"\",\n  \"dark\": \"\",\n"
            "  \"themes\": []\n}");
  // A missing mode would read as empty, but an explicit null is an error, and the message names
  // the argument and the command.
  auto args = json::CallArgs::from_json(parse(R"({"data": {"mode": null}})"));
  auto refused = settings::read_themes_arg(args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `data` for command `set_themes`: invalid type: null, expected a string");
  // The record may also come as an array, whose elements fill the fields in declared order: the
  // first one is the mode.
  args = json::CallArgs::from_json(parse(R"({"data": ["auto"]})"));
  auto positional = settings::read_themes_arg(args);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->mode, "auto");
  // "true" as text is no boolean here, unlike in the settings, where get_bool accepts both.
  args = json::CallArgs::from_json(
      parse(R"({"data": {"themes": [{"id": "a", "name": "b", "kind": "light",
                                      "builtin": "true", "colors": {}}]}})"));
  refused = settings::read_themes_arg(args);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("expected a boolean"), std::string::npos) << refused.error();

  // The colors are given with text-xl first and written with accent first, because they are held
  // in key order.
  settings::StoredTheme theme{"t", "n", "light", true, {{"text-xl", "1"}, {"accent", "2"}}};
  EXPECT_EQ(
      json::write(theme),
      R"({"id":"t","name":"n","kind":"light","builtin":true,"colors":{"accent":"2","text-xl":"1"}})");
}

TEST(Records, ThemesFileReaderRules) {
  // A file given as an array may have at most its five elements, so a sixth is refused. A theme
  // given as an array needs exactly five: both four and six fail, each with its own message. In
  // the last row the "builtin" member is unknown to the file record and is skipped without its
  // content being checked.
  const struct {
    std::string_view text;
    std::string_view expected;  // "ok" or the reading failure
  } cases[] = {
      {R"({"mode":null})", "invalid type: null, expected a string"},
      {R"(["a","b","c","d",[],6])", "invalid length 6, expected fewer elements in array"},
      {R"({"themes":[{"id":"i","name":"n","kind":"dark","builtin":false,"colors":{"bg":1}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"themes":[["i","n","dark",false]]})",
       "invalid length 4, expected struct StoredTheme with 5 elements"},
      {R"({"themes":[["i","n","dark",false,{},1]]})",
       "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ThemesFile"},
      {R"({"builtin":{"light":{}},"mode":"auto"})", "ok"},
  };
  for (const auto& c : cases) {
    auto file = json::read<settings::ThemesFile>(parse(c.text));
    EXPECT_EQ(file ? std::string("ok") : file.error(), c.expected) << c.text;
  }

  auto empty = json::read<settings::ThemesFile>(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, settings::ThemesFile{});
  auto positional = json::read<settings::ThemesFile>(
      parse(R"(["dark","t1","l","d",[["t1","T","dark",true,{"bg":"#000"}]]])"));
  ASSERT_TRUE(positional) << positional.error();
  // All five fields filled by position, with the theme inside read by position as well.
  EXPECT_EQ(*positional, (settings::ThemesFile{
                             "dark",
                             "t1",
                             "l",
                             "d",
                             {settings::StoredTheme{"t1", "T", "dark", true, {{"bg", "#000"}}}}}));
  // An array that stops early is fine for the file record: the fields it does not reach keep their
  // empty defaults.
  auto mode_only = json::read<settings::ThemesFile>(parse(R"(["dark"])"));
  ASSERT_TRUE(mode_only) << mode_only.error();
  EXPECT_EQ(mode_only->mode, "dark");
  EXPECT_TRUE(mode_only->themes.empty());
}

// ---- Accelerators
// ----------------------------------------------------------------------------------

struct AccelCase {
  std::string text;
  // Separates a text that fails to parse from a blank one, which parses well but gives no
  // shortcut; toolkit is empty in both.
  bool readable;
  std::string toolkit;  // empty: no shortcut
};

TEST(Accelerator, ParsesTheAcceptedForms) {
  // Modifiers may come in any order and case, with blanks around them, and are written as Control,
  // Shift, Alt. Win is read as Control here and Option as Alt, while Super stays itself. In
  // "Ctrl++" the last plus is the key, but "Ctrl++W" is refused, as is a key before its modifier.
  // F0 and F25 lie outside the function keys.
  const std::vector<AccelCase> cases = {
      {"Ctrl+W", true, "<Control>w"},
      {"Shift+Ctrl+W", true, "<Control><Shift>w"},
      {"Ctrl+Shift+Tab", true, "<Control><Shift>Tab"},
      {"Ctrl+,", true, "<Control>comma"},
      {"Ctrl+=", true, "<Control>equal"},
      {"Ctrl+-", true, "<Control>minus"},
      {"Ctrl+0", true, "<Control>0"},
      {"Ctrl+Enter", true, "<Control>Return"},
      {"Ctrl+Alt+M", true, "<Control><Alt>m"},
      {"cmdorctrl+shift+t", true, "<Control><Shift>t"},
      {"Option+Win+F12", true, "<Control><Alt>F12"},
      {"Super+Up", true, "<Super>Up"},
      {"Ctrl++", true, "<Control>plus"},
      {"Ctrl+Plus", true, "<Control>plus"},
      {"F5", true, "F5"},
      {"  Ctrl + PageDown ", true, "<Control>Page_Down"},
      {"", true, ""},
      {"   ", true, ""},
      {"Ctrl+", false, ""},
      {"Ctrl+Foo", false, ""},
      {"Hyper+W", false, ""},
      {"W+Ctrl", false, ""},
      {"Ctrl++W", false, ""},
      {"F0", false, ""},
      {"F25", false, ""},
      {"Ctrl+中", false, ""},
  };
  for (const AccelCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The result has two levels: the outer one fails for unreadable text, and the inner optional
    // is empty when the text is blank.
    auto parsed = accel::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.readable) << (parsed ? "" : parsed.error());
    if (!parsed) {
      // The error has to quote the text exactly as it was given, so a message built on it can show
      // the user what was wrong.
      EXPECT_NE(parsed.error().find(c.text), std::string::npos);
      continue;
    }
    if (c.toolkit.empty()) {
      EXPECT_FALSE(parsed->has_value());
    } else {
      ASSERT_TRUE(parsed->has_value());
      EXPECT_EQ((*parsed)->toolkit_text(), c.toolkit);
    }
  }
}

TEST(Accelerator, EveryBuiltInDefaultIsReadable) {
  auto defaults = json::parse(settings::builtin::shortcuts_default());
  ASSERT_TRUE(defaults);
  for (const auto& [key, value] : defaults->as_object()) {
    auto parsed = accel::parse(value.as_string());
    // Both levels are checked, so a default left blank would fail here too, although the parser
    // accepts blank text.
    EXPECT_TRUE(parsed && parsed->has_value()) << key;
  }
}

}  // namespace
}  // namespace kes
