// The certificate commands. The fetch blocks for up to 8 s per address and per stalled read, so
// query_cert_info hands it to the blocking pool and replies from there.
#include "app/app_state.h"
#include "cert_info/fetch.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/blocking.h"

namespace kes::commands {

Result<void> bind_cert_info() {
  using app::app_state;
  KES_TRY(bind<cmd::get_connection_info_payload>(
      [](const CallContext&, cmd::get_connection_info_payload::Args) {
        return reply_of(app_state().connection_info_payload.copy());
      }));
  KES_TRY(bind_deferred<cmd::query_cert_info>(
      [](const CallContext&, cmd::query_cert_info::Args a, ReplyFn reply) {
        reply_from_pool("证书查询任务失败：", std::move(reply),
                        [url = std::move(a.url)] { return cert_info::query_certificate(url); });
      }));
  return {};
}

}  // namespace kes::commands
