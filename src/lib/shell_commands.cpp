/*
 * Ties the data-root wizard's three commands to the functions that carry them out, each answer
 * being turned into a dispatcher reply by reply_of. A bind that fails ends the function, and the
 * commands after it stay unbound.
 */
#include "lib/shell_commands.h"

#include "app/app_state.h"
#include "commands/bind.h"
#include "lib/wizard.h"

namespace kes::lib {

Result<void> bind_shell_commands() {
  using app::app_state;
  using commands::CallContext;
  namespace cmd = commands::cmd;
  KES_TRY(commands::bind<cmd::get_data_root_wizard_payload>(
      [](const CallContext&, cmd::get_data_root_wizard_payload::Args) {
        // app_state() is called inside the handler, so the state is looked up at each call and not
        // when the command is bound.
        return commands::reply_of(get_data_root_wizard_payload(app_state()));
      }));
  // Runs as a task of the runtime: the dispatcher knows the command as asynchronous.
  KES_TRY(commands::bind<cmd::confirm_data_root>(
      [](const CallContext&, cmd::confirm_data_root::Args a) {
        return commands::reply_of(confirm_data_root(app_state(), a.path));
      }));
  KES_TRY(
      commands::bind<cmd::quit_from_wizard>([](const CallContext&, cmd::quit_from_wizard::Args) {
        return commands::reply_of(quit_from_wizard(app_state()));
      }));
  return {};
}

}  // namespace kes::lib
