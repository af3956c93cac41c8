// The path dialog and the connection dialog: front-end windows centred over the browser window
// the user works in, each reading its payload once it loads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win_dialog {

inline constexpr std::string_view kPathDialogLabel = "dialog-open-filepath";
inline constexpr std::string_view kConnectionDialogLabel = "dialog-connection";

// "打开文件夹" for mode "open-folder", else "打开文件/文件夹".
std::string path_dialog_title(const json::Value& payload);

// Store the payload, replace an open dialog, build it hidden without menu bar, centre it over its
// host, then show and focus it. Answers the shell's build error.
Result<void> open_filepath_dialog(app::AppState& state, json::Value payload);
Result<void> open_connection_dialog(app::AppState& state, json::Value payload);

// The path dialog's stored payload, or null.
json::Value open_filepath_payload(app::AppState& state);

// Command bodies: a folder opened in the file manager ("路径不存在", "路径不是文件夹",
// "打开文件夹失败: {}").
Result<void> open_folder_via_dialog(app::AppState& state, std::string_view path);
// Opens a folder in the file manager and shows anything else in its folder; never runs a file.
Result<void> open_in_file_manager(app::AppState& state, std::string_view path);

// The script the dialogs' main frame applies the text-auto settings with; empty: none.
using DialogScript = std::function<std::string(app::AppState&)>;
DialogScript set_dialog_script(DialogScript script);

}  // namespace kes::win_dialog
