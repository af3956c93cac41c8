#include "lib/windows.h"

#include "app/app_state.h"
#include "lib/setup.h"
#include "logger/logger.h"
#include "platform/shell.h"
#include "settings/accelerator.h"
#include "settings/settings.h"
#include "webview/webview.h"
#include "win/win.h"

namespace kes::lib {
namespace {

constexpr double kWizardWidth = 520;
constexpr double kWizardHeight = 300;

bool is_menu_change(const json::Value& payload) {
  const json::Value* mode = payload.find("mode");
  return mode && mode->is_string() && mode->as_string() == "menu-change";
}

std::optional<platform::KeyChord> chord_of(const accel::Accelerator& a) {
  platform::KeyChord chord;
  chord.keysym = a.keysym;
  if (a.modifiers & accel::kControl) chord.modifiers |= platform::kControl;
  if (a.modifiers & accel::kShift) chord.modifiers |= platform::kShift;
  if (a.modifiers & accel::kAlt) chord.modifiers |= platform::kAlt;
  if (a.modifiers & accel::kSuper) chord.modifiers |= platform::kSuper;
  return chord;
}

}  // namespace

Result<void> create_bootstrap_window(app::AppState&) {
  platform::WindowSpec spec;
  spec.label = std::string(kBootstrapLabel);
  spec.url = "about:blank";
  spec.title = std::string(kProductName);
  spec.inner_size = {320, 200};
  spec.visible = false;
  spec.focused = false;
  spec.skip_taskbar = true;
  return platform::shell().create_window(std::move(spec));
}

std::string wizard_title(const json::Value& payload) {
  return is_menu_change(payload) ? "更改数据根文件夹" : "数据存储位置";
}

Result<void> open_data_root_wizard(app::AppState& state, json::Value payload) {
  auto& shell = platform::shell();
  bool change_mode = is_menu_change(payload);
  std::string title = wizard_title(payload);
  KES_TRY(state.data_root_wizard_payload.put(std::move(payload)));
  // A second request replaces the open wizard instead of focusing it.
  if (shell.has_window(kWizardLabel)) (void)shell.destroy_window(kWizardLabel);

  platform::WindowSpec spec;
  spec.label = std::string(kWizardLabel);
  spec.url = std::string(kAppIndexUrl);
  spec.title = title;
  spec.inner_size = {kWizardWidth, kWizardHeight};
  spec.visible = false;
  if (auto text_auto =
          state.settings.with([](json::Value& map) { return webview::text_auto_script(map); }))
    spec.init_scripts.push_back(std::move(*text_auto));
  KES_TRY(shell.create_window(std::move(spec)));

  if (auto monitor = shell.window_monitor(kWizardLabel)) {
    double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    double x = (monitor->physical.width / scale - kWizardWidth) / 2 + monitor->physical.x / scale;
    double y = (monitor->physical.height / scale - kWizardHeight) / 2 + monitor->physical.y / scale;
    (void)shell.set_window_position(kWizardLabel, {x, y});
  }
  (void)shell.show_window(kWizardLabel);
  (void)shell.focus_window(kWizardLabel);
  return shell.set_window_event_handler(kWizardLabel,
                                        [change_mode](const platform::WindowEvent& e) {
                                          if (e.kind != platform::WindowEventKind::CloseRequested)
                                            return platform::CloseResponse::Close;
                                          if (change_mode) return platform::CloseResponse::Close;
                                          // At start-up there is no browser window to go back to:
                                          // closing the wizard quits.
                                          win::quit_app(app::app_state());
                                          return platform::CloseResponse::Close;
                                        });
}

Result<void> create_first_window(app::AppState& state) {
  return win::create_first_window(state);
}

Result<void> build_app_menu(app::AppState& state, bool with_accelerators) {
  using platform::MenuItem;
  std::map<std::string, accel::Accelerator> accelerators;
  if (with_accelerators) {
    // Unreadable stored texts are left out (and logged) by the reader, never failing the build.
    (void)state.shortcuts.with(
        [&](json::Value& map) { accelerators = shortcuts::menu_accelerators(map); });
  }
  auto item = [&](std::string id, std::string text) {
    std::optional<platform::KeyChord> chord;
    auto it = accelerators.find(id);
    if (it != accelerators.end()) chord = chord_of(it->second);
    if (id == "quit" && !chord) chord = chord_of(accel::Accelerator{accel::kControl, "q"});
    return MenuItem::action(std::move(id), std::move(text), std::move(chord));
  };
  MenuItem minimize;
  minimize.kind = platform::MenuItemKind::Minimize;
  minimize.text = "最小化";
  std::vector<MenuItem> bar = {
      MenuItem::submenu(
          "文件",
          {item("new_window", "新建窗口"), item("new_tab", "新建标签页"), MenuItem::separator(),
           item("open-file-folder", "浏览文件/文件夹…"), item("open-folder", "打开文件夹..."),
           MenuItem::separator(), item("change-data-root", "更改数据根文件夹…"),
           MenuItem::separator(), item("quit", "退出")}),
      MenuItem::submenu("窗口", {minimize, item("maximize", "最大化"), item("restore", "还原")}),
      MenuItem::submenu("帮助", {item("about", "关于")}),
  };
  return platform::shell().set_menu_bar(std::move(bar));
}

Result<void> install_app_menu(app::AppState& state) {
  app::AppState* held = &state;  // the program's state outlives its menu bar
  settings::set_menu_rebuilder([held](settings::Accelerators accelerators) {
    return build_app_menu(*held, accelerators == settings::Accelerators::On);
  });
  return build_app_menu(state, true);
}

}  // namespace kes::lib
