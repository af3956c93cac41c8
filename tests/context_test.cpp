#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/context.h"

namespace kes::context {
namespace {

namespace fs = std::filesystem;

// The context is built once for the whole file; it is read-only.
const AppContext& ctx() {
  static const AppContext built = [] {
    auto r = build_context_on_big_stack();
    if (!r) {
      ADD_FAILURE() << r.error();
      std::abort();
    }
    return std::move(*r);
  }();
  return built;
}
const CommandAccessTable& table() {
  return ctx().access.command_access;
}
const PermissionManifest& manifest(std::string_view key) {
  return ctx().access.manifests.find(key)->second;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("kes-context-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------
// The record

TEST(Context, IdentityAndConfiguration) {
  const AppContext& c = ctx();
  EXPECT_EQ(c.config.identifier, "com.kesoft.kes");
  EXPECT_EQ(c.config.product_name, "Kestrova");
  EXPECT_EQ(c.config.main_binary_name, "kestrova");
  EXPECT_EQ(c.config.version, "0.1.3");
  EXPECT_EQ(c.package.name, "Kestrova");
  EXPECT_EQ(c.package.version, (SemVer{0, 1, 3, "", ""}));
  EXPECT_EQ(c.package.internal_name, "kestrova");
  EXPECT_TRUE(c.package.authors.empty());
  // The shell opens no window by itself, freezes no prototype and sends no policy.
  EXPECT_TRUE(c.config.app.windows.empty());
  EXPECT_FALSE(c.config.app.has_tray_icon);
  EXPECT_FALSE(c.config.app.global_script_api);
  EXPECT_FALSE(c.config.app.security.freeze_prototype);
  EXPECT_FALSE(c.config.app.security.csp);
  EXPECT_FALSE(c.config.app.security.dev_csp);
  EXPECT_TRUE(c.config.plugin_settings.empty());
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.extra_page_scripts);
  ASSERT_TRUE(c.assets);
}

TEST(Context, DefaultWindowIconIs16By16WithATransparentFirstPixel) {
  ASSERT_TRUE(ctx().default_window_icon);
  const IconImage& icon = *ctx().default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  EXPECT_EQ(icon.rgba[3], 0) << "alpha of the first pixel";
  // Not a blank image: some pixel is opaque.
  bool opaque = false;
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque = opaque || icon.rgba[i] == 0xFF;
  EXPECT_TRUE(opaque);
  // The record points at the program's pixels rather than a copy.
  EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());
}

TEST(Context, ParsesSemanticVersions) {
  const struct {
    std::string_view text;
    bool ok;
    SemVer v;
  } cases[] = {
      {"0.1.3", true, {0, 1, 3, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0-alpha-beta", true, {1, 0, 0, "alpha-beta", ""}},
      {"1.0.0+001", true, {1, 0, 0, "", "001"}},  // build metadata may keep leading zeros
      {"01.0.0", false, {}},
      {"1.0", false, {}},
      {"1.0.0.0", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0-01", false, {}},
      {"1.0.0-a..b", false, {}},
      {"1.0.0+", false, {}},
      {"1.x.0", false, {}},
      {"", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_semver(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.v) << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Manifests

TEST(Manifests, KeysInByteOrderWithTheApplicationFirst) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : ctx().access.manifests) keys.push_back(k);
  const std::vector<std::string> expected = {
      "__app-acl__", "core",      "core:app",       "core:event", "core:image",
      "core:menu",   "core:path", "core:resources", "core:tray",  "core:webview",
      "core:window", "dialog",    "opener"};
  EXPECT_EQ(keys, expected);
}

TEST(Manifests, ApplicationManifest) {
  const PermissionManifest& app = manifest(kAppManifestKey);
  EXPECT_EQ(app.permissions.size(), 217u);
  ASSERT_TRUE(app.default_set);
  EXPECT_EQ(app.default_set->identifier, "default");
  EXPECT_EQ(app.default_set->description, "");
  ASSERT_EQ(app.default_set->permissions.size(), 163u);
  std::set<std::string> members(app.default_set->permissions.begin(),
                                app.default_set->permissions.end());
  EXPECT_EQ(members.size(), 163u);
  for (const auto& m : members) EXPECT_TRUE(app.permissions.count(m)) << m;
  EXPECT_EQ(app.default_set->permissions.front(), "allow-create-window");
  EXPECT_EQ(app.default_set->permissions.back(), "allow-download-popup-toggle");
  EXPECT_TRUE(app.permission_sets.empty());
  EXPECT_FALSE(app.scope_schema);

  EXPECT_EQ(app.permissions.begin()->first, "allow-anchor-request");
  EXPECT_EQ(app.permissions.rbegin()->first, "allow-zip-extract");
  auto del = app.permissions.find("allow-bookmark-delete");
  ASSERT_NE(del, app.permissions.end());
  EXPECT_EQ(std::next(del)->first, "allow-bookmark-delete-many");

  for (const auto& [id, p] : app.permissions) {
    EXPECT_EQ(id, p.identifier);
    EXPECT_EQ(id.rfind("allow-", 0), 0u) << id;
    ASSERT_EQ(p.commands_allowed.size(), 1u) << id;
    EXPECT_TRUE(p.commands_denied.empty());
    EXPECT_FALSE(p.scope_allowed || p.scope_denied || p.description || p.platforms || p.version);
    std::string by_rule = "allow-" + p.commands_allowed[0];
    for (char& ch : by_rule)
      if (ch == '_') ch = '-';
    if (id == "allow-image-open-editor") {
      EXPECT_EQ(p.commands_allowed[0], "image_edit_open");
    } else if (id == "allow-image-take-payload") {
      EXPECT_EQ(p.commands_allowed[0], "image_edit_take_payload");
    } else {
      EXPECT_EQ(id, by_rule);
    }
  }
  EXPECT_EQ(app.permissions.at("allow-open-win").commands_allowed[0], "open_win");
}

TEST(Manifests, ShellModuleCounts) {
  const struct {
    std::string_view key;
    std::size_t permissions, default_members;
  } cases[] = {
      {"core", 0, 9},           {"core:app", 30, 8},   {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
      {"core:window", 156, 28}, {"dialog", 10, 3},     {"opener", 7, 3},
  };
  for (const auto& c : cases) {
    const PermissionManifest& m = manifest(c.key);
    EXPECT_EQ(m.permissions.size(), c.permissions) << c.key;
    ASSERT_TRUE(m.default_set) << c.key;
    EXPECT_EQ(m.default_set->permissions.size(), c.default_members) << c.key;
    EXPECT_TRUE(m.permission_sets.empty());
    for (const auto& member : m.default_set->permissions)
      EXPECT_NE(member.rfind("deny-", 0), 0u) << c.key << " " << member;
  }
  EXPECT_EQ(manifest("core").default_set->permissions.front(), "core:path:default");
  EXPECT_EQ(manifest("core").default_set->permissions.back(), "core:tray:default");
}

TEST(Manifests, PermissionsBeyondTheNamingRule) {
  const auto& dialog = manifest("dialog").permissions;
  const struct {
    std::string_view id;
    std::vector<std::string> allows, denies;
  } cases[] = {
      {"allow-ask", {"message"}, {}},     {"allow-confirm", {"message"}, {}},
      {"deny-ask", {}, {"message"}},      {"deny-confirm", {}, {"message"}},
      {"allow-message", {"message"}, {}},
  };
  for (const auto& c : cases) {
    auto it = dialog.find(c.id);
    ASSERT_NE(it, dialog.end()) << c.id;
    EXPECT_EQ(it->second.commands_allowed, c.allows) << c.id;
    EXPECT_EQ(it->second.commands_denied, c.denies) << c.id;
  }
  const PermissionDef& urls = manifest("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allowed);
  std::vector<std::string> texts;
  for (const auto& e : *urls.scope_allowed) texts.push_back(e.find("url")->as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_FALSE(urls.scope_denied);
  EXPECT_EQ(
      manifest("core:tray").permissions.at("deny-set-show-menu-on-left-click").commands_denied,
      std::vector<std::string>{"set_show_menu_on_left_click"});
  EXPECT_EQ(manifest("core:webview").permissions.at("allow-create-webview").commands_allowed,
            std::vector<std::string>{"create_webview"});
}

// ---------------------------------------------------------------------------------------------
// The access table

TEST(AccessTable, Counts) {
  const auto& t = table();
  EXPECT_EQ(t.allowed.size(), 326u);
  EXPECT_EQ(t.grant_count(), 2020u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.has_app_manifest);
  std::size_t local = 0, remote = 0;
  std::set<std::string> remote_commands;
  std::map<std::string, std::size_t> builtin_rows;
  for (const auto& [key, grants] : t.allowed) {
    EXPECT_FALSE(grants.empty()) << key;
    for (const auto& g : grants) {
      EXPECT_EQ(g.window_patterns.size(), 1u);
      EXPECT_TRUE(g.webview_patterns.empty());
      if (g.origin.kind == OriginKind::Local) {
        ++local;
      } else {
        ++remote;
        remote_commands.insert(key);
        EXPECT_EQ(g.window_patterns[0].text(), "tab-*");
      }
    }
    if (key.rfind("plugin:", 0) == 0) ++builtin_rows[key.substr(7, key.find('|') - 7)];
  }
  EXPECT_EQ(local, 1980u);
  EXPECT_EQ(remote, 40u);
  EXPECT_EQ(remote_commands,
            (std::set<std::string>{"autofill_report", "autofill_select", "page_new_window",
                                   "page_report_find", "page_report_href", "page_report_meta",
                                   "page_report_nav", "page_report_source"}));
  const std::map<std::string, std::size_t> expected_builtin = {
      {"window", 39}, {"menu", 22},   {"tray", 12},  {"app", 8},    {"path", 8},     {"image", 5},
      {"event", 4},   {"webview", 4}, {"dialog", 3}, {"opener", 3}, {"resources", 1}};
  EXPECT_EQ(builtin_rows, expected_builtin);
}

TEST(AccessTable, RowsPerWindowKind) {
  // Rows holding a grant of each pattern: application commands, built-in commands.
  const std::map<std::string, std::pair<int, int>> expected = {
      {"app-settings", {163, 102}},
      {"popup-bookmark-star", {8, 100}},
      {"dialog-*", {14, 102}},
      {"app-huddle", {191, 103}},
      {"app-image-editor", {3, 96}},
      {"app-memo", {7, 92}},
      {"app-note", {9, 96}},
      {"page-region-*", {3, 94}},
      {"popup-*", {12, 102}},
      {"app-report-bug", {7, 95}},
      {"app-ruler", {1, 96}},
      {"screenshot-*", {3, 94}},
      {"tab-*", {8, 0}},
      {"win-*", {163, 103}},
      {"wizard-data-root", {5, 97}},
  };
  std::map<std::string, std::pair<int, int>> got;
  for (const auto& [key, grants] : table().allowed) {
    std::set<std::string> kinds;
    for (const auto& g : grants) kinds.insert(g.window_patterns[0].text());
    for (const auto& k : kinds) {
      auto& counts = got[k];
      (key.rfind("plugin:", 0) == 0 ? counts.second : counts.first) += 1;
    }
  }
  EXPECT_EQ(got, expected);
}

TEST(AccessTable, RowOrderAndWorkedRows) {
  auto kinds_of = [](std::string_view command) {
    std::vector<std::string> out;
    for (const auto& g : table().allowed.find(command)->second) {
      std::string k = g.window_patterns[0].text();
      if (g.origin.kind == OriginKind::Remote) k += " " + g.origin.remote->text;
      if (g.scope_id) k += " scope " + std::to_string(*g.scope_id);
      out.push_back(k);
    }
    return out;
  };
  EXPECT_EQ(kinds_of("page_report_nav"),
            (std::vector<std::string>{"app-settings", "app-huddle", "tab-*", "tab-* https://*",
                                      "tab-* http://*", "tab-* https://*:*", "tab-* http://*:*",
                                      "tab-* file://*", "win-*"}));
  EXPECT_EQ(kinds_of("pick_path"),
            (std::vector<std::string>{"app-settings", "dialog-*", "app-huddle", "app-huddle",
                                      "win-*", "wizard-data-root"}));
  EXPECT_EQ(kinds_of("plugin:opener|open_url"),
            (std::vector<std::string>{"app-settings", "dialog-*", "app-huddle", "popup-*",
                                      "popup-* scope 1", "win-*"}));
  EXPECT_EQ(kinds_of("plugin:opener|open_path"), (std::vector<std::string>{"app-huddle", "win-*"}));
  EXPECT_EQ(kinds_of("plugin:window|close").size(), 10u);
  EXPECT_EQ(kinds_of("plugin:window|destroy").size(), 8u);
  EXPECT_EQ(kinds_of("get_themes").size(), 14u);
  EXPECT_EQ(kinds_of("plugin:event|emit").size(), 15u);
  EXPECT_EQ(kinds_of("plugin:dialog|open").size(), 9u);
  // Identical adjacent grants where a kind holds a command twice.
  EXPECT_EQ(kinds_of("plugin:webview|internal_toggle_devtools").size(), 17u);
  EXPECT_EQ(kinds_of("plugin:window|outer_position").size(), 16u);
  EXPECT_EQ(kinds_of("plugin:window|scale_factor").size(), 15u);

  // Keys in byte order: ":" sorts before "_".
  auto pick = table().allowed.find("pick_path");
  EXPECT_EQ(std::next(pick)->first, "plugin:app|bundle_type");
  EXPECT_EQ(table().allowed.rbegin()->first, "zip_extract");
}

TEST(AccessTable, EveryCatalogueCommandHasARow) {
  std::ifstream in(KES_CONTEXT_CATALOGUE);
  std::size_t commands = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string name = line.substr(0, line.find('\t'));
    ++commands;
    EXPECT_TRUE(table().allowed.count(name)) << name;
  }
  EXPECT_EQ(commands, 217u);
}

TEST(AccessTable, CommandsWithoutARowAreRefusedEverywhere) {
  for (std::string_view command :
       {"plugin:app|app_hide", "plugin:app|set_app_theme", "plugin:window|maximize",
        "plugin:window|show", "plugin:window|center", "plugin:webview|print",
        "plugin:webview|create_webview", "plugin:dialog|ask", "plugin:dialog|confirm",
        "get_setings", "", "plugin:opener|allow-default-urls"}) {
    for (std::string_view window : {"win-1", "app-settings", "popup-x", "app-huddle"}) {
      auto r = table().grants_for_call(command, {window, window, "kes://app/index.html"});
      EXPECT_FALSE(r) << command << " from " << window;
    }
  }
}

// One row per case: command, window label, page address, allowed.
TEST(AccessCheck, Decisions) {
  const struct {
    std::string_view command, window, page;
    bool allowed;
  } cases[] = {
      {"get_settings", "app-memo", "kes://app/index.html", true},
      {"set_settings", "app-memo", "kes://app/index.html", false},
      {"page_report_nav", "tab-3", "https://example.com/a?b#c", true},
      {"page_report_nav", "tab-3", "https://example.com:8443/a", true},
      {"page_report_nav", "tab-3", "http://example.com/", true},
      {"page_report_meta", "tab-3", "file:///home/u/a.html", true},
      {"autofill_report", "tab-3", "https://example.com/", true},
      {"get_settings", "tab-3", "https://example.com/", false},
      {"create_tab", "tab-3", "https://example.com/", false},
      {"page_report_nav", "tab-3", "data:text/html,hi", false},
      {"page_report_nav", "tab-3", "ftp://example.com/", false},
      {"page_report_nav", "tab-3", "plugin-cache://localhost/x.html", false},
      {"autofill_report", "tab-3", "kes://app/index.html", true},
      {"sqlite_rows", "tab-3", "kes://app/index.html", false},
      {"sqlite_rows", "win-1", "kes://app/index.html", true},
      {"sqlite_rows", "win-1", "https://example.com/", false},
      {"get_settings", "win-1", "plugin-cache://localhost/out.html", false},
      {"get_settings", "win-1", "kes://app.evil/index.html", false},
      {"get_settings", "win-1", "kes://app:81/index.html", false},
      {"get_settings", "win-1", "kes://APP/index.html", false},
      {"get_settings", "win-1", "kes://App/index.html", false},
      {"get_settings", "bootstrap-0", "kes://app/index.html", false},
      {"plugin:app|version", "bootstrap-0", "kes://app/index.html", false},
      {"get_themes", "bootstrap-0", "about:blank", false},
      // A spare page of the front end that no window has taken yet may call nothing.
      {"get_themes", "spare-1", "kes://app/index.html", false},
      {"get_settings", "spare-12", "kes://app/index.html", false},
      {"memo_save", "spare-1", "kes://app/index.html", false},
      {"note_open_editor", "app-note", "kes://app/index.html", false},
      {"image_edit_open", "app-image-editor", "kes://app/index.html", false},
      {"open_memo", "app-memo", "kes://app/index.html", false},
      {"memo_unsaved_discard", "app-memo", "kes://app/index.html", true},
      {"memo_unsaved_discard", "win-1", "kes://app/index.html", false},
      {"bug_report_open", "app-report-bug", "kes://app/index.html", false},
      {"open_settings", "popup-toast-1", "kes://app/index.html", false},
      {"password_save", "popup-password-1", "kes://app/index.html", true},
      {"vault_unlock", "popup-vault-unlock", "kes://app/index.html", true},
      {"password_list", "popup-password-1", "kes://app/index.html", false},
      {"vault_lock", "popup-password-1", "kes://app/index.html", false},
      {"get_bookmark_star_payload", "popup-bookmark-star", "kes://app/index.html", true},
      {"password_save", "popup-bookmark-star", "kes://app/index.html", true},
      {"huddle_join", "win-1", "kes://app/index.html", false},
      {"huddle_chat_send", "app-settings", "kes://app/index.html", false},
      {"huddle_join", "app-huddle", "kes://app/index.html", true},
      {"get_settings", "wizard-data-root", "kes://app/index.html", false},
      {"confirm_data_root", "wizard-data-root", "kes://app/index.html", true},
      {"get_themes", "app-ruler", "kes://app/index.html", true},
      {"get_settings", "app-ruler", "kes://app/index.html", false},
      {"screenshot_region_capture", "screenshot-win-3-0", "kes://app/index.html", true},
      {"screenshot_page_region", "screenshot-win-3-0", "kes://app/index.html", false},
      {"screenshot_page_region", "page-region-tab-4", "kes://app/index.html", true},
      {"open_dialog", "dialog-bookmark-edit", "kes://app/index.html", false},
      {"query_cert_info", "dialog-connection", "kes://app/index.html", true},
      {"plugin:dialog|open", "app-memo", "kes://app/index.html", false},
      {"plugin:menu|popup", "app-memo", "kes://app/index.html", true},
      {"plugin:opener|open_path", "app-settings", "kes://app/index.html", false},
      {"plugin:opener|open_path", "win-2", "kes://app/index.html", true},
      {"plugin:window|set_resizable", "popup-bookmark-star", "kes://app/index.html", true},
      {"plugin:window|start_dragging", "popup-toast-1", "kes://app/index.html", false},
      {"plugin:window|close", "app-memo", "kes://app/index.html", false},
      {"plugin:window|destroy", "app-note", "kes://app/index.html", true},
      {"plugin:window|close", "app-note", "kes://app/index.html", false},
      {"plugin:window|set_position", "app-ruler", "kes://app/index.html", true},
      {"plugin:window|set_focus", "win-1", "kes://app/index.html", false},
      {"plugin:window|minimize", "win-1", "kes://app/index.html", true},
      {"plugin:window|title", "tab-3", "kes://app/index.html", false},
      {"plugin:window|title", "win-1", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    auto r = table().grants_for_call(c.command, {c.window, c.window, c.page});
    EXPECT_EQ(bool(r), c.allowed) << c.command << " from " << c.window << " at " << c.page;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(AccessCheck, DuplicateGrantsAreBothReturned) {
  auto r = table().grants_for_call("get_settings", {"app-huddle", "app-huddle", "kes://app/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  // The bookmark-star popup matches its own kind and popup-*.
  auto star = table().grants_for_call("get_themes",
                                      {"popup-bookmark-star", "popup-bookmark-star", "kes://app/"});
  ASSERT_TRUE(star);
  EXPECT_EQ(star->size(), 2u);
}

TEST(AccessCheck, BookmarkStarPopupHoldsBothKinds) {
  std::set<std::string> app_commands;
  for (const auto& [key, grants] : table().allowed) {
    if (key.rfind("plugin:", 0) == 0) continue;
    if (table().grants_for_call(key, {"popup-bookmark-star", "popup-bookmark-star", "kes://app/"}))
      app_commands.insert(key);
  }
  EXPECT_EQ(app_commands.size(), 19u);
}

TEST(AccessCheck, RefusalNamesTheCall) {
  auto no_row = table().grants_for_call("no_such_command", {"win-1", "win-1", "kes://app/"});
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error(), "no_such_command not allowed. Command not found");
  auto refused = table().grants_for_call("set_settings", {"app-memo", "app-memo", "kes://app/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "set_settings not allowed on window \"app-memo\", webview \"app-memo\"");
}

TEST(AccessCheck, PageOrigins) {
  const struct {
    std::string_view url;
    OriginKind kind;
  } cases[] = {
      {"kes://app/index.html", OriginKind::Local},
      {"kes://app", OriginKind::Local},
      {"kes://app/assets/x.js?v=1#top", OriginKind::Local},
      {"kes://user@app/index.html", OriginKind::Remote},
      {"kes://app2/index.html", OriginKind::Remote},
      {"kes://APP/x", OriginKind::Remote},
      {"KES://app/x", OriginKind::Local},
      {"kes://plugin-cache.localhost/x", OriginKind::Remote},
      {"plugin-cache://localhost/x", OriginKind::Remote},
      {"https://app/", OriginKind::Remote},
      {"not a url", OriginKind::Remote},
      {"", OriginKind::Remote},
  };
  for (const auto& c : cases) EXPECT_EQ(page_origin(c.url).kind, c.kind) << c.url;
}

TEST(AccessCheck, LabelPatterns) {
  const struct {
    std::string_view pattern, label;
    bool match;
  } cases[] = {
      {"win-*", "win-1", true},
      {"win-*", "win-", true},
      {"win-*", "win", false},
      {"win-*", "xwin-1", false},
      {"app-memo", "app-memo", true},
      {"app-memo", "app-memo2", false},
      {"*", "", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*bc*c", "abcc", true},
      {"a*a", "a", false},
      {"popup-*", "popup-bookmark-star", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LabelPattern(std::string(c.pattern)).matches(c.label), c.match)
        << c.pattern << " ~ " << c.label;
}

// ---------------------------------------------------------------------------------------------
// The opener's scopes

TEST(OpenerScope, ByCaller) {
  const struct {
    std::string_view window, url;
    bool allowed;
  } cases[] = {
      {"win-1", "mailto:a@example.com", true},
      {"win-1", "tel:+49301234", true},
      {"win-1", "https://example.com/x", true},
      {"win-1", "HTTP://Example.com", true},
      {"win-1", "x-apple.systempreferences:com.apple.preference", false},
      {"win-1", "file:///etc/passwd", false},
      {"win-1", "javascript:alert(1)", false},
      {"win-1", "not a url", false},
      {"app-settings", "mailto:a@example.com", true},
      {"dialog-connection", "https://example.com/", true},
      {"popup-toast-1", "x-apple.systempreferences:com.apple.preference", true},
      {"popup-toast-1", "mailto:a@example.com", true},
      {"popup-toast-1", "ftp://example.com/", false},
  };
  for (const auto& c : cases) {
    auto grants =
        table().grants_for_call("plugin:opener|open_url", {c.window, c.window, "kes://app/"});
    ASSERT_TRUE(grants) << c.window;
    EXPECT_EQ(opener_url_allowed(table(), *grants, c.url), c.allowed) << c.window << " " << c.url;
  }
  // Callers that do not hold the command never reach the scopes.
  EXPECT_FALSE(
      table().grants_for_call("plugin:opener|open_url", {"app-memo", "app-memo", "kes://app/"}));
}

TEST(OpenerScope, ScopesAsStored) {
  const GrantScope* one = table().command_scope(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->allow_entries.size(), 1u);
  EXPECT_EQ(one->allow_entries[0],
            json::Value(json::Object{{"url", "x-apple.systempreferences:*"}}));
  EXPECT_FALSE(table().command_scope(2));
  const GrantScope* opener = table().global_scope("opener");
  ASSERT_TRUE(opener);
  EXPECT_EQ(opener->allow_entries.size(), 20u);  // one copy per holder of the opener set
  EXPECT_TRUE(opener->deny_entries.empty());
  EXPECT_FALSE(table().global_scope("dialog"));
  EXPECT_EQ(table().global_scopes.size(), 1u);
}

TEST(OpenerScope, DenyEntriesWin) {
  CommandAccessTable t;
  t.global_scopes["opener"] = GrantScope{{json::Object{{"url", "https://*"}}},
                                         {json::Object{{"url", "https://blocked.example/*"}}}};
  EXPECT_TRUE(opener_url_allowed(t, {}, "https://fine.example/"));
  EXPECT_FALSE(opener_url_allowed(t, {}, "https://blocked.example/page"));
}

// ---------------------------------------------------------------------------------------------
// Local files for front-end pages

TEST(LocalFiles, OnlyHandedPathsForFrontEndViews) {
  TempDir dir;
  const fs::path handed = dir.path() / "handed.png";
  const fs::path other = dir.path() / "other.png";
  std::ofstream(handed) << "x";
  std::ofstream(other) << "y";
  fs::create_symlink(other, dir.path() / "link-to-other.png");
  fs::create_symlink(handed, dir.path() / "link-to-handed.png");

  LocalPathAllowSet set;
  ASSERT_TRUE(set.allow(handed));
  EXPECT_FALSE(set.allow(dir.path() / "missing.png"));
  EXPECT_EQ(set.size(), 1u);

  const CallerInfo chrome{"win-1", "win-1", "kes://app/index.html"};
  const struct {
    CallerInfo caller;
    fs::path path;
    bool allowed;
  } cases[] = {
      {chrome, handed, true},
      {chrome, dir.path() / "." / "handed.png", true},
      {chrome, dir.path() / "link-to-handed.png", true},  // names the same file
      {chrome, other, false},
      {chrome, dir.path() / "link-to-other.png", false},
      {chrome, dir.path() / "missing.png", false},
      {chrome, "/etc/passwd", false},
      {{"app-image-editor", "app-image-editor", "kes://app/index.html"}, handed, true},
      {{"win-1", "tab-3", "https://example.com/"}, handed, false},
      {{"win-1", "tab-3", "kes://app/index.html"}, handed, false},
      {{"win-1", "win-1", "https://example.com/"}, handed, false},
      {{"win-1", "win-1", "plugin-cache://localhost/x"}, handed, false},
      {{"bootstrap-0", "bootstrap-0", "kes://app/"}, handed, false},
      {{"win-1", "", "kes://app/"}, handed, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(set.allowed(c.caller, c.path), c.allowed)
        << c.caller.webview_label << " " << c.caller.page_url << " " << c.path;
}

TEST(LocalFiles, ProcessSetIsShared) {
  TempDir dir;
  const fs::path file = dir.path() / "listed.txt";
  std::ofstream(file) << "x";
  const CallerInfo chrome{"win-1", "win-1", "kes://app/index.html"};
  EXPECT_FALSE(local_path_allowed(chrome, file));
  ASSERT_TRUE(allow_local_path(file));
  EXPECT_TRUE(local_path_allowed(chrome, file));
}

// ---------------------------------------------------------------------------------------------
// Assets

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class AssetTableTest : public ::testing::Test {
 protected:
  AssetTableTest() {
    // A file larger than one 4,096-byte step, so unpacking takes several rounds.
    big_ = std::string(20000, 'a');
    for (std::size_t i = 0; i < big_.size(); i += 7) big_[i] = static_cast<char>('a' + i % 26);
    stored_ = {brotli("<html>index</html>"),
               brotli(big_),
               brotli("docs page"),
               brotli("guide"),
               brotli("body{}"),
               brotli("{\"a\":1}")};
    broken_ = stored_[1].substr(0, stored_[1].size() / 2);
    trailing_ = stored_[0] + "junk";
  }
  AssetTable make(bool with_index = true) const {
    std::vector<AssetEntry> entries = {
        {"/assets/main.js", stored_[1]},   {"/docs.html", stored_[2]},
        {"/guide/index.html", stored_[3]}, {"/assets/app.CSS", stored_[4]},
        {"/data.json", stored_[5]},        {"/broken.js", broken_},
        {"/trailing.js", trailing_},       {"/a b.js", stored_[2]},
    };
    if (with_index) entries.push_back({"/index.html", stored_[0]});
    return AssetTable(std::move(entries));
  }
  std::string big_;
  std::vector<std::string> stored_;
  std::string broken_, trailing_;
};

TEST_F(AssetTableTest, GetUnpacksExactKeysOnly) {
  AssetTable t = make();
  EXPECT_EQ(t.get("/index.html"), "<html>index</html>");
  EXPECT_EQ(t.get("/assets/main.js"), big_);
  EXPECT_FALSE(t.get("index.html"));
  EXPECT_FALSE(t.get("/INDEX.html"));
  EXPECT_FALSE(t.get("/assets/"));
  // Broken streams count as missing.
  EXPECT_FALSE(t.get("/broken.js"));
  EXPECT_FALSE(t.get("/trailing.js"));
  EXPECT_FALSE(unpack_brotli("not brotli at all"));
  EXPECT_EQ(unpack_brotli(stored_[0]), "<html>index</html>");
  // Entries keep table order and stay compressed.
  ASSERT_EQ(t.entries().size(), 9u);
  EXPECT_EQ(t.entries()[0].key, "/assets/main.js");
  EXPECT_EQ(t.entries()[0].stored, stored_[1]);
  EXPECT_TRUE(t.policy_digests("/index.html").empty());
}

TEST_F(AssetTableTest, PageSchemeFallbacks) {
  AssetTable t = make();
  const struct {
    std::string_view path, body, mime;
  } cases[] = {
      {"/", "<html>index</html>", "text/html"},
      {"", "<html>index</html>", "text/html"},
      {"index.html", "<html>index</html>", "text/html"},
      {"/index.html/", "<html>index</html>", "text/html"},
      {"/assets/main.js", big_, "text/javascript"},
      {"/assets/main.js?v=3", big_, "text/javascript"},
      {"/assets/main.js#x", big_, "text/javascript"},
      {"/assets/app.CSS", "body{}", "text/css"},
      {"/data.json", "{\"a\":1}", "application/json"},
      {"/docs", "docs page", "text/html"},   // + ".html"
      {"/docs/", "docs page", "text/html"},  // one trailing "/" dropped first
      {"/guide", "guide", "text/html"},      // + "/index.html"
      {"/guide/", "guide", "text/html"},
      {"/a%20b.js", "docs page", "text/javascript"},             // percent-decoded
      {"/settings/general", "<html>index</html>", "text/html"},  // a route of the front end
      {"/broken.js", "<html>index</html>", "text/html"},         // unpack failure: as if missing
      {"/../index.html", "<html>index</html>", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_app_path(t, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->bytes, c.body) << c.path;
    EXPECT_EQ(served->mime, c.mime) << c.path;
  }
  EXPECT_FALSE(serve_app_path(make(false), "/nothing"));
}

TEST(AssetContentTypes, ByExtension) {
  const struct {
    std::string_view key, type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.js", "text/javascript"},
      {"/a/b.mjs", "text/javascript"},
      {"/a.css", "text/css"},
      {"/i.svg", "image/svg+xml"},
      {"/i.PNG", "image/png"},
      {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

// Every file of the packed front end unpacks to its source file, and nothing else is packed.
TEST(EmbeddedAssets, RoundTripToTheSourceFiles) {
  const fs::path dist = KES_PACKED_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
  const AssetTable& t = *ctx().assets;
  std::set<std::string> packed;
  for (const auto& e : t.entries()) {
    packed.insert(std::string(e.key));
    auto bytes = t.get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    EXPECT_EQ(*bytes, read_file(dist / std::string(e.key).substr(1))) << e.key;
  }
  EXPECT_EQ(packed, on_disk);
  ASSERT_TRUE(packed.count("/index.html"));
  auto index = serve_app_path(t, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_EQ(index->bytes, read_file(dist / "index.html"));
}

// ---------------------------------------------------------------------------------------------
// The generator

class AclGenerator : public ::testing::Test {
 protected:
  int run(const std::string& holdings_text) {
    const fs::path holdings = dir_.path() / "holdings.txt";
    std::ofstream(holdings) << holdings_text;
    const std::string cmd = std::string("\"") + KES_ACL_GEN + "\" \"" + KES_CONTEXT_CATALOGUE +
                            "\" \"" + KES_CONTEXT_SHELL_MODULES + "\" \"" + holdings.string() +
                            "\" \"" + (dir_.path() / "out.cpp").string() + "\" 2>\"" +
                            (dir_.path() / "err.txt").string() + "\"";
    return std::system(cmd.c_str());
  }
  std::string errors() const { return read_file(dir_.path() / "err.txt"); }
  TempDir dir_;
};

TEST_F(AclGenerator, AcceptsTheShippedHoldings) {
  EXPECT_EQ(run(read_file(KES_CONTEXT_HOLDINGS)), 0) << errors();
}

TEST_F(AclGenerator, FailsOnNamesThatDoNotResolve) {
  const std::string base = "remote https://*\nkind win-*\n";
  const struct {
    std::string text, complaint;
  } cases[] = {
      {base + "  app get_settings no_such_command\n", "no_such_command"},
      {"default get_settings typo_command\n" + base, "typo_command"},
      {base + "  shell core:window:allow-fly\n", "allow-fly"},
      {base + "  shell nomodule:default\n", "nomodule"},
      {base + "  shell opener:allow-open-url@7\n", "scope"},
      {base + "  shell core:window:deny-close\n", "denial"},
      {"exception no_such_command allow-x\n" + base + "  app get_settings\n", "no_such_command"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(run(c.text), 0) << c.text;
    EXPECT_NE(errors().find(c.complaint), std::string::npos) << errors();
  }
}

}  // namespace
}  // namespace kes::context
