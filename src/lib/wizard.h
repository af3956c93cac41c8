// The bodies of the data-root wizard's commands.
#pragma once

#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::lib {

inline constexpr std::string_view kRootEmpty = "数据根目录不能为空，请重新选择";
inline constexpr std::string_view kRootUnusable = "数据根目录 不存在/不可写，请重新选择";
inline constexpr std::string_view kRootNotAbsolute = "数据根目录必须是绝对路径，请重新选择";

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);

// get_data_root_wizard_payload: a copy of the stored payload, null when none.
Result<json::Value> get_data_root_wizard_payload(app::AppState& state);
// confirm_data_root (asynchronous): validates, writes the indicator, closes the wizard and posts
// init (start-up) or the restart notice (mode "menu-change"). Replies null or a message text.
Result<json::Value> confirm_data_root(app::AppState& state, std::string_view path);
// quit_from_wizard: closes the wizard and quits.
Result<json::Value> quit_from_wizard(app::AppState& state);

}  // namespace kes::lib
