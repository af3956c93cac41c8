// How the chrome answers while the bookmark manager draws the hits of a keyword that matches every
// bookmark: the whole program runs on its data root (bench/bookmarks_search.sh fills it with
// 50,000 bookmarks), the manager opens in a tab, the keyword is typed into its search field, and
// from the keystroke until six pages of hits are drawn (the first page, then five more as the
// list's end is scrolled into view) the chrome page makes a no-op bridge call 10 ms after each
// answer. A call's wait runs from the moment it was due to its answer, so time the page spends
// blocked counts. Prints the waits' p50, p99 and maximum (goal: maximum <= 100 ms) and when the
// pages were drawn, and the longest wait in each step (the first page, each page after it). Needs a
// display (run under xvfb-run).
// Usage: bookmarks_draw_bench KEYWORD
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "json/json.h"
#include "lib/entry.h"
#include "lib/shell_commands.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_scripts.h"
#include "tab/tabs.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 180s;

// Measured inside the chrome page; answers the figures as one line of text.
std::string probe_script(const std::string& keyword) {
  return "const keyword = " + kes::platform::js_string(keyword) + ";" + R"JS(
    // Through the page's own bridge: the shell refuses messages without the web view's token.
    const call = () => window.__kesBridge.post('get_app_data_version', {});
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const until = async (test, what) => {
      const end = performance.now() + 120000;
      while (performance.now() < end) {
        const v = test();
        if (v) return v;
        await sleep(10);
      }
      const list = document.getElementById('bookmark-rows');
      const drawn = list ? [...list.querySelectorAll('.bookmark-row')].map((r) => r.ariaPosInSet) : [];
      throw new Error(`gave up waiting for ${what}: ${list?.dataset.count} hits, rows ` +
                      `${drawn[0]} to ${drawn.at(-1)} drawn, list scrolled by ${list?.parentElement.scrollTop} ` +
                      `of ${list?.parentElement.scrollHeight} px in ${list?.parentElement.clientHeight} px`);
    };
    const input = await until(() => document.getElementById('bookmark-search'), 'the manager');
    for (let i = 0; i < 200; i++) await call();

    // Each wait is kept with the step the manager was at when it ended, to tell which step is slow.
    const waits = [];
    let step = 'first page';
    const longest = new Map();
    // How late a 10 ms timer of the page fires: the page's own script being held, without the bridge.
    let lagging = true;
    let lagMax = 0;
    const lag = (async () => {
      while (lagging) {
        const set = performance.now();
        await sleep(10);
        lagMax = Math.max(lagMax, performance.now() - set - 10);
      }
    })();
    let probing = true;
    const probe = (async () => {
      let due = performance.now();
      while (probing) {
        await call();
        const answered = performance.now();
        waits.push(answered - due);
        longest.set(step, Math.max(longest.get(step) ?? 0, answered - due));
        due = answered + 10;
        await sleep(10);
      }
    })();
    // The list draws only the rows in view: `data-count` is how many hits it holds, and a page is
    // drawn once its first row is on the page.
    const rows = () => Number(document.getElementById('bookmark-rows')?.dataset.count ?? 0);
    const drawnAt = (n) => document.querySelector(`#bookmark-rows .bookmark-row[aria-posinset="${n}"]`);
    const more = () => document.querySelector('#bookmark-rows .bookmark-more');
    const typed = performance.now();
    input.value = keyword;
    input.dispatchEvent(new Event('input', {bubbles: true}));
    await until(() => rows() >= 200 && drawnAt(1) && more(), 'the first page of hits');
    const first = performance.now() - typed;
    const firstRows = rows();
    for (let page = 0; page < 5; page++) {
      step = `page ${page + 2}`;
      const before = rows();
      more().scrollIntoView();
      await until(() => rows() >= before + 200 && drawnAt(before + 1) && more(), 'another page of hits');
    }
    const drawn = performance.now() - typed;
    probing = false;
    await probe;
    lagging = false;
    await lag;

    const sorted = [...waits].sort((a, b) => a - b);
    const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
    const ms = (x) => x.toFixed(1);
    const inPage = document.querySelectorAll('#bookmark-rows .bookmark-row').length;
    return `first ${firstRows} rows drawn after ${ms(first)} ms, ${rows()} rows after ` +
        `${ms(drawn)} ms (${inPage} of them on the page); no-op bridge call while drawing: ${waits.length} calls, ` +
        `p50 ${ms(at(0.5))} ms, p99 ${ms(at(0.99))} ms, max ${ms(sorted[sorted.length - 1])} ms; ` +
        `longest wait per step: ${[...longest].map(([k, v]) => `${k} ${ms(v)}`).join(', ')}; ` +
        `latest 10 ms timer of the page: ${ms(lagMax)} ms late`;
  )JS";
}

kes::Result<std::string> eval_text(kes::platform::Shell& s, const std::string& label,
                                   const std::string& body) {
  auto promise = std::make_shared<std::promise<kes::Result<std::string>>>();
  auto answer = promise->get_future();
  s.eval_async(label, body,
               [promise](kes::Result<std::string> r) { promise->set_value(std::move(r)); });
  if (answer.wait_for(kPatience) != std::future_status::ready) return kes::fail("no answer");
  auto r = answer.get();
  if (!r) return r;
  auto text = kes::json::parse(*r);
  if (!text || !text->is_string()) return kes::fail("not a text: " + *r);
  return text->as_string();
}

// The label of the first browser window once its first tab is open and active (a tab made earlier
// races the chrome page's own first tab, and a tab is listed a moment before it is made active).
std::string browser_window_with_tab(kes::platform::Shell& s) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& label : s.window_labels())
      if (label.starts_with("win-") && kes::app::active_tab_id(kes::app::app_state(), label))
        return label;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s KEYWORD\n", argv[0]);
    return 2;
  }
  const std::string keyword = argv[1];
  if (auto bound = kes::commands::bind_all(); !bound || !kes::lib::bind_shell_commands()) {
    std::fprintf(stderr, "binding the commands failed\n");
    return 1;
  }
  std::string result = "no result";
  bool ok = false;
  std::thread driver;
  char* program_only[] = {argv[0], nullptr};
  int code = kes::lib::run(1, program_only, [&]() {
    auto shell = kes::platform::make_gtk_shell({"com.kesoft.kes", "Kestrova"});
    if (shell) {
      kes::platform::Shell* s = shell->get();
      driver = std::thread([s, &keyword, &result, &ok] {
        const std::string window = browser_window_with_tab(*s);
        if (window.empty()) {
          result = "no browser window";
        } else if (!kes::app::create_tab(kes::app::app_state(), window, "about:bookmarks", true)) {
          result = "the manager did not open";
        } else {
          auto r = eval_text(*s, window, probe_script(keyword));
          ok = static_cast<bool>(r);
          result = r ? *r : r.error();
        }
        s->exit(0);
      });
    }
    return shell;
  });
  if (driver.joinable()) driver.join();
  std::printf("bookmark manager, keyword \"%s\": %s\n", keyword.c_str(), result.c_str());
  return ok ? code : 1;
}
