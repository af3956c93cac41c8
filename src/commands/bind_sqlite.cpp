// The database viewer's commands: each reads its arguments and runs its read-only operation as
// one job on the blocking pool.
#include "commands/bind_modules.h"
#include "commands/blocking.h"
#include "handler_sqlite/handler_sqlite.h"

namespace kes::commands {

// Gives each viewer query its own deferred command, from schema and primary key to row count and
// row pages. The handlers keep no open database or cursor between calls: every request names the
// file path again, and the table where one is needed. Arguments are moved into the job because
// they would otherwise be gone when the pool runs it.
Result<void> bind_sqlite() {
  KES_TRY(bind_deferred<cmd::sqlite_schema>(
      [](const CallContext&, cmd::sqlite_schema::Args a, ReplyFn reply) {
        reply_from_pool("读取数据库结构任务失败: ", std::move(reply),
                        [a = std::move(a)] { return handler_sqlite::schema(a.path); });
      }));
  KES_TRY(
      bind_deferred<cmd::sqlite_pk>([](const CallContext&, cmd::sqlite_pk::Args a, ReplyFn reply) {
        reply_from_pool("读取主键任务失败: ", std::move(reply), [a = std::move(a)] {
          return handler_sqlite::primary_key(a.path, a.table);
        });
      }));
  KES_TRY(bind_deferred<cmd::sqlite_count>(
      [](const CallContext&, cmd::sqlite_count::Args a, ReplyFn reply) {
        reply_from_pool("统计行数任务失败: ", std::move(reply),
                        [a = std::move(a)] { return handler_sqlite::count(a.path, a.table); });
      }));
  KES_TRY(bind_deferred<cmd::sqlite_rows>(
      [](const CallContext&, cmd::sqlite_rows::Args a, ReplyFn reply) {
        reply_from_pool("读取表数据任务失败: ", std::move(reply), [a = std::move(a)] {
          // Offset and limit are unwrapped from their argument types and passed on without a range
          // check here.
          return handler_sqlite::rows(a.path, a.table, a.offset.value, a.limit.value, a.orderBy,
                                      a.orderDir);
        });
      }));
  return {};
}

}  // namespace kes::commands
