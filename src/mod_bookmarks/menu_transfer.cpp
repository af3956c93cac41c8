/*
 * Carries a bookmark menu choice from the dialog to the finished import or export. Each menu
 * routine calls show_file_dialog, whose callback passes the first chosen path to a blocking task,
 * and on_file_picked there branches to run_import or run_export. The Transfer value travels the
 * whole way and selects the dialog, the store call and the log texts. No state is kept between
 * these steps except a pointer to the application, which must stay valid until the task has ended.
 */
#include "mod_bookmarks/menu_transfer.h"

#include <string>

#include "app/app_state.h"
#include "logger/logger.h"
#include "mod_bookmarks/bookmark_files.h"
#include "platform/shell.h"
#include "runtime/runtime.h"
#include "tab/tabs.h"
#include "win/win.h"
#include "win_notification/win_notification.h"

namespace kes::mod_bookmarks {
namespace {

// The views point at string literals, so they stay valid for the whole program.
struct Texts {
  std::string_view read_failed;  // import only: the file could not be read
  std::string_view failed;
};

Texts texts_of(Transfer transfer) {
  switch (transfer) {
    case Transfer::ImportHtml:
      return {"[bookmark] 菜单导入读取失败: ", "[bookmark] 菜单导入失败: "};
    case Transfer::ImportJson:
      return {"[bookmark] 菜单导入JSON读取失败: ", "[bookmark] 菜单导入JSON失败: "};
    case Transfer::ExportHtml:
      return {"", "[bookmark] 菜单导出失败: "};
    case Transfer::ExportJson:
      return {"", "[bookmark] 菜单导出JSON失败: "};
  }
  return {};
}

bool is_import(Transfer transfer) {
  return transfer == Transfer::ImportHtml || transfer == Transfer::ImportJson;
}

// Without a browser window nothing is shown, which is why the callers log a failure before calling
// this.
void notify(app::AppState& state, std::string_view title, std::string_view message,
            std::string_view type) {
  if (auto window = win::target_browser_window(state))
    win_notification::show_message_notification(state, *window, title, message, type);
}

// A file that cannot be read is only logged; a failure in the store is logged and also shown to
// the user.
void run_import(app::AppState& state, Transfer transfer, const std::filesystem::path& path) {
  const Texts texts = texts_of(transfer);
  auto text = files::read_text(path);
  if (!text) {
    logger::error(std::string(texts.read_failed) + text.error());
    return;
  }
  // On success this holds the number of bookmarks added, which the closing notification shows.
  auto added = transfer == Transfer::ImportHtml ? store::import_file(state, *text)
                                                : store::import_json_file(state, *text);
  if (!added) {
    logger::error(std::string(texts.failed) + added.error());
    notify(state, "导入书签失败", added.error(), "error");
    return;
  }
  // Reached only after a successful import, so a failed one announces no change.
  app::emit_bookmarks_changed(state, json::Value());
  notify(state, "导入书签", "已导入 " + std::to_string(*added) + " 个书签", "success");
}

void run_export(app::AppState& state, Transfer transfer, const std::filesystem::path& path) {
  auto text =
      transfer == Transfer::ExportHtml ? store::export_html(state) : store::export_json(state);
  // A failed export becomes the write result, so both kinds of failure share the branch below and
  // no file is written without text.
  Result<void> written = text ? files::write_text(path, *text) : Result<void>(fail(text.error()));
  if (!written) {
    logger::error(std::string(texts_of(transfer).failed) + written.error());
    notify(state, "导出书签失败", written.error(), "error");
    return;
  }
  // Exporting leaves the tree as it was, so unlike an import it sends no change event.
  notify(state, "导出书签", "已导出到 " + path.string(), "success");
}

}  // namespace

// Only the two save dialogs propose a file name; the open dialogs leave it at its default.
platform::FileDialog transfer_dialog(Transfer transfer) {
  platform::FileDialog d;
  switch (transfer) {
    case Transfer::ImportHtml:
      d.kind = platform::FileDialogKind::OpenFile;
      d.title = "导入HTML书签";
      d.filters = {{"HTML", {"html", "htm"}}};
      break;
    case Transfer::ExportHtml:
      d.kind = platform::FileDialogKind::SaveFile;
      d.title = "导出HTML书签";
      d.suggested_name = "书签.html";
      d.filters = {{"HTML", {"html"}}};
      break;
    case Transfer::ImportJson:
      d.kind = platform::FileDialogKind::OpenFile;
      d.title = "导入JSON书签";
      d.filters = {{"JSON", {"json"}}};
      break;
    case Transfer::ExportJson:
      d.kind = platform::FileDialogKind::SaveFile;
      d.title = "导出JSON书签";
      d.suggested_name = "书签.json";
      d.filters = {{"JSON", {"json"}}};
      break;
  }
  return d;
}

// Relative paths are refused too, so the outcome never depends on the working directory.
void on_file_picked(app::AppState& state, Transfer transfer,
                    const std::optional<std::filesystem::path>& picked) {
  // A cancelled dialog, or a choice that names no local file, ends without a trace.
  if (!picked || picked->empty() || !picked->is_absolute()) return;
  if (is_import(transfer)) {
    run_import(state, transfer, *picked);
  } else {
    run_export(state, transfer, *picked);
  }
}

void show_file_dialog(app::AppState& state, Transfer transfer) {
  platform::FileDialog dialog = transfer_dialog(transfer);
  // Without a browser window the label stays unset and the dialog is still shown.
  if (auto window = win::target_browser_window(state)) dialog.parent_label = *window;
  app::AppState* held = &state;
  platform::shell().show_file_dialog(
      std::move(dialog), [held, transfer](platform::FileDialogResult chosen) {
        std::optional<std::filesystem::path> picked;
        // A failed or empty answer leaves this unset, and the callback then returns without
        // starting a task.
        if (chosen && !chosen->empty()) picked = chosen->front();
        if (!picked) return;
        // The path is moved into the task because the callback's own variables are gone by the
        // time it runs.
        runtime::spawn_blocking([held, transfer, picked = std::move(picked)] {
          on_file_picked(*held, transfer, picked);
        });
      });
}

void menu_import_html(app::AppState& state) {
  show_file_dialog(state, Transfer::ImportHtml);
}
void menu_export_html(app::AppState& state) {
  show_file_dialog(state, Transfer::ExportHtml);
}
void menu_import_json(app::AppState& state) {
  show_file_dialog(state, Transfer::ImportJson);
}
void menu_export_json(app::AppState& state) {
  show_file_dialog(state, Transfer::ExportJson);
}

}  // namespace kes::mod_bookmarks
