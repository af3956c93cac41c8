// Parser plug-ins: the registry's list, sessions opened, fed and ended, and the folder listing.
// Opening and ending wait on a child process, so they run on the blocking pool.
#include "app/app_state.h"
#include "commands/bind_modules.h"
#include "commands/blocking.h"
#include "plugin/plugin.h"

namespace kes::commands {

Result<void> bind_plugins() {
  KES_TRY(bind<cmd::plugin_list>([](const CallContext&, cmd::plugin_list::Args) {
    return reply_of(plugin::plugin_list(app::app_state()));
  }));
  KES_TRY(bind_deferred<cmd::plugin_open>(
      [](const CallContext& ctx, cmd::plugin_open::Args a, ReplyFn reply) {
        reply_from_pool(
            "插件会话任务失败: ", std::move(reply), [a = std::move(a), window = ctx.window_label] {
              return plugin::plugin_open(app::app_state(), a.pluginId, a.fileUrl, window);
            });
      }));
  KES_TRY(bind<cmd::plugin_event>([](const CallContext&, cmd::plugin_event::Args a) {
    return reply_of(plugin::plugin_event(app::app_state(), a.sessionId, std::move(a.event)));
  }));
  KES_TRY(bind_deferred<cmd::plugin_abort>(
      [](const CallContext&, cmd::plugin_abort::Args a, ReplyFn reply) {
        reply_from_pool("插件会话任务失败: ", std::move(reply), [a = std::move(a)] {
          plugin::end_session(app::app_state(), a.sessionId, std::nullopt);
          return Result<void>();
        });
      }));
  KES_TRY(bind<cmd::folder_list>([](const CallContext&, cmd::folder_list::Args a) {
    return reply_of(plugin::folder_list(a.path));
  }));
  return {};
}

}  // namespace kes::commands
