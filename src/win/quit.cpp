// Ending the program: the note and memo windows first get the chance to save, then everything
// the program built is destroyed (no close requests, so no clean-up runs) and the loop ends.
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "logger/logger.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "win/win.h"

namespace kes::win {
namespace {

constexpr std::array<std::string_view, 5> kQuitPrefixes = {
    "dialog", "popup-downloads", "popup-password", "popup-vault-unlock", "popup-permission"};
constexpr std::array<std::string_view, 7> kQuitLabels = {
    "app-memo",       "app-note",         "app-ruler",       "bootstrap-0",
    "app-report-bug", "app-image-editor", "wizard-data-root"};
// Windows holding text the user may not have saved: their own close path saves it.
constexpr std::array<std::string_view, 2> kSavingWindows = {"app-note", "app-memo"};

std::atomic<int> grace_ms{3000};

template <class F>
std::vector<std::string> copy_table(app::AppState& state, F pick) {
  std::vector<std::string> out;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) pick(w, out);
  }),
              "only a poisoned lock fails, and the state is past help then");
  return out;
}

void take_everything_down(app::AppState& state) {
  auto& shell = platform::shell();
  auto tab_ids = copy_table(state, [](const app::WindowTabs& w, std::vector<std::string>& out) {
    for (const auto& t : w.tabs) out.push_back(t.id);
  });
  for (const auto& id : tab_ids)
    if (shell.has_webview(id))
      kes::ignore(shell.destroy_webview(id), "a web view already gone needs no destroying");
  auto labels = copy_table(state, [](const app::WindowTabs& w, std::vector<std::string>& out) {
    out.push_back(w.label);
  });
  for (const auto& label : labels)
    if (shell.has_window(label))
      kes::ignore(shell.destroy_window(label), "a window already gone needs no destroying");
  for (const auto& label : shell.window_labels())
    if (quit_destroys(label))
      kes::ignore(shell.destroy_window(label), "a window already gone needs no destroying");
  kes::ignore(state.windows.with([](std::vector<app::WindowTabs>& windows) { windows.clear(); }),
              "only a poisoned lock fails, and the state is past help then");
  logger::flush_now();
  shell.exit(0);
}

std::vector<std::string> open_saving_windows() {
  std::vector<std::string> out;
  auto& shell = platform::shell();
  for (auto label : kSavingWindows)
    if (shell.has_window(label)) out.emplace_back(label);
  return out;
}

}  // namespace

bool quit_destroys(std::string_view label) {
  for (auto prefix : kQuitPrefixes)
    if (label.starts_with(prefix)) return true;
  for (auto exact : kQuitLabels)
    if (label == exact) return true;
  return false;
}

void set_quit_grace_ms(int ms) {
  grace_ms = ms;
}

void quit_app(app::AppState& state) {
  auto saving = open_saving_windows();
  if (saving.empty()) {
    take_everything_down(state);
    return;
  }
  auto& shell = platform::shell();
  for (const auto& label : saving)
    kes::ignore(shell.close_window(label), "a window already gone is closed");
  // The close requests may finish later (a save on the main thread): wait for them away from the
  // main thread, so its loop keeps running.
  app::AppState* held = &state;
  auto finish = [held] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms.load());
    while (!open_saving_windows().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    take_everything_down(*held);
  };
  if (runtime::running())
    runtime::spawn(std::move(finish));
  else
    std::thread(std::move(finish)).detach();
}

}  // namespace kes::win
