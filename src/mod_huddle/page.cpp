/*
 * Opens http(s) pages in hidden windows owned by the huddle window, then lays out, shows, hides
 * and closes them as a group. The labels live in the app state's huddle_pages set and are entered
 * once their window exists. page_ids hands out a copy of that set, so a loop over it can call
 * forget_page as it runs. Windows can vanish on their own, so activate_page and set_frame drop
 * stale labels as they meet them.
 */
#include "mod_huddle/page.h"

#include <algorithm>

#include "app/app_state.h"
#include "logger/logger.h"
#include "mod_huddle/window.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "url/url.h"
#include "util/random.h"

namespace kes::mod_huddle::page {
namespace {

constexpr double kMinFraction = 0.05;

double clamp01(double v) {
  // The test is negated because comparisons with NaN are false: written as v <= 0 it would let NaN
  // through, and the next line would turn it into 1.
  if (!(v > 0)) return 0;  // NaN too
  return v < 1 ? v : 1;
}

}  // namespace

platform::Rect frame_rect(double x, double y, double w, double h, platform::Point origin,
                          platform::Size size) {
  const double cx = clamp01(x);
  const double cy = clamp01(y);
  // With x = 0.25 and w = 0.9 only 0.75 is left, so cw is 0.75. The argument order matters:
  // std::max and std::min return their first argument when the comparison is false, so a NaN w
  // ends as 0.05.
  const double cw = std::max(kMinFraction, std::min(std::max(w, 0.0), 1 - cx));
  const double ch = std::max(kMinFraction, std::min(std::max(h, 0.0), 1 - cy));
  return {origin.x + cx * size.width, origin.y + cy * size.height, cw * size.width,
          ch * size.height};
}

Result<std::string> open_page(app::AppState& state, std::string_view address) {
  if (!address.starts_with("http://") && !address.starts_with("https://"))
    return fail(std::string("仅支持 http/https 网页"));
  auto parsed = url::parse(address);
  if (!parsed) return fail("URL 解析失败: " + parsed.error());
  const std::string label = std::string(kPageLabelPrefix) + uuid_v4();
  auto& shell = platform::shell();
  // Asked before creation because the new window names this one as its owner.
  if (!shell.has_window(kHuddleWindowLabel)) return fail(std::string("边看边聊窗口不存在"));
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(parsed->href());
  spec.title = "";
  spec.owner = std::string(kHuddleWindowLabel);
  spec.web_content = true;
  // Place and size are only a start for the hidden window; set_frame lays it over the huddle
  // window.
  spec.position = platform::Point{0, 0};
  spec.inner_size = {320, 240};
  spec.decorations = false;
  spec.resizable = false;
  spec.visible = false;
  spec.focused = false;
  spec.accepts_focus = false;
  auto agent = state.settings.with([](json::Value& map) { return settings::user_agent(map); });
  if (agent) spec.user_agent = std::move(*agent);
  KES_TRY(shell.create_window(std::move(spec)));
  // Recorded after the window exists, so a failed creation leaves no label behind.
  KES_TRY(state.huddle_pages.with([&](auto& pages) { pages.insert(label); }));
  logger::log(logger::Level::Debug, "huddle 网页实例已开 " + label + " <- " + std::string(address));
  return label;
}

void close_page(app::AppState& state, std::string_view label) {
  // A label without the prefix names some other window, which must not be destroyed through here.
  if (!label.starts_with(kPageLabelPrefix)) return;
  auto& shell = platform::shell();
  if (shell.has_window(label))
    kes::ignore(shell.destroy_window(label), "a window already gone needs no destroying");
  forget_page(state, label);
}

void activate_page(app::AppState& state, std::string_view label) {
  auto& shell = platform::shell();
  // A label that matches no page leaves all the live ones hidden.
  for (const auto& id : page_ids(state)) {
    if (!shell.has_window(id))
      forget_page(state, id);
    else if (id == label)
      kes::ignore(shell.show_window(id), "the window may have closed meanwhile");
    else
      kes::ignore(shell.hide_window(id), "the window may have closed meanwhile");
  }
}

void hide_all(app::AppState& state) {
  auto& shell = platform::shell();
  for (const auto& id : page_ids(state))
    if (shell.has_window(id))
      kes::ignore(shell.hide_window(id), "the window may have closed meanwhile");
}

Result<void> set_frame(app::AppState& state, double x, double y, double w, double h) {
  auto& shell = platform::shell();
  if (!shell.has_window(kHuddleWindowLabel)) return {};
  auto geometry = shell.window_geometry(kHuddleWindowLabel);
  if (!geometry) return fail(std::move(geometry).error());
  // Hidden pages get the same rectangle as the shown one, so switching pages needs no new layout.
  const platform::Rect frame =
      frame_rect(x, y, w, h, geometry->inner_position, geometry->inner_size);
  for (const auto& id : page_ids(state)) {
    if (!shell.has_window(id)) {
      forget_page(state, id);
      continue;
    }
    kes::ignore(shell.set_window_position(id, {frame.x, frame.y}),
                "the window may have closed meanwhile");
    kes::ignore(shell.set_window_size(id, {frame.width, frame.height}),
                "the window may have closed meanwhile");
  }
  return {};
}

std::vector<std::string> page_ids(app::AppState& state) {
  auto ids = state.huddle_pages.with(
      [](auto& pages) { return std::vector<std::string>(pages.begin(), pages.end()); });
  // A failed lock gives an empty list, and the loops of the callers then do nothing.
  return ids ? std::move(*ids) : std::vector<std::string>();
}

void forget_page(app::AppState& state, std::string_view label) {
  kes::ignore(state.huddle_pages.with([&](auto& pages) { pages.erase(std::string(label)); }),
              "only a poisoned lock fails, and the state is past help then");
}

}  // namespace kes::mod_huddle::page
