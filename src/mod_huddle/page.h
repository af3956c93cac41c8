// Shared pages: http(s) pages shown in owned, undecorated windows laid over a region of the huddle
// window. Local to this node; nothing of them reaches the room.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle::page {

inline constexpr std::string_view kPageLabelPrefix = "hpage-";

// A new hidden page window over app-huddle: its label ("hpage-<uuid>"). "仅支持 http/https 网页",
// "URL 解析失败: {}", "边看边聊窗口不存在", or the shell's error.
Result<std::string> open_page(app::AppState& state, std::string_view url);
void close_page(app::AppState& state, std::string_view label);
// Shows that page, hides the others and forgets labels whose window is gone.
void activate_page(app::AppState& state, std::string_view label);
void hide_all(app::AppState& state);
// Lays every page over the fraction (x, y, w, h) of the huddle window's client area; the shell's
// error when that area cannot be read, nothing without a huddle window.
Result<void> set_frame(app::AppState& state, double x, double y, double w, double h);
std::vector<std::string> page_ids(app::AppState& state);
void forget_page(app::AppState& state, std::string_view label);

// The logical rectangle of a frame over a client area at `origin` of `size`: x and y clamped to
// 0..1, width and height to what is left of the area, never under 5 % of it.
platform::Rect frame_rect(double x, double y, double w, double h, platform::Point origin,
                          platform::Size size);

}  // namespace kes::mod_huddle::page
