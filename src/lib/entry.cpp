#include "lib/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/app_state.h"
#include "app/open_args.h"
#include "context/context.h"
#include "data/data.h"
#include "events/delivery.h"
#include "events/events.h"
#include "lib/bridge.h"
#include "lib/quit_signals.h"
#include "lib/setup.h"
#include "lib/startup.h"
#include "lib/tab_seams.h"
#include "lib/windows.h"
#include "logger/logger.h"
#include "mod_bookmarks/link_check.h"
#include "mod_huddle/shutdown.h"
#include "parser_host/parser_host.h"
#include "platform/single_instance.h"
#include "plugin/plugin.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "util/atomic_file.h"

namespace kes::lib {
int run(int argc, char** argv, const ShellFactory& make_shell) {
  std::vector<std::string> args(argv, argv + argc);
  // The parser child builds nothing of the shell and touches no data folder.
  if (is_parser_child(args)) return parser_host::run();

  auto state = app::AppState::create();
  app::install_app_state(state.get());
  Startup start;
  start.argv = args;
  std::error_code ec;
  start.cwd = std::filesystem::current_path(ec);
  install_startup(&start);
  install_program_seams(start);

  // Built on a thread with an 8 MiB stack and joined at once; kept until the process ends.
  auto app_context = context::build_context_on_big_stack();
  if (!app_context) {
    if (app_context.error() == context::kBigStackThreadFailure)
      std::fprintf(stderr, "%s\n", app_context.error().c_str());
    else
      std::fprintf(stderr, "the generated context failed during creation: %s\n",
                   app_context.error().c_str());
    return context::kContextFailureExitStatus;
  }
  start.context = &*app_context;

  // A second start hands its arguments over and ends before anything else is built.
  std::unique_ptr<platform::InstanceGuard> guard;
  if (auto socket = platform::default_instance_socket(data::kAppIdentifier); !socket) {
    std::fprintf(stderr, "single instance: %s\n", socket.error().c_str());
  } else {
    auto claimed = platform::InstanceGuard::claim(
        *socket, {args, start.cwd.string()},
        [&start, st = state.get()](platform::SecondStart second) {
          second_instance(
              *st, start.url_opener, [](std::function<void()> f) { runtime::spawn(std::move(f)); },
              second.args, second.cwd);
        });
    const auto end_early = [&](int code) {
      install_startup(nullptr);
      app::install_app_state(nullptr);
      return code;
    };
    if (claimed && (*claimed)->role() == platform::InstanceGuard::Role::Secondary)
      return end_early(0);
    if (!claimed) {
      std::fprintf(stderr, "single instance: %s\n", claimed.error().text.c_str());
      // Another instance runs on the same data root; a second primary beside it would split
      // and overwrite its data.
      if (claimed.error().kind == platform::ClaimError::Kind::NotConfirmed)
        return end_early(kUnconfirmedHandoverExitStatus);
    } else {
      guard = std::move(*claimed);
    }
  }

  auto shell = make_shell();
  if (!shell) {
    std::fprintf(stderr, "%s%s\n", std::string(kShellBuildFailure).c_str(), shell.error().c_str());
    return 1;
  }
  platform::install_shell(shell->get());
  runtime::start();
  if (auto r = install_bridge(**shell, *app_context); !r) {
    std::fprintf(stderr, "%s%s\n", std::string(kShellBuildFailure).c_str(), r.error().c_str());
    return 1;
  }
  install_shell_seams(**shell);
  install_desktop_environment();

  // A signal to end (a logout, kill, a closed terminal) quits as Ctrl+Q does, on the main thread.
  auto quit_signals = QuitSignals::install([](int) {
    kes::ignore(platform::shell().post([] {
      if (auto quit = startup().menu_routine("win::quit_app")) quit("");
    }),
                "posting fails only once the loop has ended, when nothing is left to do");
  });
  if (!quit_signals) std::fprintf(stderr, "quit signals: %s\n", quit_signals.error().c_str());

  int code = (*shell)->run([st = state.get()] { return setup(*st); });
  // A link check still running is stopped and its thread joined before the state goes.
  mod_bookmarks::linkcheck::shutdown();
  // Parser children end with the browser, their session folders with them.
  plugin::end_all_sessions(*state);
  // Rooms, peers and relay tunnels end before the runtime that runs their connections.
  mod_huddle::end_all(*state);

  logger::flush_now();
  if (quit_signals) quit_signals->reset();
  guard.reset();
  runtime::stop();
  events::set_sink(nullptr);
  events::set_settler(nullptr);
  platform::install_shell(nullptr);
  install_startup(nullptr);
  // Tasks may still hold the state; the process ends here with it.
  (void)state.release();
  return code;
}

}  // namespace kes::lib
