// The dialog commands of the pages: open_dialog hands a payload to the opener of its kind,
// pick_path shows the system's single-file or folder picker.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win_toast {

// Opens the dialog of one kind with the page's payload; its error text is the reply. The
// subsystems that own the dialogs install them: "open_filepath", "connection_info" (windows),
// "bookmark_edit" (bookmarks).
using DialogOpener = std::function<Result<void>(app::AppState&, json::Value payload)>;
// Fails for a kind open_dialog does not know.
Result<DialogOpener> set_dialog_opener(std::string_view kind, DialogOpener opener);

// The kind is compared exactly; any other kind fails with "未知 dialog 类型: {kind}", a known
// one without its opener with "命令尚未实现: open_dialog".
Result<void> open_dialog(app::AppState& state, std::string_view kind, json::Value payload);

// Shows the picker and waits for the user (call it off the main thread: the blocking pool).
// "folder" exactly picks a folder, anything else a file. Cancel gives none.
Result<std::optional<std::string>> pick_path(std::string_view hint);

}  // namespace kes::win_toast
