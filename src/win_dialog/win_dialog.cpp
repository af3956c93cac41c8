/*
 * Opens the path and connection dialogs and passes paths to the file manager. A dialog's payload
 * is stored in the app state before its window is built, because the page reads it after loading.
 * The replaceable script maker sits behind a mutex and is asked again for each dialog, so its
 * script follows the state at that moment.
 */
#include "win_dialog/win_dialog.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "platform/shell.h"
#include "win/tool_windows.h"
#include "win/win.h"

namespace kes::win_dialog {
namespace {

namespace fs = std::filesystem;

std::mutex& script_mutex() {
  static std::mutex m;
  return m;
}
DialogScript& script() {
  static DialogScript s;
  return s;
}

// A missing mode, a non-string one or other text gives false; the type is tested before as_string
// is reached.
bool is_open_folder(const json::Value& payload) {
  const json::Value* mode = payload.find("mode");
  return mode && mode->is_string() && mode->as_string() == "open-folder";
}

Result<void> open_dialog_window(app::AppState& state, std::string_view label, std::string title,
                                platform::Size size) {
  auto& shell = platform::shell();
  // An open dialog is replaced rather than raised, unlike a tool window: its page may already have
  // read the earlier payload.
  if (shell.has_window(label))
    kes::ignore(shell.destroy_window(label), "a window already gone needs no destroying");
  platform::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = std::string(win::kAppPageUrl);
  spec.title = std::move(title);
  spec.inner_size = size;
  spec.visible = false;
  spec.menu_bar = false;
  DialogScript make;
  {
    std::lock_guard lock(script_mutex());
    // Copied so that the maker runs without the lock and may call set_dialog_script itself.
    make = script();
  }
  if (make) {
    std::string source = make(state);
    if (!source.empty()) spec.init_scripts.push_back(std::move(source));
  }
  // On a build error the function returns here with the new payload already stored and the earlier
  // dialog already destroyed.
  KES_TRY(shell.create_window(std::move(spec)));
  win::center_on_host(state, label);
  kes::ignore(shell.show_window(label), "the window may have closed meanwhile");
  kes::ignore(shell.focus_window(label), "the window may have closed meanwhile");
  return {};
}

}  // namespace

DialogScript set_dialog_script(DialogScript s) {
  std::lock_guard lock(script_mutex());
  return std::exchange(script(), std::move(s));
}

std::string path_dialog_title(const json::Value& payload) {
  return is_open_folder(payload) ? "打开文件夹" : "打开文件/文件夹";
}

Result<void> open_filepath_dialog(app::AppState& state, json::Value payload) {
  // The title is worked out first, because the next line moves the payload away.
  std::string title = path_dialog_title(payload);
  KES_TRY(state.open_filepath_payload.put(std::move(payload)));
  return open_dialog_window(state, kPathDialogLabel, std::move(title), {480, 210});
}

Result<void> open_connection_dialog(app::AppState& state, json::Value payload) {
  KES_TRY(state.connection_info_payload.put(std::move(payload)));
  return open_dialog_window(state, kConnectionDialogLabel, "连接信息", {420, 340});
}

// A failed lock and an empty slot both give null. The move empties only the local copy.
json::Value open_filepath_payload(app::AppState& state) {
  auto copy = state.open_filepath_payload.copy();
  if (!copy || !*copy) return json::Value();
  return std::move(**copy);
}

Result<void> open_folder_via_dialog(app::AppState&, std::string_view path) {
  std::error_code ec;
  auto status = fs::status(fs::path(std::string(path)), ec);
  // Both checks use the one status read above, so they judge the same moment on disk. Symbolic
  // links are followed, so a link to a folder passes.
  if (ec || !fs::exists(status)) return fail("路径不存在");
  if (!fs::is_directory(status)) return fail("路径不是文件夹");
  if (auto opened = platform::shell().open_path(std::string(path)); !opened)
    return fail("打开文件夹失败: " + opened.error());
  return {};
}

Result<void> open_in_file_manager(app::AppState&, std::string_view path) {
  const fs::path target{std::string(path)};
  std::error_code ec;
  auto& shell = platform::shell();
  // Opening a file would run it when it is a program, a script or a launcher: only folders are
  // opened, everything else is shown in its folder.
  if (fs::is_directory(target, ec)) return shell.open_path(target);
  // An error in the folder check also counts as not a folder, so a path that cannot be examined is
  // revealed rather than opened.
  return shell.reveal_path(target);
}

}  // namespace kes::win_dialog
