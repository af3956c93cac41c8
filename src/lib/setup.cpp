/*
 * Runs start-up from the data root to the first window. setup() checks the root and either goes
 * straight to init() or opens the wizard, whose confirmation leads to init_after_wizard(). init()
 * walks the table of init_steps(), whose steps load settings, shortcuts and file rules into
 * AppState, bring up the stores and then create the window and the menu bar and open the requested
 * addresses. A failing step ends the walk and its error goes back to the caller.
 */
#include "lib/setup.h"

#include <unistd.h>

#include <cstdio>

#include "app/app_state.h"
#include "app/open_args.h"
#include "data/data.h"
#include "file_rules/file_rules.h"
#include "lib/menu_events.h"
#include "lib/registration.h"
#include "lib/startup.h"
#include "lib/windows.h"
#include "logger/logger.h"
#include "main_menus/main_menus.h"
#include "mod_bookmarks/store.h"
#include "mod_clipboard/store.h"
#include "mod_downloads/store.h"
#include "mod_history/store.h"
#include "mod_notes/store.h"
#include "mod_passwords/store.h"
#include "mod_todos/store.h"
#include "platform/sandbox.h"
#include "platform/shell.h"
#include "plugin/plugin.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "win/win.h"

namespace kes::lib {

Result<void> setup(app::AppState& state) {
  auto& shell = platform::shell();
  shell.set_notice_handler([](std::string_view text) { logger::app(text); });
  // The logger starts only in init, so a failure here is shown in a message box.
  if (auto root = data::ensure_default_root(); !root) {
    platform::MessageBox box;
    box.kind = platform::MessageKind::Error;
    box.title = std::string(kProductName);
    box.text = std::string(kSetupRootFailure) + "\n\n" + root.error();
    kes::ignore(shell.message_box(std::move(box)),
                "the failure is returned below and printed either way");
    return fail(root.error());
  }
  KES_TRY(create_bootstrap_window(state));
  auto check = data::check_data_root(state);
  if (!check) return fail(std::move(check).error());
  if (std::holds_alternative<data::RootSound>(*check)) {
    KES_TRY(init(state));
  } else {
    // The sound root is ruled out above, so the wizard's payload is expected here; a third
    // alternative in the variant would make std::get throw.
    const auto& payload = std::get<data::DataRootWizardPayload>(*check);
    KES_TRY(open_data_root_wizard(state, json::to_value(payload)));
  }
  // Reached only when the branch above succeeded, so a failed start installs no menu listener.
  shell.set_menu_handler([](std::string_view id) { on_menu_event(id); });
  return {};
}

namespace {

Result<void> load_settings_step(app::AppState& state) {
  // Loaded before with() is entered, so the settings lock covers just the move.
  json::Value map = settings::load_settings(state);
  return state.settings.with([&](json::Value& v) { v = std::move(map); });
}

Result<void> load_shortcuts_step(app::AppState& state) {
  json::Value map = shortcuts::load_shortcuts(state);
  return state.shortcuts.with([&](json::Value& v) { v = std::move(map); });
}

// Said once the logger runs; the bootstrap window, which settled the sandbox, came before it.
void report_sandbox() {
  auto* shell = platform::current_shell();
  const std::string decision = shell ? shell->sandbox_state() : std::string();
  for (const auto& line : sandbox_report(decision, ::geteuid() == 0)) {
    std::fprintf(stderr, "%s\n", line.c_str());
    // Standard error gets the line in any case, the log only when logging is on.
    if (logger::is_enabled()) logger::app(line);
  }
}

}  // namespace

// Returns at most one line: an empty decision gives none, a decision other than kSandboxOn gives
// its reason whoever the user is, and kSandboxOn gives a line only for root.
std::vector<std::string> sandbox_report(std::string_view decision, bool as_root) {
  if (decision.empty()) return {};
  if (decision != platform::kSandboxOn)
    return {"[sandbox] 网页未在沙箱中运行: " + std::string(decision)};
  // The sandbox hides the data root from pages (its own mount namespace), but it starts no user
  // namespace of its own for a root caller: the web processes stay root on the host.
  if (as_root)
    return {
        "[sandbox] 以 root 身份运行: 沙箱中的网页进程在主机的用户命名空间里保留 root 的权限"
        "（挂载命名空间仍隐藏数据根目录）"};
  return {};
}

namespace {

Result<void> logger_step(app::AppState& state) {
  // The settings lock stays held across the start of the logger, which takes no settings lock.
  auto started = state.settings.with([&](json::Value& map) {
    // A missing log.enabled counts as false.
    logger::init(state, settings::get_bool(map, "log.enabled", false));
  });
  if (started) report_sandbox();
  return started;
}

Result<void> pending_urls_step(app::AppState& state) {
  auto taken = app::finish_init_take_pending(state);
  if (!taken) return fail(std::move(taken).error());
  app::open_urls(state, startup().url_opener, std::move(*taken));
  return {};
}

Result<void> command_line_step(app::AppState& state) {
  auto& s = startup();
  // The table puts this step after pending_urls, so addresses that were already waiting go to the
  // opener before those of the command line.
  app::open_urls(state, s.url_opener, accepted_open_args(s.argv, s.cwd));
  return {};
}

Result<void> load_file_rules_step(app::AppState& state) {
  auto rules = file_rules::load_rules(state);
  if (!rules) return fail(std::move(rules).error());
  return state.file_rules.with(
      [&](std::vector<records::HandlerRule>& stored) { stored = std::move(*rules); });
}

}  // namespace

// The order matters: the logger step reads log.enabled from the settings loaded two steps before
// it, and both steps that open addresses follow the first window. The list is built on the first
// call and lives until the process ends, so the span that init() makes of it stays valid.
const std::vector<InitStep>& init_steps() {
  static const std::vector<InitStep> steps = {
      {"data_dir", [](app::AppState& s) { return data::ensure_data_dir(s); }},
      {"settings", load_settings_step},
      {"shortcuts", load_shortcuts_step},
      {"logger", logger_step},
      {"bookmarks", mod_bookmarks::store::init_store},
      {"history", mod_history::store::init_store},
      {"todos", mod_todos::store::init_store},
      {"clipboard", mod_clipboard::store::init_store},
      {"notes", mod_notes::store::init_store},
      {"downloads", mod_downloads::store::init_list},
      {"vault", mod_passwords::store::init_step},
      {"file_rules", load_file_rules_step},
      {"plugins", plugin::init_step},
      {"first_window", [](app::AppState& s) { return create_first_window(s); }},
      {"menu_bar", [](app::AppState& s) { return main_menus::install_app_menu(s); }},
      {"pending_urls", pending_urls_step},
      {"command_line", command_line_step},
      {"browser_registration",
       [](app::AppState&) -> Result<void> {
         // This only starts a task, so a failed registration cannot stop init.
         browser_registration_task();
         return {};
       }},
  };
  return steps;
}

Result<void> run_init_steps(app::AppState& state, std::span<const InitStep> steps,
                            const std::function<void(std::string_view)>& on_step) {
  for (const auto& step : steps) {
    if (on_step) on_step(step.name);
    KES_TRY(step.run(state));
  }
  return {};
}

Result<void> init(app::AppState& state) {
  // The claim is taken before the steps run and is not given back, so after a failure a later call
  // returns success without trying again.
  if (!startup().claim_init()) return {};
  return run_init_steps(state, init_steps());
}

void init_after_wizard(app::AppState& state) {
  // A second confirmation finds init claimed and changes nothing.
  auto r = init(state);
  if (!r) {
    logger::error("[bootstrap] 向导确认后启动失败: " + r.error());
    win::quit_app(state);
  }
}

void notify_root_changed(app::AppState&) {
  platform::MessageBox box;
  box.kind = platform::MessageKind::Info;
  box.title = std::string(kProductName);
  box.text = std::string(kRootChangedNotice);
  platform::shell().show_message(std::move(box), nullptr);
}

std::string setup_error(std::string_view message) {
  return std::string(message);
}

void browser_registration_task() {
  // The task may outlive the start-up record; it takes the folder's resolver with it.
  runtime::spawn([dir = startup().applications_dir] { register_browser(dir); });
}

}  // namespace kes::lib
