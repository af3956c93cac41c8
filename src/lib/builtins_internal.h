// What the built-in command files share: the call as a handler sees it, the argument reader with
// the dispatcher's error wording, and each module's table of handlers. Internal to kes_lib.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/access.h"
#include "json/json.h"
#include "platform/shell.h"
#include "util/result.h"

namespace kes::lib::builtin {

std::string missing_arg(std::string_view command, std::string_view key);
std::string wrong_arg(std::string_view command, std::string_view key, std::string_view expected);

// The call's arguments, read member by member. `command` is "<module>|<command>".
class Args {
 public:
  Args(std::string command, const std::string& json);
  const std::string& command() const { return command_; }
  // The member, or null when it is absent or JSON null.
  const json::Value* find(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // A whole number within [0, 2^32).
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<const json::Array*> array(std::string_view key) const;

 private:
  std::string command_;
  json::Value value_;
};

// One call of a built-in command. `window` and `webview` are the caller's own: a command never
// acts on another window than the one whose page called it.
struct Call {
  platform::Shell& shell;
  const context::CommandAccessTable& table;
  const platform::BridgeCall& bridge;
  std::string window;
  std::string webview;
  Args args;
  const platform::ReplyFn& reply;

  void done(const Result<void>& r) const;
  void value(json::Value v) const;
  void error(std::string text) const { reply(fail(std::move(text))); }
};

using Handler = void (*)(const Call&);
struct Entry {
  std::string_view key;  // "<module>|<command>"
  Handler handler;
};

std::span<const Entry> window_entries();
std::span<const Entry> webview_entries();
std::span<const Entry> app_event_entries();
std::span<const Entry> dialog_opener_entries();
std::span<const Entry> path_entries();
std::span<const Entry> resource_entries();

// Physical pixels of a window's screen: {x, y} and {width, height}.
json::Value physical_point(platform::Point p, double scale);
json::Value physical_size(platform::Size s, double scale);

// The resources go with their window's web view, and tray clicks reach the page that made the
// icon: installed once on every shell that runs built-in commands, before the first call.
void watch_shell(platform::Shell& shell);
bool take_menu_pick(std::string_view id);
std::optional<platform::SchemeResponse> serve_image_pixels(const platform::SchemeRequest& request);

}  // namespace kes::lib::builtin
