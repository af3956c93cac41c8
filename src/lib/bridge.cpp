#include "lib/bridge.h"

#include <algorithm>
#include <array>
#include <memory>

#include "commands/dispatch.h"
#include "events/events.h"
#include "json/json.h"
#include "lib/setup.h"
#include "lib/startup.h"
#include "platform/page_scripts.h"

namespace kes::lib {
namespace {

// What content pages in tab web views may call: their reports to the native side.
constexpr std::array<std::string_view, 8> kTabCommands = {
    "autofill_report",  "autofill_select",  "page_new_window", "page_report_find",
    "page_report_href", "page_report_meta", "page_report_nav", "page_report_source"};

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string refused(const platform::BridgeCall& call) {
  return "command " + call.command + " not allowed from " + call.webview_label;
}

// The shell's own commands. Returns false for other names.
bool handle_builtin(platform::Shell& shell, platform::BridgeCall& call, platform::ReplyFn& reply) {
  if (!starts_with(call.command, "plugin:")) return false;
  auto args = json::parse(call.args_json);
  auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
    if (!args || !args->is_object()) return std::nullopt;
    const json::Value* v = args->find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  if (call.command == "plugin:dialog|message" || call.command == "plugin:dialog|confirm") {
    bool confirm = call.command == "plugin:dialog|confirm";
    platform::MessageBox box;
    box.kind = platform::MessageKind::Info;
    box.buttons = confirm ? platform::MessageButtons::OkCancel : platform::MessageButtons::Ok;
    box.title = text_arg("title").value_or(std::string(kProductName));
    box.text = text_arg("message").value_or("");
    box.parent_label = call.window_label;
    shell.show_message(std::move(box), [reply, confirm](platform::MessageAnswer a) {
      if (confirm)
        reply(std::string(a == platform::MessageAnswer::Ok ? "true" : "false"));
      else
        reply(std::string("null"));
    });
    return true;
  }
  if (call.command == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) {
      reply(
          fail("invalid args `url` for command `open_url`: command open_url missing required "
               "key url"));
      return true;
    }
    // The opener's scope: only these kinds of address leave the program.
    bool allowed = false;
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
      allowed = allowed || starts_with(*url, scheme);
    if (!allowed) {
      reply(fail("Not allowed to open url " + *url));
      return true;
    }
    auto r = shell.open_url(*url);
    reply(r ? Result<std::string>(std::string("null")) : Result<std::string>(fail(r.error())));
    return true;
  }
  return false;
}

platform::SchemeResponse serve_app(const platform::SchemeRequest& req) {
  platform::SchemeResponse res;
  if (req.host != platform::kAppHost) {
    res.status = 404;
    res.body = "not found";
    return res;
  }
  std::string path = req.path == "/" || req.path.empty() ? "/index.html" : req.path;
  std::optional<Asset> asset;
  auto& source = startup().assets;
  if (source) asset = source(path);
  // A path the table does not hold gets the index page: the front end routes by itself.
  if (!asset && source) asset = source("/index.html");
  if (!asset) asset = builtin_index_page();
  res.mime = asset->mime;
  res.body = std::move(asset->bytes);
  res.headers.push_back({"Cache-Control", "no-cache"});
  return res;
}

}  // namespace

Result<void> provisional_access_check(const platform::BridgeCall& call) {
  if (starts_with(call.webview_label, "tab-")) {
    bool listed =
        std::find(kTabCommands.begin(), kTabCommands.end(), call.command) != kTabCommands.end();
    bool page_ok = platform::is_app_url(call.page_url) || starts_with(call.page_url, "http://") ||
                   starts_with(call.page_url, "https://") || starts_with(call.page_url, "file://");
    if (listed && page_ok) return {};
    return fail(refused(call));
  }
  if (call.window_label == "bootstrap-0" || !platform::is_app_url(call.page_url))
    return fail(refused(call));
  return {};
}

Result<void> install_bridge(platform::Shell& shell) {
  platform::Shell* s = &shell;
  KES_TRY(shell.register_scheme(platform::kAppScheme, {.secure = true, .cors_enabled = true},
                                serve_app));
  // Plug-in output is served here once plug-ins exist.
  KES_TRY(shell.register_scheme("plugin-cache", {}, [](const platform::SchemeRequest&) {
    return platform::SchemeResponse{
        404, "text/plain", {{"Cache-Control", "no-cache"}}, "not found"};
  }));
  shell.set_access_check([](const platform::BridgeCall& call) -> Result<void> {
    auto& check = startup().access_check;
    return check ? check(call) : provisional_access_check(call);
  });
  shell.set_command_handler([s](platform::BridgeCall call, platform::ReplyFn reply) {
    if (handle_builtin(*s, call, reply)) return true;
    auto args = json::parse(call.args_json);
    if (!args) {
      reply(fail("invalid args for command `" + call.command + "`: " + args.error()));
      return true;
    }
    commands::Call c;
    c.command = std::move(call.command);
    c.args = json::CallArgs::from_json(std::move(*args));
    c.window_label = std::move(call.window_label);
    c.webview_label = std::move(call.webview_label);
    c.page_url = std::move(call.page_url);
    return commands::invoke_handler(std::move(c),
                                    [reply](Result<std::string> r) { reply(std::move(r)); });
  });
  events::set_sink(
      [s](std::string_view name, const events::Target& target, const json::Value& payload) {
        s->emit(name, target.label, json::to_string(payload));
      });
  return {};
}

}  // namespace kes::lib
