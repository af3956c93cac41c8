// The archive commands: each reads its arguments and runs its zip or 7z operation as one job on
// the blocking pool; the operation's own texts reach the page unchanged.
#include "archive/sevenz.h"
#include "archive/zip.h"
#include "commands/bind_modules.h"
#include "commands/blocking.h"

namespace kes::commands {

Result<void> bind_archive() {
  KES_TRY(bind_deferred<cmd::zip_extract>(
      [](const CallContext&, cmd::zip_extract::Args a, ReplyFn reply) {
        reply_from_pool("解压任务失败: ", std::move(reply), [a = std::move(a)] {
          return archive::extract_zip(a.zipPath, a.destDir, a.password);
        });
      }));
  KES_TRY(bind_deferred<cmd::zip_compress>(
      [](const CallContext&, cmd::zip_compress::Args a, ReplyFn reply) {
        reply_from_pool("压缩任务失败: ", std::move(reply), [a = std::move(a)] {
          return archive::compress_zip(a.src, a.destDir, a.password);
        });
      }));
  KES_TRY(bind_deferred<cmd::sevenz_extract>(
      [](const CallContext&, cmd::sevenz_extract::Args a, ReplyFn reply) {
        reply_from_pool("解压任务失败: ", std::move(reply), [a = std::move(a)] {
          return archive::extract_7z(a.archivePath, a.destDir, a.password);
        });
      }));
  KES_TRY(bind_deferred<cmd::sevenz_compress>(
      [](const CallContext&, cmd::sevenz_compress::Args a, ReplyFn reply) {
        reply_from_pool("压缩任务失败: ", std::move(reply), [a = std::move(a)] {
          return archive::compress_7z(a.src, a.destDir, a.password);
        });
      }));
  return {};
}

}  // namespace kes::commands
