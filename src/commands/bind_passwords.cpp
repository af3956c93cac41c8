// The password vault's commands. Set-up, unlock and the writes of the password page run on the
// blocking pool as one job each: the job's own error text reaches the page unchanged, and only a
// job that fails as a task (it threw, or met a poisoned lock) answers with the command's prefix.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_passwords/csv.h"
#include "mod_passwords/popup.h"
#include "mod_passwords/store.h"
#include "runtime/runtime.h"
#include "util/guarded.h"

namespace kes::commands {

namespace {

namespace store = mod_passwords::store;

// Runs `job` (answering a Reply) on the blocking pool and replies from there.
template <class Job>
void run_job(std::string_view task_prefix, ReplyFn reply, Job job) {
  auto shared = std::make_shared<ReplyFn>(std::move(reply));
  runtime::spawn_blocking(
      [prefix = std::string(task_prefix), shared, job = std::move(job)]() mutable {
        try {
          Reply outcome = job();
          if (!outcome && outcome.error() == kPoisonedLockText) {
            outcome = fail(prefix + outcome.error());
          }
          (*shared)(std::move(outcome));
        } catch (const std::exception& e) {
          (*shared)(fail(prefix + e.what()));
        } catch (...) {
          (*shared)(fail(prefix + "unknown failure"));
        }
      });
}

}  // namespace

Result<void> bind_passwords() {
  using app::app_state;
  mod_passwords::popup::install_placers();
  KES_TRY(bind<cmd::vault_status>([](const CallContext&, cmd::vault_status::Args) {
    return reply_of(store::vault_status(app_state()));
  }));
  KES_TRY(bind<cmd::vault_lock>([](const CallContext&, cmd::vault_lock::Args) {
    return reply_of(store::lock_vault(app_state()));
  }));
  KES_TRY(bind_deferred<cmd::vault_setup>(
      [](const CallContext&, cmd::vault_setup::Args a, ReplyFn reply) {
        run_job("设置任务执行失败: ", std::move(reply), [password = std::move(a.password)] {
          return reply_of(store::setup_vault(app_state(), password));
        });
      }));
  KES_TRY(bind_deferred<cmd::vault_unlock>(
      [](const CallContext&, cmd::vault_unlock::Args a, ReplyFn reply) {
        run_job("解锁任务执行失败: ", std::move(reply), [password = std::move(a.password)] {
          return reply_of(store::unlock_vault(app_state(), password));
        });
      }));
  KES_TRY(bind<cmd::open_vault_unlock_popup>(
      [](const CallContext&, cmd::open_vault_unlock_popup::Args a) {
        // Null whatever happens: a popup that cannot be built is given up silently.
        mod_passwords::popup::open_vault_unlock_popup(app_state(), a.winId);
        return reply_null();
      }));
  KES_TRY(bind<cmd::password_list>([](const CallContext&, cmd::password_list::Args) {
    return reply_of(store::list_entries(app_state()));
  }));
  KES_TRY(bind<cmd::password_get>([](const CallContext&, cmd::password_get::Args a) {
    return reply_of(store::get_entry(app_state(), a.id));
  }));
  KES_TRY(bind<cmd::password_list_never>([](const CallContext&, cmd::password_list_never::Args) {
    return reply_of(store::list_never_save(app_state()));
  }));
  KES_TRY(bind_deferred<cmd::password_delete>(
      [](const CallContext&, cmd::password_delete::Args a, ReplyFn reply) {
        run_job("删除任务执行失败: ", std::move(reply),
                [id = std::move(a.id)] { return reply_of(store::delete_entry(app_state(), id)); });
      }));
  KES_TRY(bind_deferred<cmd::password_remove_never>(
      [](const CallContext&, cmd::password_remove_never::Args a, ReplyFn reply) {
        run_job("任务执行失败: ", std::move(reply), [origin = std::move(a.origin)] {
          return reply_of(store::remove_never_save(app_state(), origin));
        });
      }));
  KES_TRY(bind_deferred<cmd::password_update>([](const CallContext&, cmd::password_update::Args a,
                                                 ReplyFn reply) {
    store::EntryEdit edit{std::move(a.id),     std::move(a.username), std::move(a.password),
                          std::move(a.url),    std::move(a.title),    std::move(a.note),
                          std::move(a.otpauth)};
    run_job("更新任务执行失败: ", std::move(reply),
            [edit = std::move(edit)] { return reply_of(store::update_entry(app_state(), edit)); });
  }));
  KES_TRY(bind_deferred<cmd::password_export>(
      [](const CallContext&, cmd::password_export::Args a, ReplyFn reply) {
        run_job("导出任务执行失败: ", std::move(reply),
                [path = std::move(a.path), format = std::move(a.format)]() -> Reply {
                  auto written = mod_passwords::csv::export_csv(app_state(), path, format);
                  if (!written) return fail(std::move(written).error());
                  return reply_of(static_cast<std::int64_t>(*written));
                });
      }));
  return {};
}

}  // namespace kes::commands
