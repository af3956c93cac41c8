// The bookmark menu's file items: import or export the whole tree through a native file dialog,
// with the outcome told in a notification over a browser window and, for failures, in the log.
//
// The dialog answers on the main thread; reading the file, the store call and writing the file
// then run on the blocking pool, so a large file never holds the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_bookmarks {

enum class Transfer { ImportHtml, ImportJson, ExportHtml, ExportJson };

// The dialog of one menu item: its kind, title, proposed name and its one filter.
platform::FileDialog transfer_dialog(Transfer transfer);

// Shows the item's dialog without waiting; the choice goes to `on_file_picked` on the blocking
// pool (a cancelled dialog ends there too and leaves no trace).
void show_file_dialog(app::AppState& state, Transfer transfer);

// The completion of a dialog: `picked` is the first chosen path, none when cancelled. Runs the
// import or export on the calling thread.
void on_file_picked(app::AppState& state, Transfer transfer,
                    const std::optional<std::filesystem::path>& picked);

// The four menu routines ("import-html", "export-html", "import-json", "export-json").
void menu_import_html(app::AppState& state);
void menu_export_html(app::AppState& state);
void menu_import_json(app::AppState& state);
void menu_export_json(app::AppState& state);

}  // namespace kes::mod_bookmarks
