// A window-and-tab model over the strict headless shell: shell calls made from a worker thread
// under a state lock are recorded and fail the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "platform/headless/headless_shell.h"
#include "runtime/runtime.h"
#include "support/wait.h"
#include "tab/tabs.h"
#include "win/tab_observer.h"
#include "win/win.h"

namespace kes::testing {

class TabsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_shell(&shell);
    app::install_app_state(&state);
    events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload_json) {
          shell.emit(name, target.label, payload_json);
        });
    win::set_browser_window_creator([this](app::AppState& st) { return make_window(st); });
  }

  void TearDown() override {
    shell.set_call_observer(nullptr);
    drain();
    // The runtime's threads end with the test, before the process's exit handlers run: a pool
    // thread still alive when OpenSSL's exit cleanup runs never frees its per-thread state.
    runtime::stop();
    EXPECT_TRUE(shell.strict_faults().empty())
        << "shell called under a state lock: " << shell.strict_faults().front();
    win::set_browser_window_creator(nullptr);
    events::set_sink(nullptr);
    app::install_app_state(nullptr);
    platform::install_shell(nullptr);
  }

  // A browser window at inner (100, 50), 1200 x 800 logical pixels, with its table entry; with
  // the stand-in's menu bar above its own web view when `menu_bars` is set.
  Result<std::string> make_window(app::AppState& st) {
    auto label = app::next_window_label(st);
    if (!label) return label;
    platform::WindowSpec spec;
    spec.label = *label;
    spec.url = "kes://app/index.html";
    spec.inner_size = {1200, 800};
    spec.position = platform::Point{100, 50};
    spec.menu_bar = menu_bars;
    KES_TRY(shell.create_window(std::move(spec)));
    KES_TRY(app::add_window_entry(st, *label));
    // As the program's browser windows: a close request cleans the window's tabs up.
    KES_TRY(
        shell.set_window_event_handler(*label, [&st, w = *label](const platform::WindowEvent& e) {
          if (e.kind == platform::WindowEventKind::CloseRequested)
            win::forget_browser_window(st, w);
          return platform::CloseResponse::Close;
        }));
    return *label;
  }
  std::string window() { return *make_window(state); }

  records::Tab tab(const std::string& window_label, const std::string& url, bool active = true) {
    auto t = app::create_tab(state, window_label, url, active);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t ? *t : records::Tab{};
  }

  // Runs `f` as a task of the runtime (as an asynchronous command does) and waits for it.
  template <class F>
  auto on_worker(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    runtime::spawn([&task] { task(); });
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      shell.run_pending();
    return result.get();
  }

  void drain() {
    kes::test::poll_until(
        [&] {
          shell.run_pending();
          return runtime::idle() && shell.pending_count() == 0;
        },
        std::chrono::seconds(2));
    shell.run_pending();
  }

  // "name target payload" of each event since the last clear.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      out.push_back(e.name + " " + e.target + " " + e.payload_json);
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) out.push_back(e.name);
    return out;
  }
  std::vector<std::string> tab_ids(const std::string& window_label) {
    std::vector<std::string> out;
    for (const auto& t : app::window_tabs(state, window_label)) out.push_back(t.id);
    return out;
  }
  bool visible(const std::string& label) const {
    auto v = shell.webview(label);
    return v && v->visible;
  }

  platform::HeadlessShell shell;
  app::AppState state;
  bool menu_bars = false;
  // As in the program: a window whose last tab closed goes away.
  win::BrowserWindowCloser window_closer;
  app::TabModelObservation window_closing{window_closer};
};

}  // namespace kes::testing
