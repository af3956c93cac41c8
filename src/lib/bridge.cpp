/*
 * Connects the shell's calls and page requests to the code that answers them. install_bridge
 * registers two schemes, then sets the access check, the watching of page resources and the
 * command handler; a scheme that fails to register ends it early. A command's caller comes from
 * caller_of both in the access check and in handle_builtin, so both see the same labels. Page
 * requests take a path of their own through serve_app, which tries the backdrop and pixel handlers
 * before the packed assets.
 */
#include "lib/bridge.h"

#include <string>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "json/json.h"
#include "lib/builtins.h"
#include "mod_screenshot/region.h"
#include "platform/page_scripts.h"
#include "plugin/plugin.h"
#include "win/ruler.h"

namespace kes::lib {
namespace {

// Served only when the program was built without any front end at all.
constexpr std::string_view kEmptyFrontEnd =
    "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
    "<title>Kestrova</title></head><body></body></html>\n";

// The path of a kes:// address as it stands in the address (still percent-encoded), with its
// query; the page rules cut the query off themselves.
std::string_view raw_path_of(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t path = rest.find_first_of("/?#");
  if (path == std::string_view::npos) return "/";
  return rest.substr(path);
}

platform::SchemeResponse not_found() {
  return platform::SchemeResponse{404, "text/plain", {{"Cache-Control", "no-cache"}}, "not found"};
}

}  // namespace

context::CallerInfo caller_of(const platform::BridgeCall& call) {
  // Equal labels make both branches the same text, so the table sees the web view's label either
  // way: view "tab" in window "main" is checked as window "tab".
  bool own_view = call.webview_label == call.window_label;
  return context::CallerInfo{
      own_view ? std::string_view(call.window_label) : std::string_view(call.webview_label),
      call.webview_label, call.page_url};
}

Result<std::vector<const context::CommandGrant*>> check_call(
    const context::CommandAccessTable& table, const platform::BridgeCall& call) {
  const context::CallerInfo caller = caller_of(call);
  // The world is checked first: a refusal there ends the call before any grants are looked up.
  if (auto refused = context::world_refusal(call.command, call.world, caller.window_label,
                                            caller.webview_label))
    return fail(std::move(*refused));
  return table.grants_for_call(call.command, caller);
}

platform::SchemeResponse serve_app(const context::AssetTable& assets,
                                   const platform::SchemeRequest& request) {
  if (request.host != platform::kAppHost) return not_found();
  // A handler that gives nothing lets the request fall through to the next. They come before the
  // assets because serve_app_path would answer their paths with the index page.
  if (auto backdrop = win::serve_ruler_backdrop(request)) return std::move(*backdrop);
  if (auto backdrop = mod_screenshot::region::serve_overlay_backdrop(request))
    return std::move(*backdrop);
  if (auto pixels = serve_builtin_image_pixels(request)) return std::move(*pixels);
  platform::SchemeResponse res;
  res.headers.push_back({"Cache-Control", "no-cache"});
  if (auto served = context::serve_app_path(assets, raw_path_of(request.url))) {
    res.mime = std::string(served->mime);
    res.body = std::move(served->bytes);
    return res;
  }
  if (!assets.entries().empty()) return not_found();  // not even the index page unpacks
  res.mime = "text/html";
  res.body = std::string(kEmptyFrontEnd);
  return res;
}

Result<void> install_bridge(platform::Shell& shell, const context::AppContext& ctx) {
  // The handlers below outlive this call: they hold the shell and the table as plain pointers, but
  // share ownership of the assets.
  platform::Shell* s = &shell;
  const context::CommandAccessTable* table = &ctx.access.command_access;
  std::shared_ptr<const context::AssetTable> assets = ctx.assets;
  if (!assets) return fail("the application context holds no front end");
  KES_TRY(shell.register_scheme(
      platform::kAppScheme, {.secure = true, .cors_enabled = true},
      [assets](const platform::SchemeRequest& req) { return serve_app(*assets, req); }));
  // Secure like the front end's own scheme, so a plug-in's page inside it may show its files.
  KES_TRY(shell.register_scheme("plugin-cache", {.secure = true},
                                [](const platform::SchemeRequest& req) {
                                  return plugin::serve_cache(app::app_state(), req);
                                }));
  shell.set_access_check([table](const platform::BridgeCall& call) -> Result<void> {
    auto grants = check_call(*table, call);
    if (!grants) return fail(std::move(grants).error());
    return {};
  });
  watch_builtin_resources(shell);
  shell.set_command_handler([s, table](platform::BridgeCall call, platform::ReplyFn reply) {
    // Takes call and reply by reference, so both are still whole for the dispatcher when it
    // returns false.
    if (handle_builtin(*s, *table, call, reply)) return true;
    // Parsed before the moves below, as the error text still needs call.command.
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
    return commands::invoke_handler(std::move(c), std::move(reply));
  });
  return {};
}

}  // namespace kes::lib
