/*
 * Turns menu choices into screenshot work and folder openings. The capture actions look up the
 * browser window, and for a page region its active tab, on the calling thread, then hand copies of
 * those labels to a runtime task; with no window or tab to act on they do nothing. The tasks hold
 * `state` by reference, so it must outlive them. The folder actions need no browser window and run
 * on the calling thread.
 */
#include "mod_screenshot/menu.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/app_state.h"
#include "mod_screenshot/capture.h"
#include "mod_screenshot/region.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "win/win.h"

namespace kes::mod_screenshot::menu {
namespace {

// Gives nothing only when the settings cannot be read. A failed creation is ignored, so the
// returned path may not exist.
std::optional<std::filesystem::path> made_folder(app::AppState& state) {
  auto folder =
      state.settings.with([](json::Value& map) { return settings::screenshot_save_dir(map); });
  if (!folder) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  return std::move(*folder);
}

void report(const char* what, const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.c_str());
}

}  // namespace

std::optional<std::string> current_browser_window(app::AppState& state) {
  auto last = state.last_active_window.with([](std::optional<std::string>& l) { return l; });
  if (!last || !*last) return std::nullopt;
  auto open = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == **last) return true;
    return false;
  });
  // The outer layer is empty when the window list could not be read; the inner value says whether
  // the label was found in it.
  if (!open || !*open) return std::nullopt;
  return **last;
}

void capture_webview(app::AppState& state) {
  auto label = current_browser_window(state);
  if (!label) return;
  runtime::spawn([&state, label = *label] { capture::capture_active_tab(state, label); });
}

void start_region(app::AppState& state) {
  auto label = current_browser_window(state);
  if (!label) return;
  runtime::spawn([&state, label = *label] { region::open_region_overlays(state, label); });
}

void start_page_region(app::AppState& state) {
  auto label = current_browser_window(state);
  if (!label) return;
  auto tab = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == *label) return w.active;
    return std::optional<std::string>();
  });
  // Covers a failed read, a window closed since the first lookup and a window with no active tab.
  if (!tab || !*tab) return;
  runtime::spawn([&state, tab = **tab] { region::open_page_region_overlay(state, tab); });
}

void open_folder(app::AppState& state) {
  auto folder = made_folder(state);
  if (!folder) return;
  if (auto opened = platform::shell().open_path(*folder); !opened)
    report("打开截屏文件夹失败", opened.error());
}

void browse_folder(app::AppState& state) {
  auto folder = made_folder(state);
  if (!folder) return;
  if (auto opened = win::open_path_in_tab(state, folder->string()); !opened)
    report("浏览截屏文件夹失败", opened.error());
}

}  // namespace kes::mod_screenshot::menu
