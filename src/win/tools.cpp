// The settings window, help, the data folder, paths opened in tabs, the about box and native
// notifications.
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "app/app_state.h"
#include "context/context.h"
#include "data/data.h"
#include "platform/shell.h"
#include "sysinfo/sysinfo.h"
#include "tab/tabs.h"
#include "url/url.h"
#include "util/atomic_file.h"
#include "util/unicode.h"
#include "win/win.h"

namespace kes::win {
namespace {

namespace fs = std::filesystem;

// A function-local static is built on first use, thread-safely, so it does not depend on the order
// in which static objects start up.
std::mutex& settings_window_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The table entry, not the native window, chooses the branch. With an entry the call raises the
// window and adds a tab; without one it builds the window and then records it.
Result<void> open_settings_window(app::AppState& state) {
  // One call at a time: two at once would both find no entry and build the label twice.
  std::lock_guard serve(settings_window_mutex());
  auto& shell = platform::shell();
  if (app::has_window_entry(state, kSettingsWindowLabel)) {
    // An entry may stand without a native window; raising is then skipped, but the tab is still
    // added.
    if (shell.has_window(kSettingsWindowLabel)) {
      kes::ignore(shell.show_window(kSettingsWindowLabel), "the window may have closed meanwhile");
      kes::ignore(shell.focus_window(kSettingsWindowLabel), "the window may have closed meanwhile");
    }
    auto tab = app::create_tab(state, kSettingsWindowLabel, "about:config", true);
    if (!tab) return fail(std::move(tab).error());
    return {};
  }
  // Built before it is recorded: a failed build returns here and leaves no entry behind for a
  // window that does not exist.
  KES_TRY(build_browser_window(state, kSettingsWindowLabel));
  KES_TRY(app::add_window_entry(state, kSettingsWindowLabel));
  if (shell.has_window(kSettingsWindowLabel))
    kes::ignore(
        shell.set_window_title(kSettingsWindowLabel, std::string(context::kProductName) + "设置"),
        "the window may have closed meanwhile");
  return {};
}

// Gives up without a message when there is no data folder or the path cannot become a URL.
void open_help(app::AppState& state) {
  auto folder = data::versioned_data_dir(state);
  if (!folder) return;
  fs::path help = *folder / "help";
  kes::ignore(create_private_dirs(help), "opening the folder reports it when it is missing");
  auto url = url::path_to_file_url(help.string());
  if (!url) return;
  open_url_in_active_window(state, url->href());
}

void open_data_folder(app::AppState& state) {
  auto folder = data::versioned_data_dir(state);
  if (!folder) return;
  kes::ignore(create_private_dirs(*folder), "opening the folder reports it when it is missing");
  // Only a failed opening is reported; a data folder that could not be determined has already
  // returned above in silence.
  if (auto opened = platform::shell().open_path(*folder); !opened)
    std::cerr << "打开当前数据文件夹失败: " << opened.error() << "\n";
}

Result<void> open_path_in_tab(app::AppState& state, std::string_view path) {
  std::string trimmed(trim_white_space(path));
  if (trimmed.empty()) return fail("路径不能为空");
  // The error_code overloads turn an unreadable path into an error result instead of an exception.
  std::error_code ec;
  (void)fs::status(trimmed, ec);
  // Missing and inaccessible paths share one message, so the caller cannot tell them apart.
  if (ec || !fs::exists(fs::path(trimmed), ec)) return fail("路径不存在或不可访问: " + trimmed);
  auto url = url::path_to_file_url(trimmed);
  if (!url) return fail("路径无法转为 URL: " + trimmed);
  open_url_in_active_window(state, url->href());
  return {};
}

// An empty memory or web view field drops its whole line, label included, while the version,
// system and CPU lines are written even when their values are empty.
std::string about_text(const records::SysInfo& info) {
  // "Linux" with version "6.1" gives "Linux 6.1"; an empty version gives "Linux" with no trailing
  // space.
  std::string system = info.os_version.empty() ? info.os : info.os + " " + info.os_version;
  std::string text;
  text += "App 版本号: " + std::string(context::kVersionText) + "\n";
  text += "数据版本号: " + std::to_string(data::kDataVersion) + "\n";
  text += "系统: " + system + "\n";
  text += "CPU架构: " + info.arch + "\n";
  text += "CPU逻辑核心数: " + std::to_string(info.cpu_cores) + "\n";
  if (!info.physical_memory.empty()) text += "物理内存: " + info.physical_memory + "\n";
  if (!info.logical_memory.empty()) text += "逻辑内存: " + info.logical_memory + "\n";
  // One line for each GPU: name "X" with memory "8 GB" gives "GPU: X | 8 GB", and without memory
  // "GPU: X". No GPUs means no line.
  for (const auto& gpu : info.gpus)
    text +=
        gpu.vram.empty() ? "GPU: " + gpu.name + "\n" : "GPU: " + gpu.name + " | " + gpu.vram + "\n";
  if (!info.webview.empty()) text += "WebView内核: " + info.webview + "\n";
  // The last line carries no newline, so the box does not end in a blank line.
  text += "产品官网: " + std::string(kProductSite);
  return text;
}

void show_about_dialog(app::AppState&) {
  auto& shell = platform::shell();
  platform::MessageBox box;
  box.kind = platform::MessageKind::Info;
  box.buttons = platform::MessageButtons::Ok;
  box.title = "关于 Kestrova";
  box.text = about_text(sysinfo::gather({}, shell.web_engine_version()));
  shell.show_message(std::move(box), nullptr);
}

}  // namespace kes::win
