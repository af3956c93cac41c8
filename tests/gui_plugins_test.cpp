// Plug-ins under a real X server: plug-in tabs, pages drawn by a plug-in's parser and its limits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "plugin/plugin.h"
#include "support/gui_fixture.h"
#include "tab/tabs.h"

using namespace kes::test::gui;

namespace {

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
  poll_until(
      [&] {
        body = kes::plugin::serve_cache(kes::app::app_state(), req).body;
        return ready(body);
      },
      kPatience);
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

}  // namespace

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
    auto d = key_driver_at_address(s);
    if (!d) return;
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
    auto d = key_driver_at_address(s);
    if (!d) return;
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
    poll_until([&] { return (after_close = parser_children()).empty(); }, 3s);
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
    auto d = key_driver_at_address(s);
    if (!d) return;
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
    auto d = key_driver(s);
    if (!d) return;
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
      poll_until(
          [&] {
            std::error_code ec;
            o.ended = no_plugin_sessions() && (o.children = parser_children()).empty();
            o.folder_gone = fs::is_empty(cache, ec);
            return o.ended && o.folder_gone;
          },
          20s);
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
