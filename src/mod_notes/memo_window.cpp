/*
 * Opens the memo window and stores the text its page still holds unsaved when it closes. The close
 * handler is attached right after a build and passes the page's JSON to the save function. That
 * function tries up to three targets in turn and logs only when the last one fails too.
 */
#include <ctime>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "logger/logger.h"
#include "memo/memo.h"
#include "mod_notes/window.h"
#include "win/tool_windows.h"

namespace kes::mod_notes::window {
namespace {

// Absent, not a string and empty all come back as "" here; optional_text keeps absent apart, which
// the path needs.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  return member && member->is_string() ? member->as_string() : std::string();
}

std::optional<std::string> optional_text(const json::Value& object, std::string_view key) {
  const json::Value* member = object.is_object() ? object.find(key) : nullptr;
  if (member && member->is_string()) return member->as_string();
  return std::nullopt;
}

// The name a new memo page gives itself: memo_YYYYMMDD_HHMMSS.txt, local time.
std::string fresh_memo_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[40];
  // A name such as memo_20300102_030405.txt has 24 characters, so it fits the 40 bytes with its
  // terminator.
  const std::size_t n = std::strftime(text, sizeof text, "memo_%Y%m%d_%H%M%S.txt", &local);
  return std::string(text, n);
}

}  // namespace

void save_unsaved_memo(app::AppState& state, const json::Value& unsaved) {
  const std::string name = text_member(unsaved, "name");
  const std::string content = text_member(unsaved, "content");
  auto saved = memo::autosave_memo(state, name, content, optional_text(unsaved, "path"));
  // A path outside the memos folder, or a folder gone meanwhile: the month folder keeps it.
  if (!saved) saved = memo::autosave_memo(state, name, content, std::nullopt);
  if (!saved) saved = memo::autosave_memo(state, fresh_memo_name(), content, std::nullopt);
  if (!saved) logger::log(logger::Level::Error, "[memo] 关闭时保存失败: " + saved.error());
}

void open_memo_window(app::AppState& state) {
  const win::ToolWindowSpec spec{std::string(kMemoLabel), "随手记", {480, 360}, {320, 240}};
  // A window that was merely focused got its handler when it was built. The handler holds a plain
  // pointer, so the state must outlive the window.
  if (win::open_tool_window(state, spec) != win::ToolWindowOpened::Built) return;
  app::AppState* held = &state;
  win::keep_unsaved_on_close(
      kMemoLabel, [held](const json::Value& unsaved) { save_unsaved_memo(*held, unsaved); });
}

}  // namespace kes::mod_notes::window
