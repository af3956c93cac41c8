#include "invoke/tool_init.h"

#include <system_error>
#include <variant>

#include "app/app_state.h"
#include "commands/bind_all.h"
#include "context/access.h"
#include "data/data.h"
#include "file_rules/file_rules.h"
#include "lib/bridge.h"
#include "lib/builtins.h"
#include "lib/menu_events.h"
#include "lib/shell_commands.h"
#include "lib/startup.h"
#include "lib/tab_seams.h"
#include "lib/windows.h"
#include "logger/logger.h"
#include "mod_bookmarks/link_check.h"
#include "mod_bookmarks/store.h"
#include "mod_clipboard/store.h"
#include "mod_downloads/store.h"
#include "mod_history/store.h"
#include "mod_huddle/shutdown.h"
#include "mod_notes/store.h"
#include "mod_passwords/store.h"
#include "mod_todos/store.h"
#include "mod_view_source/cache.h"
#include "platform/headless/headless_shell.h"
#include "plugin/plugin.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "url/url.h"
#include "util/atomic_file.h"

namespace kes::invoke {

namespace {

Result<void> settle_root(app::AppState& state, const InitOptions& options) {
  if (options.data_root) {
    // A root for this run only: the user's indicator (and the default root) stay untouched.
    if (auto made = create_private_dirs(*options.data_root); !made)
      return fail("无法创建数据根目录 " + made.error());
    return state.data_root.with([&](std::optional<std::filesystem::path>& root) {
      root = data::canonical_or_same(*options.data_root);
    });
  }
  KES_TRY(data::ensure_default_root());
  auto check = data::check_data_root(state);
  if (!check) return fail(std::move(check).error());
  if (const auto* wizard = std::get_if<data::DataRootWizardPayload>(&*check)) {
    return fail("数据根目录需要确认 (" + wizard->mode + "): " + wizard->hint);
  }
  return {};
}

}  // namespace

// The same steps, in the same order, as the program's init up to the stores; the steps that
// open windows and menus are left out. Stores join here as their modules are built.
Result<void> init_for_tool(app::AppState& state, const InitOptions& options) {
  KES_TRY(settle_root(state, options));
  KES_TRY(data::ensure_data_dir(state));
  json::Value settings_map = settings::load_settings(state);
  bool log_enabled = settings::get_bool(settings_map, "log.enabled", false);
  KES_TRY(state.settings.with([&](json::Value& v) { v = std::move(settings_map); }));
  json::Value shortcuts_map = shortcuts::load_shortcuts(state);
  KES_TRY(state.shortcuts.with([&](json::Value& v) { v = std::move(shortcuts_map); }));
  logger::init(state, log_enabled);
  KES_TRY(mod_bookmarks::store::init_store(state));
  KES_TRY(mod_history::store::init_store(state));
  KES_TRY(mod_todos::store::init_store(state));
  KES_TRY(mod_clipboard::store::init_store(state));
  KES_TRY(mod_notes::store::init_store(state));
  KES_TRY(mod_downloads::store::init_list(state));
  KES_TRY(mod_passwords::store::init_step(state));
  auto rules = file_rules::load_rules(state);
  if (!rules) return fail(std::move(rules).error());
  KES_TRY(state.file_rules.with(
      [&](std::vector<records::HandlerRule>& stored) { stored = std::move(*rules); }));
  KES_TRY(plugin::init_step(state));
  // Commands that touch windows act on the recording stand-in: a tool has no screen.
  platform::HeadlessShell& shell = tool_shell();
  platform::install_shell(&shell);
  // Menu picks reach the same routines as in the program.
  static lib::Startup start;
  lib::install_startup(&start);
  lib::install_program_seams(start);
  shell.set_menu_handler([](std::string_view id) { lib::on_menu_event(id); });
  KES_TRY(shell.register_scheme("plugin-cache", {}, [](const platform::SchemeRequest& req) {
    return plugin::serve_cache(app::app_state(), req);
  }));
  lib::watch_builtin_resources(shell);
  KES_TRY(commands::bind_all());
  KES_TRY(lib::bind_shell_commands());
  runtime::start();
  return {};
}

// The bridge's own check, caller rule included (a tab web view is judged under its own label,
// never its window's), so a call is refused here exactly when the program refuses it.
Result<void> access_check(const commands::Call& call, std::string_view world) {
  static const Result<context::AccessRules> rules = context::build_access_rules();
  if (!rules) return fail(rules.error());
  const platform::BridgeCall as_bridged{call.command,       "{}",          call.window_label,
                                        call.webview_label, call.page_url, std::string(world)};
  auto grants = lib::check_call(rules->command_access, as_bridged);
  if (!grants) return fail(std::move(grants).error());
  return {};
}

bool builtin_call(const platform::BridgeCall& call, const platform::ReplyFn& reply) {
  static const Result<context::AccessRules> rules = context::build_access_rules();
  if (!rules) return false;
  return lib::handle_builtin(tool_shell(), rules->command_access, call, reply);
}

Result<void> write_source_entry(app::AppState& state, std::string_view tab_id,
                                const std::filesystem::path& file) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  if (ec) return fail(ec.message());
  auto bytes = read_file(absolute);
  if (!bytes) return fail(std::move(bytes).error());
  auto file_url = url::path_to_file_url(absolute.string());
  if (!file_url) return fail(std::move(file_url).error());
  return mod_view_source::write_entry(state, tab_id, file_url->href(), *bytes, "source");
}

platform::HeadlessShell& tool_shell() {
  static platform::HeadlessShell shell;
  return shell;
}

void shutdown() {
  mod_bookmarks::linkcheck::shutdown();
  plugin::end_all_sessions(app::app_state());
  // Rooms, peers and relay tunnels end before the runtime that runs their connections.
  mod_huddle::end_all(app::app_state());
  runtime::stop();
  logger::flush_now();
}

}  // namespace kes::invoke
