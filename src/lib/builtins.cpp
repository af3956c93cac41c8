/*
 * Answers the commands that pages send under the "plugin:" prefix. handle_builtin strips the
 * prefix, looks the rest up in one table merged from the modules' entry lists, and runs the
 * handler with a Call that carries the caller's labels, an Args reader and the reply function.
 * Handlers read their arguments through Args, whose errors are worded for the page, and answer
 * through done, value or error.
 */
#include "lib/builtins.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "lib/bridge.h"
#include "lib/builtins_internal.h"

namespace kes::lib {
namespace builtin {

std::string missing_arg(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}
std::string wrong_arg(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: invalid type: expected " + std::string(expected);
}

// Text that is malformed or no object raises no error here: value_ keeps its default, and the
// first required argument a handler reads is reported as missing.
Args::Args(std::string command, const std::string& json) : command_(std::move(command)) {
  auto parsed = json::parse(json);
  if (parsed && parsed->is_object()) value_ = std::move(*parsed);
}
const json::Value* Args::find(std::string_view key) const {
  const json::Value* v = value_.is_object() ? value_.find(key) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}
Result<std::string> Args::text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return fail(missing_arg(command_, key));
  if (!v->is_string()) return fail(wrong_arg(command_, key, "a string"));
  return v->as_string();
}
// A value of the wrong type counts as absent here, unlike in text, which refuses it.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}
Result<double> Args::number(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return fail(missing_arg(command_, key));
  if (!v->is_number()) return fail(wrong_arg(command_, key, "a number"));
  return v->as_f64();
}
Result<std::uint32_t> Args::u32(std::string_view key) const {
  auto n = number(key);
  if (!n) return fail(n.error());
  // Written as a negated range so that NaN is refused too, before the cast, which is undefined for
  // values out of range: 4294967295 passes, 4294967296 and 1.5 do not.
  if (!(*n >= 0 && *n <= 4294967295.0) || std::floor(*n) != *n)
    return fail(wrong_arg(command_, key, "u32"));
  return static_cast<std::uint32_t>(*n);
}
Result<bool> Args::boolean(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return fail(missing_arg(command_, key));
  if (!v->is_bool()) return fail(wrong_arg(command_, key, "a boolean"));
  return v->as_bool();
}
Result<const json::Array*> Args::array(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return fail(missing_arg(command_, key));
  if (!v->is_array()) return fail(wrong_arg(command_, key, "a sequence"));
  // Points into value_, so it is good only while this Args lives.
  return &v->as_array();
}

// A success without a result still gets a reply, the JSON text null.
void Call::done(const Result<void>& r) const {
  if (r)
    reply(std::string("null"));
  else
    reply(fail(r.error()));
}
void Call::value(json::Value v) const {
  reply(json::to_string(v));
}

json::Value physical_point(platform::Point p, double scale) {
  json::Object o;
  // Rounded to the nearest whole pixel, halves away from zero: x 10.5 at scale 1.5 is 15.75 and
  // gives 16.
  o.set("x", json::Value(static_cast<std::int64_t>(std::llround(p.x * scale))));
  o.set("y", json::Value(static_cast<std::int64_t>(std::llround(p.y * scale))));
  return json::Value(std::move(o));
}
json::Value physical_size(platform::Size s, double scale) {
  json::Object o;
  o.set("width", json::Value(static_cast<std::int64_t>(std::llround(s.width * scale))));
  o.set("height", json::Value(static_cast<std::int64_t>(std::llround(s.height * scale))));
  return json::Value(std::move(o));
}

}  // namespace builtin

namespace {

constexpr std::string_view kPrefix = "plugin:";

// Every built-in command by "<module>|<command>": the one list of what pages may ask the shell.
const std::map<std::string_view, builtin::Handler>& handlers() {
  // Built once, on the first call. The keys are views, so the entry lists' text has to live as
  // long as the table; of two equal keys emplace keeps the first, in the order listed below.
  static const auto table = [] {
    std::map<std::string_view, builtin::Handler> t;
    for (auto entries :
         {builtin::window_entries(), builtin::webview_entries(), builtin::app_event_entries(),
          builtin::dialog_opener_entries(), builtin::path_entries(), builtin::resource_entries()})
      for (const auto& e : entries) t.emplace(e.key, e.handler);
    return t;
  }();
  return table;
}

}  // namespace

bool handle_builtin(platform::Shell& shell, const context::CommandAccessTable& table,
                    const platform::BridgeCall& call, const platform::ReplyFn& reply) {
  std::string_view command = call.command;
  if (!command.starts_with(kPrefix)) return false;
  const std::string_view key = command.substr(kPrefix.size());
  auto it = handlers().find(key);
  // No reply is given for an unknown name, so the bridge can still pass the call to the
  // dispatcher.
  if (it == handlers().end()) return false;
  const context::CallerInfo caller = caller_of(call);
  // c lives only until the handler returns and refers to call and reply, so a handler that answers
  // later needs copies of its own. Args gets the key without the prefix, and its error texts name
  // the command that way, such as path|join.
  builtin::Call c{shell,
                  table,
                  call,
                  std::string(context::window_command_target(caller)),
                  std::string(caller.webview_label),
                  builtin::Args(std::string(key), call.args_json),
                  reply};
  it->second(c);
  return true;
}

void watch_builtin_resources(platform::Shell& shell) {
  builtin::watch_shell(shell);
}

bool take_builtin_menu_pick(std::string_view id) {
  return builtin::take_menu_pick(id);
}

std::optional<platform::SchemeResponse> serve_builtin_image_pixels(
    const platform::SchemeRequest& request) {
  return builtin::serve_image_pixels(request);
}

}  // namespace kes::lib
