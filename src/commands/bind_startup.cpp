// Start-up's commands: the data version, the cache, the logs.
#include <span>

#include "app/app_state.h"
#include "cache/cache.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "data/data.h"
#include "logger/logger.h"

namespace kes::commands {

// Binds the commands for the data version, the cache and the logs, each answering directly from
// its handler with the called module's result. None of them takes app_state(), so they depend on
// no state passed from here.
Result<void> bind_startup() {
  // Answers the data folder's layout version without running a body.
  KES_TRY(bind<cmd::get_app_data_version>([](const CallContext&, cmd::get_app_data_version::Args) {
    return reply_of(data::get_app_data_version());
  }));
  KES_TRY(bind<cmd::clear_cache>(
      [](const CallContext&, cmd::clear_cache::Args) { return reply_of(cache::clear_cache()); }));
  KES_TRY(bind<cmd::clear_logs>([](const CallContext&, cmd::clear_logs::Args) {
    return reply_of(logger::clear_logs_command());
  }));
  KES_TRY(bind<cmd::submit_logs>([](const CallContext&, cmd::submit_logs::Args a) {
    // The span only views a.lines. It is valid because `a` lives until the handler returns; work
    // that outlasts the call would need its own copy.
    return reply_of(logger::submit_logs(a.category, std::span<const std::string>(a.lines)));
  }));
  KES_TRY(bind<cmd::log_cleanup_list>([](const CallContext&, cmd::log_cleanup_list::Args) {
    return reply_of(logger::log_cleanup_list());
  }));
  KES_TRY(bind<cmd::log_cleanup_delete>([](const CallContext&, cmd::log_cleanup_delete::Args a) {
    return reply_of(logger::log_cleanup_delete(std::span<const std::string>(a.paths)));
  }));
  return {};
}

}  // namespace kes::commands
